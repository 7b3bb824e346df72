/*
 * Finds and sets headers in an ordered list and builds responses; plain-text answers go through
 * to_response like any handler's reply.
 */
#include "server/http/message.hpp"

namespace nusk_ws_server::http {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // The match is case-sensitive, and the view points into the list: it dangles once that value
    // is changed or destroyed.
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (k == name) {
      // The header keeps its place; later duplicates of the name stay as they are.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response to_response(http::HttpReply reply) {
  Response r;
  r.status = reply.status;
  if (!reply.content_type.empty()) r.headers.emplace_back("content-type", std::move(reply.content_type));
  if (!reply.etag.empty()) r.headers.emplace_back("etag", std::move(reply.etag));
  r.body = std::move(reply.body);
  return r;
}

Response text_response(uint16_t status, std::string message) {
  return to_response(http::HttpReply{status, http::kTextContentType, std::move(message)});
}

Response empty_response(uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace nusk_ws_server::http
