/*
 * Opens responses to pages of any origin, with one set of headers for preflights and another for
 * all other answers.
 */
#include "server/http/cors.hpp"

namespace nusk_ws_server::http {
namespace {
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
}

Response cors_preflight() {
  Response r = empty_response(200);
  r.set_header("access-control-allow-origin", "*");
  r.set_header("vary", kVary);
  r.set_header("access-control-allow-methods", "*");
  r.set_header("access-control-allow-headers", "*");
  return r;
}

void add_cors_headers(Response& r) {
  r.set_header("access-control-allow-origin", "*");
  r.set_header("vary", kVary);
  // Without this header a page's script could read only the few response headers browsers expose
  // by default.
  r.set_header("access-control-expose-headers", "*");
}

}  // namespace nusk_ws_server::http
