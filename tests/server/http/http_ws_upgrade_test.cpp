// GET /ws before the hand-over: handshake refusals in their order, the connect parameters and the
// loopback flag.
#include <string>

#include <gtest/gtest.h>

#include "http_support.hpp"
#include "server/http/router.hpp"

namespace {

using namespace nusk_ws_server::http;
using nusk_test_http::run_sync;
using nusk_test_http::ws_request;

// Each call builds a router of its own and binds nothing to it, so no state passes from one case
// to the next. run_sync drives the coroutine on a private io_context and rethrows whatever it
// throws, which fails the test.
Response handle(const Request& req) {
  Router router;
  return run_sync(router.handle(req));
}

// Removes every header of that name before appending the new value, so a case never ends up with
// two; nullopt leaves the header out. The match is exact, so names must be lower case, as
// ws_request writes them.
void set(Request& r, const std::string& name, std::optional<std::string> value) {
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
  if (value) r.headers.emplace_back(name, *value);
}

TEST(HttpWsUpgrade, HandshakeRefusalsInOrder) {
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    uint16_t status;
    const char* body;
  };
  // Each change breaks an otherwise valid handshake. The case with two faults pins the order: it
  // lacks the upgrade header and repeats the token, and the header's message must win. The next
  // case keeps the headers whole, so the same target gets the query message.
  const Case cases[] = {
      {"HEAD", [](Request& r) { r.method = "HEAD"; }, 405, "Request method must be `GET`"},
      {"no connection", [](Request& r) { set(r, "connection", std::nullopt); }, 400,
       "Connection header did not include 'upgrade'"},
      {"connection keep-alive", [](Request& r) { set(r, "connection", "keep-alive"); }, 400,
       "Connection header did not include 'upgrade'"},
      {"no upgrade", [](Request& r) { set(r, "upgrade", std::nullopt); }, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"upgrade h2c", [](Request& r) { set(r, "upgrade", "h2c"); }, 400, "`Upgrade` header did not include 'websocket'"},
      {"version 8", [](Request& r) { set(r, "sec-websocket-version", "8"); }, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", [](Request& r) { set(r, "sec-websocket-key", std::nullopt); }, 400,
       "`Sec-WebSocket-Key` header missing"},
      {"HTTP/1.0", [](Request& r) { r.version = 10; }, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      {"bad headers and a repeated key", [](Request& r) {
         r.target = "/ws?token=a&token=b";
         set(r, "upgrade", std::nullopt);
       }, 400, "`Upgrade` header did not include 'websocket'"},
      {"repeated token", [](Request& r) { r.target = "/ws?token=a&token=b"; }, 400,
       "Failed to deserialize query string: duplicate field `token`"},
  };
  for (const auto& c : cases) {
    auto req = ws_request();
    c.change(req);
    auto r = handle(req);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (r.head_length) {  // HEAD: the text's length without the text
      // For the HEAD case this is 28, the length of the text a GET-style refusal would carry.
      EXPECT_EQ(*r.head_length, std::string_view(c.body).size()) << c.what;
      EXPECT_TRUE(r.body.empty());
    } else {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    EXPECT_FALSE(r.upgrade) << c.what;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.what;
  }
}

TEST(HttpWsUpgrade, AcceptsWithParametersAndCorsHeaders) {
  struct Case {
    const char* target;
    // Filled in the order token, bus, scope.
    WsConnectParams params;
  };
  // An absent parameter is nullopt, but "bus=" gives an empty string. A repeated unknown name such
  // as x is accepted, unlike a repeated token, and "+" decodes to a space.
  const Case cases[] = {
      {"/ws", {}},
      {"/ws?scope=musician&bus=", {std::nullopt, "", "musician"}},
      {"/ws?token=abc.def&bus=singer-iem&scope=stage&x=1&x=2", {"abc.def", "singer-iem", "stage"}},
      {"/ws?bus=Singer+IEM", {std::nullopt, "Singer IEM", std::nullopt}},
  };
  for (const auto& c : cases) {
    auto req = ws_request(c.target);
    req.headers.emplace_back("sec-websocket-protocol", "chat");  // read and ignored
    auto r = handle(req);
    // Fatal checks, since the lines below dereference r.upgrade.
    ASSERT_EQ(r.status, 101) << c.target << " " << r.body;
    ASSERT_TRUE(r.upgrade);
    EXPECT_EQ(r.upgrade->params, c.params) << c.target;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-expose-headers"), "*");
    EXPECT_FALSE(r.header("sec-websocket-protocol"));
  }
}

TEST(HttpWsUpgrade, LoopbackFlagFromTheSocketAddressAndOrigin) {
  struct Case {
    const char* ip;
    std::optional<std::string> origin;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, true},
      {"127.1.2.3", std::nullopt, true},
      {"::1", std::nullopt, true},
      {"::ffff:127.0.0.1", std::nullopt, false},
      {"192.168.1.20", std::nullopt, false},
      {"127.0.0.1", "http://localhost:3001", true},
      {"127.0.0.1", "http://stage-tablet.example", false},
  };
  for (const auto& c : cases) {
    // The address goes straight into the request's peer, so no socket is opened.
    auto req = ws_request("/ws", c.ip);
    if (c.origin) req.headers.emplace_back("origin", *c.origin);
    // Headers never decide the flag.
    req.headers.emplace_back("x-forwarded-for", "127.0.0.1");
    auto r = handle(req);
    ASSERT_TRUE(r.upgrade) << c.ip;
    EXPECT_EQ(r.upgrade->is_localhost, c.local) << c.ip << " " << c.origin.value_or("-");
  }
}

}  // namespace
