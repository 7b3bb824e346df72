/*
 * Maps each library request struct to its JSON form through one constant record table, which both
 * the reader and the writer use, so the keys accepted and the keys written cannot drift apart. The
 * tables are private to this source; the codec functions stand outside the unnamed namespace so
 * that they define what the header declares.
 */
#include "server/api/library_requests.hpp"

#include "core/json/record.hpp"

namespace nusk_ws_server::api {
namespace {
using nusk_core::json::field;
using nusk_core::json::record;

using nusk_core::json::field;
using nusk_core::json::record;
// The count in the second text matches the number of fields listed, here 2, and has to be changed
// with them. Only template_id is marked optional.
const auto kCreateSong =
    record<CreateSongRequest>("struct CreateSongRequest", "struct CreateSongRequest with 2 elements",
                              field("name", &CreateSongRequest::name),
                              field("template_id", &CreateSongRequest::template_id).optional());
const auto kRenameSong = record<RenameSongRequest>(
    "struct RenameSongRequest", "struct RenameSongRequest with 1 element", field("name", &RenameSongRequest::name));
const auto kDuplicateSong =
    record<DuplicateSongRequest>("struct DuplicateSongRequest", "struct DuplicateSongRequest with 1 element",
                                 field("name", &DuplicateSongRequest::name));
const auto kCreateSetlist =
    record<CreateSetlistRequest>("struct CreateSetlistRequest", "struct CreateSetlistRequest with 1 element",
                                 field("name", &CreateSetlistRequest::name));
const auto kDuplicateSetlist = record<DuplicateSetlistRequest>(
    "struct DuplicateSetlistRequest", "struct DuplicateSetlistRequest with 1 element",
    field("name", &DuplicateSetlistRequest::name));
// The key here is "new_name", unlike the "name" of the other requests.
const auto kRenameSetlist =
    record<RenameSetlistRequest>("struct RenameSetlistRequest", "struct RenameSetlistRequest with 1 element",
                                 field("new_name", &RenameSetlistRequest::new_name));
}  // namespace


// REC must be the table built for T. A new request needs its line here and in the header's macro
// list.
#define NUSK_API_REQUEST_CODEC(T, REC)                                                           \
  bool json_read(nusk_core::json::Source& s, T& v) { return nusk_core::json::read_record(s, v, REC); } \
  void json_write(nusk_core::json::Writer& w, const T& v) { nusk_core::json::write_record(w, v, REC); }
NUSK_API_REQUEST_CODEC(CreateSongRequest, kCreateSong)
NUSK_API_REQUEST_CODEC(RenameSongRequest, kRenameSong)
NUSK_API_REQUEST_CODEC(DuplicateSongRequest, kDuplicateSong)
NUSK_API_REQUEST_CODEC(CreateSetlistRequest, kCreateSetlist)
NUSK_API_REQUEST_CODEC(DuplicateSetlistRequest, kDuplicateSetlist)
NUSK_API_REQUEST_CODEC(RenameSetlistRequest, kRenameSetlist)
#undef NUSK_API_REQUEST_CODEC

}  // namespace nusk_ws_server::api
