// Who may use /api: the loopback rule with and without a foreign Origin or Host, tokens as Bearer
// credentials (none, good, expired, tampered) and the scopes of good tokens.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_support.hpp"
#include "server/http/router.hpp"
#include "protocol/auth.hpp"

namespace {

using namespace nusk_ws_server::http;
using nusk_ws_server::http::HttpReply;
using nusk_test_http::FakeAccess;
using nusk_test_http::make_request;
using nusk_test_http::run_sync;
namespace auth = nusk_ws_server::auth;

std::shared_ptr<Router> ok_router(bool access_control) {
  auto router = std::make_shared<Router>(std::make_shared<FakeAccess>(access_control));
  for (const Route& r : routes()) {
    router->bind(r.id, [](RequestContext&) -> boost::asio::awaitable<HttpReply> {
      co_return HttpReply{200, nusk_ws_server::http::kTextContentType, "ok"};
    });
  }
  return router;
}

std::string token(auth::ClientScope scope, uint64_t issued, uint64_t ttl_hours = 1) {
  auth::AuthConfig cfg(nusk_test_http::test_secret());
  return cfg.create_token_at("conn-1", scope, std::nullopt, ttl_hours, issued);
}

TEST(HttpAccess, LoopbackRule) {
  EXPECT_TRUE(is_loopback_ip("127.0.0.1"));
  EXPECT_TRUE(is_loopback_ip("127.1.2.3"));
  EXPECT_TRUE(is_loopback_ip("::1"));
  EXPECT_FALSE(is_loopback_ip("::ffff:127.0.0.1"));
  EXPECT_FALSE(is_loopback_ip("192.168.1.20"));
  EXPECT_FALSE(is_loopback_ip("128.0.0.1"));
  EXPECT_FALSE(is_loopback_ip(""));

  EXPECT_TRUE(origin_is_local(std::nullopt));
  struct Case {
    const char* origin;
    bool local;
  };
  const Case cases[] = {
      {"http://localhost:5173", true},
      {"http://LOCALHOST", true},
      {"http://127.0.0.1:3001", true},
      {"https://127.1.2.3", true},
      {"http://[::1]:8080", true},
      {"nusk://localhost", true},
      {"http://localhost:65535", true},
      {"http://evil.example", false},
      {"http://192.168.1.20:3001", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"null", false},
      {"", false},
      // Hosts that only start like a loopback one.
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1x.example", false},
      {"http://localhost.evil.example", false},
      {"http://localhostx", false},
      {"http://[::1].evil.example", false},
      {"http://[::1]x", false},
      {"http://127.0.0.1.", false},
      // Anything beyond scheme, host and port.
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1/.evil.example", false},
      {"http://127.0.0.1?x", false},
      {"http://127.0.0.1#x", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://evil.example@127.0.0.1", false},
      {"http://user:pass@localhost", false},
      {"http://127.0.0.1:3001/path", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:99999", false},
      {"http://127.0.0.1:80:80", false},
      {"http://127.0.0.1:3001x", false},
      {"http://127.0.0.1%2e.evil.example", false},
      {"http://127.0.0.1 ", false},
      {" http://127.0.0.1", false},
      {"http:/127.0.0.1", false},
      {"//127.0.0.1", false},
      {"1http://127.0.0.1", false},
      {"http://[::1", false},
      {"http://", false},
      // Other spellings of loopback addresses are not the literal a browser sends.
      {"http://127.1", false},
      {"http://0x7f.0.0.1", false},
      {"http://2130706433", false},
      {"nusk://localhost/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_is_local(std::string_view(c.origin)), c.local) << c.origin;
}

TEST(HttpAccess, PeerTokenAndOriginMatrix) {
  const uint64_t now = *auth::unix_now_secs();
  const std::string good = token(auth::ClientScope::Engineer, now);
  const std::string expired = token(auth::ClientScope::Engineer, now - 7200);
  std::string tampered = good;  // one signature character changed
  char& c = tampered[tampered.find('.') + 1];
  c = c == 'A' ? 'B' : 'A';

  struct TokenCase {
    const char* name;
    std::optional<std::string> header;
    uint16_t remote_status;
    const char* remote_body;
  };
  const TokenCase tokens[] = {
      {"none", std::nullopt, 401, "An access token is required"},
      {"good", "Bearer " + good, 200, "ok"},
      {"good, lower-case scheme", "bearer " + good, 200, "ok"},
      {"expired", "Bearer " + expired, 401, "token expired"},
      {"tampered", "Bearer " + tampered, 401, "invalid signature"},
      {"basic credentials", "Basic dXNlcjpwYXNz", 401, "An access token is required"},
  };
  struct PeerCase {
    const char* ip;
    std::optional<std::string> origin;
    bool local;
  };
  const PeerCase peers[] = {
      {"127.0.0.1", std::nullopt, true},
      {"127.0.0.1", "http://localhost:5173", true},
      {"::1", std::nullopt, true},
      {"127.0.0.1", "http://evil.example", false},  // a page from elsewhere counts as remote
      {"127.0.0.1", "http://127.0.0.1.evil.example", false},
      {"127.0.0.1", "http://127.0.0.1x.example", false},
      {"192.168.1.20", std::nullopt, false},
      {"192.168.1.20", "http://localhost:5173", false},
  };
  auto on = ok_router(true);
  auto off = ok_router(false);
  for (const auto& p : peers) {
    for (const auto& t : tokens) {
      auto req = make_request("GET", "/api/songs", p.ip);
      if (p.origin) req.headers.emplace_back("origin", *p.origin);
      if (t.header) req.headers.emplace_back("authorization", *t.header);
      const std::string what = std::string(p.ip) + " " + p.origin.value_or("-") + " " + t.name;

      auto r = run_sync(on->handle(req));
      const uint16_t status = p.local ? 200 : t.remote_status;
      EXPECT_EQ(r.status, status) << what;
      EXPECT_EQ(r.body, p.local ? "ok" : t.remote_body) << what;
      if (status == 401) {
        EXPECT_EQ(r.header("www-authenticate"), "Bearer") << what;
      }
      EXPECT_EQ(r.header("access-control-allow-origin"), "*") << what;

      EXPECT_EQ(run_sync(off->handle(req)).status, 200) << what << " (access control off)";
    }
  }
}

TEST(HttpAccess, TokenScopesLimitRemoteRequests) {
  const uint64_t now = *auth::unix_now_secs();
  struct Case {
    auth::ClientScope scope;
    const char* method;
    const char* target;
    uint16_t status;
  };
  using S = auth::ClientScope;
  const Case cases[] = {
      {S::Musician, "GET", "/api/songs", 200},      {S::Musician, "HEAD", "/api/state", 200},
      {S::Musician, "POST", "/api/transport", 403}, {S::Musician, "PUT", "/api/setlists/current", 403},
      {S::Stage, "GET", "/api/config", 200},        {S::Stage, "POST", "/api/transport", 200},
      {S::Stage, "POST", "/api/config", 403},       {S::Stage, "DELETE", "/api/songs/x", 403},
      {S::Engineer, "POST", "/api/config", 200},    {S::Engineer, "DELETE", "/api/regions", 200},
  };
  auto router = ok_router(true);
  for (const auto& c : cases) {
    auto req = make_request(c.method, c.target, "10.0.0.5");
    req.headers = {{"authorization", "Bearer " + token(c.scope, now)}, {"content-type", "application/json"}};
    auto r = run_sync(router->handle(req));
    EXPECT_EQ(r.status, c.status) << auth::to_string(c.scope) << " " << c.method << " " << c.target;
    if (c.status == 403) {
      EXPECT_EQ(r.body, kScopeRefusedText);
    }
  }
}

TEST(HttpAccess, WebSocketRouteKeepsItsOwnGateWithTheSameLoopbackRule) {
  auto router = ok_router(true);
  struct Case {
    const char* ip;
    std::optional<std::string> origin;
    bool is_localhost;
  };
  const Case cases[] = {
      {"192.168.1.20", std::nullopt, false},
      {"127.0.0.1", std::nullopt, true},
      {"127.0.0.1", "http://localhost:5173", true},
      {"127.0.0.1", "http://127.0.0.1.evil.example", false},
      {"127.0.0.1", "http://127.0.0.1x.example", false},
  };
  for (const auto& c : cases) {
    auto req = nusk_test_http::ws_request("/ws", c.ip);
    if (c.origin) req.headers.emplace_back("origin", *c.origin);
    auto r = run_sync(router->handle(req));
    EXPECT_EQ(r.status, 101);
    ASSERT_TRUE(r.upgrade);
    EXPECT_EQ(r.upgrade->is_localhost, c.is_localhost) << c.ip << " " << c.origin.value_or("-");
  }
}

// With access control on, a loopback request is the engineer only when it names this computer: no
// Host, or one Host whose host (port removed) is a whole loopback name. Any other Host (what a
// page under a DNS name made to point here sends) needs a token, on both doors. Another device's
// Host is not looked at: its token decides.
TEST(HttpAccess, ALoopbackRequestIsTheEngineerOnlyWhenItsHostNamesThisComputer) {
  struct Case {
    std::vector<std::string> hosts;  // the Host fields sent, in order
    bool local;
  };
  const Case cases[] = {
      {{}, true},  // HTTP/1.0 may send none
      {{"localhost"}, true},
      {{"localhost:3001"}, true},
      {{"LocalHost:3001"}, true},
      {{"127.0.0.1:3001"}, true},
      {{"127.1.2.3"}, true},
      {{"[::1]:3001"}, true},
      {{"[::1]"}, true},
      {{"localhost:"}, true},  // an empty port is allowed in a Host
      {{"evil.example:3001"}, false},
      {{"evil.example"}, false},
      {{"127.0.0.1.evil.example:3001"}, false},
      {{"localhost.evil.example"}, false},
      {{"localhost."}, false},
      {{"192.168.1.20:3001"}, false},
      {{"[::ffff:127.0.0.1]:3001"}, false},
      {{"127.1"}, false},
      {{""}, false},
      {{"localhost:3001x"}, false},
      {{"localhost:99999"}, false},
      {{"localhost:3001:1"}, false},
      {{"user@localhost"}, false},
      {{"localhost/x"}, false},
      {{" localhost"}, false},
      {{"localhost", "localhost"}, false},  // more than one Host names no single computer
      {{"localhost", "evil.example"}, false},
  };
  const uint64_t now = *auth::unix_now_secs();
  const std::string good = "Bearer " + token(auth::ClientScope::Engineer, now);
  auto router = ok_router(true);
  auto open = ok_router(false);
  for (const auto& c : cases) {
    std::string what;
    for (const auto& h : c.hosts) what += "[" + h + "]";
    auto with_hosts = [&](Request req) {
      std::erase_if(req.headers, [](const auto& h) { return h.first == "host"; });
      for (const auto& h : c.hosts) req.headers.emplace_back("host", h);
      return req;
    };
    // REST from this computer: answered as the engineer, or asked for a token.
    auto r = run_sync(router->handle(with_hosts(make_request("GET", "/api/state"))));
    EXPECT_EQ(r.status, c.local ? 200 : 401) << what;
    // The WebSocket's flag follows the same rule, with access control on or off.
    for (auto* rt : {&router, &open}) {
      auto ws = run_sync((*rt)->handle(with_hosts(nusk_test_http::ws_request("/ws"))));
      ASSERT_TRUE(ws.upgrade) << what;
      EXPECT_EQ(ws.upgrade->is_localhost, c.local) << what;
    }
    // Another device: its Host changes nothing.
    EXPECT_EQ(run_sync(router->handle(with_hosts(make_request("GET", "/api/state", "10.0.0.5")))).status, 401) << what;
    auto remote = with_hosts(make_request("GET", "/api/state", "10.0.0.5"));
    remote.headers.emplace_back("authorization", good);
    EXPECT_EQ(run_sync(router->handle(remote)).status, 200) << what;
  }
}

}  // namespace
