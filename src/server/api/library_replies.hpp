#pragma once
// Reply helpers shared by the song and setlist handlers.
#include <cstdint>
#include <string>

#include "core/http_reply.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"

namespace nusk_ws_server::api {

inline nusk_core::HttpReply text_reply(uint16_t status, std::string message) {
  return nusk_core::HttpReply{status, nusk_core::kTextContentType, std::move(message)};
}

// A library error as a reply: 409 when it names a conflict with another song's, setlist's or
// template's file or folder, 404 for something that is not there, 400 for a name too long for the
// file system, otherwise `status`.
inline nusk_core::HttpReply library_error(uint16_t status, const nusk_core::Error& e) {
  namespace paths = nusk_core::paths;
  if (paths::is_name_conflict(e)) status = 409;
  else if (paths::is_not_found(e)) status = 404;
  else if (paths::is_name_too_long(e)) status = 400;
  return text_reply(status, e.message);
}

// 200 with no body and no content type.
inline nusk_core::HttpReply empty_ok() { return nusk_core::HttpReply{200, {}, {}}; }

}  // namespace nusk_ws_server::api
