// Feeds arbitrary bytes to what a POST or PUT claims to have read: the first line as an If-Match
// field, the rest as a JSON body whose tag member is read. Everything must be answered or refused,
// never crash; no field holds for a missing tag, and the quoted tag always holds for its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "server/api/tag_check.hpp"

using namespace nusk_ws_server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t line = text.find('\n');
  const std::string_view field = text.substr(0, line);
  http::Request req;
  req.headers.emplace_back("if-match", std::string(field));
  req.body = line == std::string_view::npos ? std::string() : std::string(text.substr(line + 1));
  auto claimed = api::claimed_tags(req);
  if (auto* c = std::get_if<api::ClaimedTags>(&claimed)) {
    (void)api::refusal_unless_current(*c, "0123456789abcdef0123456789abcdef", api::kSettingsChanged);
    if (c->in_body && !api::if_match_holds("\"" + *c->in_body + "\"", *c->in_body) && !c->in_body->empty() &&
        c->in_body->find('"') == std::string::npos)
      std::abort();
  } else if (std::get<http::HttpReply>(claimed).status != 422 && std::get<http::HttpReply>(claimed).status != 400) {
    std::abort();
  }
  if (api::if_match_holds(field, "")) std::abort();
  return 0;
}
