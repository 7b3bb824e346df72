#pragma once
// Taking a request's body apart: the checks of a JSON body (content type, size, syntax, fit to the
// request type) and of a multipart body's boundary, each refusal with its fixed status and prefix.
#include <optional>
#include <string_view>
#include <variant>

#include "core/json/json.hpp"
#include "server/http/message.hpp"

namespace nusk_ws_server::http {

inline constexpr std::string_view kJsonContentTypeRefusal = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferPrefix = "Failed to buffer the request body: ";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
inline constexpr std::string_view kInvalidUrlPrefix = "Invalid URL: ";
inline constexpr std::string_view kBoundaryRefusal = "Invalid `boundary` for `multipart/form-data` request";

// application/json, or any application type whose subtype ends in "+json"; parameters allowed.
bool is_json_content_type(std::string_view content_type);
// The boundary parameter of a multipart/form-data content type, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A body the session refused: 413 for a body over the route's limit, 400 for a body that could not
// be read (malformed, cut short, late). The request is then never performed.
std::optional<Response> body_refusal(const Request& req);
// Before a JSON body is read: 415 for another content type, then the body's refusal.
std::optional<Response> check_json_request(const Request& req);
// Before a multipart body is read: 400 without a usable boundary.
std::optional<Response> check_multipart_request(const Request& req);

// The refusal of a body the typed reader failed on: 400 when the text is not well-formed JSON up
// to the failing point, 422 when it is JSON that does not fit the type. `err` is the typed
// reader's error, its path recorded.
Response json_body_refusal(std::string_view body, const nusk_core::json::Error& err);

// Reads the first JSON value of the body as T; what follows that value is not looked at.
template <class T>
std::variant<T, Response> read_json_body(std::string_view body) {
  nusk_core::json::TextSource src(body, true);
  T value{};
  if (nusk_core::json::Codec<T>::read(src, value)) return value;
  return json_body_refusal(body, src.error);
}

}  // namespace nusk_ws_server::http
