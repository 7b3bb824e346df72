// Feeds arbitrary bytes to the decoding of request targets: the split into path and query, path
// matching, path parameters (text and number) and the query read as form data for every route's
// declared keys. Everything must be answered or refused, never crash; decoded texts are UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/text.hpp"
#include "server/http/routes.hpp"
#include "server/http/url.hpp"

using namespace nusk_ws_server::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)body_limit_for("POST", text);
  auto parts = split_target(text);
  if (parts) {
    if (auto m = match_path(parts->path)) {
      if (m->routes.empty()) std::abort();
      auto p = decode_path_param(m->raw_param, "id");
      if (auto* s = std::get_if<std::string>(&p); s && !nusk_core::paths::is_valid_utf8(*s)) std::abort();
      (void)decode_path_param_u32(m->raw_param, "id");
    }
  }
  std::optional<std::string_view> query = parts && parts->query ? std::optional<std::string_view>(*parts->query)
                                                                 : std::optional<std::string_view>(text);
  for (const Route& r : routes()) {
    if (r.query.empty()) continue;
    auto read = read_query(query, r.query);
    if (auto* v = std::get_if<QueryValues>(&read)) {
      for (const auto& e : v->entries()) {
        if (!nusk_core::paths::is_valid_utf8(e.value) || !nusk_core::paths::is_valid_utf8(e.key)) std::abort();
      }
    }
  }
  return 0;
}
