#pragma once
// A finished HTTP reply as the route handlers produce it, and the error value they take in place
// of a record.
#include <cstdint>
#include <string>

namespace nusk_ws_server::http {

struct HttpReply {
  uint16_t status = 200;
  std::string content_type;
  std::string body;
  // The ETag header field's value (the quoted tag), left out when empty.
  std::string etag;
};

struct HttpError {
  uint16_t status = 500;
  std::string message;
};

inline constexpr const char* kJsonContentType = "application/json";
inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";

inline HttpReply error_reply(const HttpError& e) { return HttpReply{e.status, kTextContentType, e.message}; }

}  // namespace nusk_ws_server::http
