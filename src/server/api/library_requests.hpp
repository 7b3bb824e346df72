/*
 * Plain structs, each paired by macro with a json_read and a json_write in the structs' own
 * namespace, where argument-dependent lookup can find them. They carry the text as received: the
 * setlist handlers trim names and refuse empty ones themselves.
 */
#pragma once
// The JSON bodies of the library routes.
#include <optional>
#include <string>

#include "core/json/fwd.hpp"

namespace nusk_ws_server::api {

struct CreateSongRequest {
  std::string name;
  std::optional<std::string> template_id;
};
struct RenameSongRequest {
  std::string name;
};
struct DuplicateSongRequest {
  std::string name;
};
struct CreateSetlistRequest {
  std::string name;
};
struct DuplicateSetlistRequest {
  std::string name;
};
struct RenameSetlistRequest {
  // Trimmed by rename_setlist, which answers 400 when nothing is left.
  std::string new_name;
};

#define NUSK_API_REQUEST_CODEC(T)                       \
  bool json_read(nusk_core::json::Source& s, T& v); \
  void json_write(nusk_core::json::Writer& w, const T& v);
NUSK_API_REQUEST_CODEC(CreateSongRequest)
NUSK_API_REQUEST_CODEC(RenameSongRequest)
NUSK_API_REQUEST_CODEC(DuplicateSongRequest)
NUSK_API_REQUEST_CODEC(CreateSetlistRequest)
NUSK_API_REQUEST_CODEC(DuplicateSetlistRequest)
NUSK_API_REQUEST_CODEC(RenameSetlistRequest)
#undef NUSK_API_REQUEST_CODEC

}  // namespace nusk_ws_server::api
