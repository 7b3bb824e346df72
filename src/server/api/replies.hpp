#pragma once
// The replies the REST handlers answer with: records as JSON, plain-text errors, and the status a
// failed library or show change is answered with. Include only in .cpp files (it pulls in the JSON
// module).
#include <cstdint>
#include <string>
#include <utility>

#include "core/content_tag.hpp"
#include "core/json/json.hpp"
#include "core/files.hpp"
#include "core/result.hpp"
#include "core/songs.hpp"
#include "core/templates.hpp"
#include "server/http/reply.hpp"
#include "show/show_result.hpp"

namespace nusk_ws_server::api {

using http::HttpReply;

inline HttpReply text_reply(uint16_t status, std::string message) {
  return HttpReply{status, http::kTextContentType, std::move(message)};
}

// A 200 reply carrying the compact form of a record.
template <class T>
HttpReply json_reply(const T& v) {
  std::string body;
  body.reserve(128);
  nusk_core::json::write_compact(body, v);
  return HttpReply{200, http::kJsonContentType, std::move(body)};
}

// A 200 reply carrying a record as handed out: its compact form with the tag inside, and the tag
// as the ETag.
template <class T>
HttpReply tagged_reply(const nusk_core::Tagged<T>& v) {
  HttpReply reply = json_reply(v);
  if (!v.tag.empty()) reply.etag = "\"" + v.tag + "\"";
  return reply;
}

// The reply of a route answering with one song or template: 200 with the compact form, or the
// error's status with its message as plain text.
inline HttpReply song_json_response(const nusk_core::songs::Song& song) { return json_reply(song); }
inline HttpReply song_json_response(const http::HttpError& error) { return http::error_reply(error); }
inline HttpReply template_json_response(const nusk_core::templates::SessionTemplate& t) { return json_reply(t); }
inline HttpReply template_json_response(const http::HttpError& error) { return http::error_reply(error); }

// A library error as a reply: 409 when it names a conflict with another song's, setlist's or
// template's file or folder, 404 for something that is not there, 400 for a name too long for the
// file system, otherwise `status`.
inline HttpReply library_error(uint16_t status, const nusk_core::Error& e) {
  namespace paths = nusk_core::paths;
  if (paths::is_name_conflict(e)) status = 409;
  else if (paths::is_not_found(e)) status = 404;
  else if (paths::is_name_too_long(e)) status = 400;
  return text_reply(status, e.message);
}

// A failed show change as a reply: 404 for what is not there, a library error's status (above,
// 500 unless it says otherwise) for a library write, 500 for anything else.
inline HttpReply show_error_reply(const ShowError& e) {
  switch (e.kind) {
    case ShowError::Kind::NotFound:
      return text_reply(404, e.error.message);
    case ShowError::Kind::Library:
      return library_error(500, e.error);
    case ShowError::Kind::Failed:
      break;
  }
  return text_reply(500, e.error.message);
}

// 200 with no body and no content type.
inline HttpReply empty_ok() { return HttpReply{200, {}, {}}; }

}  // namespace nusk_ws_server::api
