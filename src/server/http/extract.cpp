/*
 * Decides whether a request's body may be read and, if not, which response refuses it. The JSON
 * and multipart checks both rest on one small content type parser, and the session's own findings
 * about the body become a 413 or a 400. When typed reading has failed, the text is read a second
 * time to choose between 400 and 422.
 */
#include "server/http/extract.hpp"
#include "server/http/text.hpp"

#include <string>

namespace nusk_ws_server::http {
namespace {


bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
                                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// "type/subtype" in lower case, and the parameters after it; nothing when malformed.
struct MediaType {
  std::string type;
  std::string subtype;
  // A view into the header value that was parsed, so it is valid only while that text lives; type
  // and subtype are copies.
  std::string_view params;
};
std::optional<MediaType> parse_media_type(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view essence = trim_ows(v.substr(0, semi));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return std::nullopt;
  return MediaType{ascii_lower(type), ascii_lower(subtype), semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1)};
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  auto m = parse_media_type(content_type);
  if (!m || m->type != "application") return false;
  // The length test asks for something before the suffix: "problem+json" passes, a bare "+json"
  // does not.
  return m->subtype == "json" || (m->subtype.size() > 5 && m->subtype.ends_with("+json"));
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto m = parse_media_type(content_type);
  if (!m || m->type != "multipart" || m->subtype != "form-data") return std::nullopt;
  std::string_view rest = m->params;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, semi));
    // rest moves on before any continue below, so a skipped parameter cannot stall the loop. With
    // ` charset=x; Boundary="ab"` the first round skips charset, and the second matches the name
    // in lower case and strips the quotes, giving ab.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_lower(trim_ows(param.substr(0, eq))) != "boundary") continue;
    std::string_view value = trim_ows(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The first boundary parameter decides; an empty one is not made good by a later one.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<Response> body_refusal(const Request& req) {
  if (req.body_too_large) return text_response(413, std::string(kBufferPrefix) + "length limit exceeded");
  if (req.body_error) return text_response(400, std::string(kBufferPrefix) + *req.body_error);
  return std::nullopt;
}

std::optional<Response> check_json_request(const Request& req) {
  auto ct = req.header("content-type");
  // The content type is judged first, so a body that is both of the wrong type and too large gets
  // 415, not 413.
  if (!ct || !is_json_content_type(*ct)) return text_response(415, std::string(kJsonContentTypeRefusal));
  return body_refusal(req);
}

std::optional<Response> check_multipart_request(const Request& req) {
  auto ct = req.header("content-type");
  if (!ct || !multipart_boundary(*ct)) return text_response(400, std::string(kBoundaryRefusal));
  // The body's size and read errors are not looked at here; StringBodyStream reports them when the
  // body is read.
  return std::nullopt;
}

Response json_body_refusal(std::string_view body, const nusk_core::json::Error& err) {
  // The typed reader stops at the first fault. When a plain syntax pass over the same text stops
  // at the same place with the same message, the fault is the text's, not the type's.
  nusk_core::json::TextSource plain(body);
  nusk_core::json::Value any;
  // All three parts must match. If the typed reader stops at column 5 over a wrong type and the
  // plain pass only at column 20 over broken syntax, the answer is 422.
  const bool syntax = !plain.read_any(any) && plain.error.message == err.message &&
                      plain.error.line == err.line && plain.error.column == err.column;
  if (syntax) return text_response(400, std::string(kJsonSyntaxPrefix) + err.rest_string());
  return text_response(422, std::string(kJsonDataPrefix) + err.rest_string());
}

}  // namespace nusk_ws_server::http
