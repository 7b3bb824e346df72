// Who may use /api and /ws: the loopback rule with and without a foreign Origin or Host, with
// access control on and off, tokens as Bearer credentials (none, good, expired, tampered) and the
// scopes of good tokens.
#include <cctype>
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
using nusk_test_http::this_computer_host_name;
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
    bool elsewhere;  // a page from elsewhere on this computer: refused with access control off
  };
  const PeerCase peers[] = {
      {"127.0.0.1", std::nullopt, true, false},
      {"127.0.0.1", "http://localhost:5173", true, false},
      {"::1", std::nullopt, true, false},
      {"127.0.0.1", "http://evil.example", false, true},  // a page from elsewhere counts as remote
      {"127.0.0.1", "http://127.0.0.1.evil.example", false, true},
      {"127.0.0.1", "http://127.0.0.1x.example", false, true},
      {"192.168.1.20", std::nullopt, false, false},
      {"192.168.1.20", "http://localhost:5173", false, false},
      {"192.168.1.20", "http://evil.example", false, false},  // another device's page: its token decides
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

      EXPECT_EQ(run_sync(off->handle(req)).status, p.elsewhere ? 403 : 200) << what << " (access control off)";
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

// Who a request is, by its peer, Origin and Host, with access control on and off, at every door:
// REST (a read, a deletion, an upload), the WebSocket upgrade and the cross-origin preflight.
//
// With access control on, a request from this computer (loopback, or its own address) is the
// engineer only when it names this computer: no Host, or one Host whose host (port removed) is a
// whole loopback name, the connection's own address or this computer's host name, and an Origin
// that names this computer too. Any other (what a page under a DNS name made to point here sends)
// needs a token, on both doors; its preflight is answered as another device's is. With access
// control off, a request from this computer whose Origin is foreign or whose Host names another
// site (not an IP address) is a page from elsewhere on this computer: refused with 403 at every
// door, the preflight without the headers that would let a browser go on. Another device's Origin
// and Host are not looked at either way: its token decides.
TEST(HttpAccess, APageFromElsewhereOnThisComputerIsRefusedAtEveryDoor) {
  const std::string host_name = this_computer_host_name();
  ASSERT_FALSE(host_name.empty());
  std::string upper_host_name = host_name;
  for (char& ch : upper_host_name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* ip;
    std::optional<std::string> origin;
    std::vector<std::string> hosts;  // the Host fields sent, in order
    bool local;                      // the engineer with access control on
    bool elsewhere;                  // refused with access control off
  };
  const std::string h3001 = host_name + ":3001";
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, {}, true, false},  // HTTP/1.0 may send none
      {"127.0.0.1", std::nullopt, {"localhost"}, true, false},
      {"127.0.0.1", std::nullopt, {"localhost:3001"}, true, false},
      {"127.0.0.1", std::nullopt, {"LocalHost:3001"}, true, false},
      {"127.0.0.1", std::nullopt, {"127.0.0.1:3001"}, true, false},
      {"127.0.0.1", std::nullopt, {"127.1.2.3"}, true, false},
      {"127.0.0.1", std::nullopt, {"[::1]:3001"}, true, false},
      {"127.0.0.1", std::nullopt, {"[::1]"}, true, false},
      {"127.0.0.1", std::nullopt, {"localhost:"}, true, false},  // an empty port is allowed in a Host
      {"127.0.0.1", std::nullopt, {h3001}, true, false},        // this computer's own name
      {"127.0.0.1", std::nullopt, {upper_host_name}, true, false},
      // Another IP address is no name a page could have made to point here.
      {"127.0.0.1", std::nullopt, {"192.168.1.20:3001"}, false, false},
      {"127.0.0.1", std::nullopt, {"[::ffff:127.0.0.1]:3001"}, false, false},
      {"127.0.0.1", std::nullopt, {"[fe80::1]"}, false, false},
      // Other names, and Hosts that name no one computer.
      {"127.0.0.1", std::nullopt, {"rebind.evil.example:3001"}, false, true},
      {"127.0.0.1", std::nullopt, {"evil.example"}, false, true},
      {"127.0.0.1", std::nullopt, {"127.0.0.1.evil.example:3001"}, false, true},
      {"127.0.0.1", std::nullopt, {"localhost.evil.example"}, false, true},
      {"127.0.0.1", std::nullopt, {host_name + ".evil.example:3001"}, false, true},
      {"127.0.0.1", std::nullopt, {"localhost."}, false, true},
      {"127.0.0.1", std::nullopt, {"127.1"}, false, true},
      {"127.0.0.1", std::nullopt, {""}, false, true},
      {"127.0.0.1", std::nullopt, {"[zz]:3001"}, false, true},
      {"127.0.0.1", std::nullopt, {"localhost:3001x"}, false, true},
      {"127.0.0.1", std::nullopt, {"localhost:99999"}, false, true},
      {"127.0.0.1", std::nullopt, {"localhost:3001:1"}, false, true},
      {"127.0.0.1", std::nullopt, {"user@localhost"}, false, true},
      {"127.0.0.1", std::nullopt, {"localhost/x"}, false, true},
      {"127.0.0.1", std::nullopt, {" localhost"}, false, true},
      {"127.0.0.1", std::nullopt, {"localhost", "localhost"}, false, true},
      {"127.0.0.1", std::nullopt, {"localhost", "evil.example"}, false, true},
      // Origins: this computer's pages and the desktop window's, or a page from elsewhere.
      {"127.0.0.1", "http://localhost:5173", {"127.0.0.1:3001"}, true, false},
      {"127.0.0.1", "http://127.0.0.1:8080", {"127.0.0.1:3001"}, true, false},
      {"127.0.0.1", "http://[::1]:8080", {"localhost:3001"}, true, false},
      {"127.0.0.1", "nusk://localhost", {"localhost:3001"}, true, false},
      {"127.0.0.1", "http://evil.example", {"127.0.0.1:3001"}, false, true},
      {"127.0.0.1", "http://127.0.0.1.example", {"127.0.0.1:3001"}, false, true},
      {"127.0.0.1", "null", {"127.0.0.1:3001"}, false, true},
      // This computer's host name counts in an Origin as in a Host (it used to count in a Host only).
      {"127.0.0.1", "http://" + h3001, {h3001}, true, false},
      {"127.0.0.1", "http://" + upper_host_name, {"localhost:3001"}, true, false},
      // A ".local" name never counts: any device on the network may answer for one.
      {"127.0.0.1", std::nullopt, {host_name + ".local:3001"}, false, true},
      {"127.0.0.1", "http://" + host_name + ".local:3001", {"localhost:3001"}, false, true},
      {"127.0.0.1", "http://localhost.local", {"localhost:3001"}, false, true},
      {"127.0.0.1", "http://rebind.evil.example:3001", {"rebind.evil.example:3001"}, false, true},
      {"::1", std::nullopt, {"[::1]:3001"}, true, false},
      {"::1", "http://evil.example", {"[::1]:3001"}, false, true},
      {"::1", std::nullopt, {"rebind.evil.example:3001"}, false, true},
      // Another device: neither its Origin nor its Host is looked at.
      {"10.0.0.5", std::nullopt, {"10.0.0.1:3001"}, false, false},
      {"10.0.0.5", "http://evil.example", {"rebind.evil.example:3001"}, false, false},
      {"10.0.0.5", std::nullopt, {"localhost:3001"}, false, false},
  };
  // Each case from loopback is also sent by a browser or tool on this computer that reached it by
  // its network address (the connection's both ends on that address): it counts exactly as
  // loopback does. And the hosts that name that address count as this computer on such a
  // connection only.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (const auto& c : cases)
    if (std::string_view(c.ip) == "127.0.0.1") all.push_back({"192.0.2.2", c.origin, c.hosts, c.local, c.elsewhere});
  const Case by_address[] = {
      {"192.0.2.2", "http://192.0.2.2:3001", {"192.0.2.2:3001"}, true, false},  // the program's own page
      {"192.0.2.2", std::nullopt, {"192.0.2.2"}, true, false},
      {"127.0.0.1", "http://192.0.2.2:3001", {"127.0.0.1:3001"}, false, true},
      {"192.0.2.2", "http://192.0.2.7:3001", {"192.0.2.2:3001"}, false, true},
      {"192.0.2.2", std::nullopt, {"192.0.2.7:3001"}, false, false},
  };
  all.insert(all.end(), std::begin(by_address), std::end(by_address));
  const uint64_t now = *auth::unix_now_secs();
  const std::string good = "Bearer " + token(auth::ClientScope::Engineer, now);
  auto on = ok_router(true);
  auto off = ok_router(false);
  for (const auto& c : all) {
    std::string what = std::string(c.ip) + " " + c.origin.value_or("-") + " ";
    for (const auto& h : c.hosts) what += "[" + h + "]";
    // The address of this computer the connection came to: the peer's own for loopback and for
    // this computer's network address, another for another device.
    const std::string local_ip = std::string_view(c.ip).starts_with("10.") ? "10.0.0.1" : c.ip;
    auto named = [&](Request req) {
      std::erase_if(req.headers, [](const auto& h) { return h.first == "host"; });
      for (const auto& h : c.hosts) req.headers.emplace_back("host", h);
      if (c.origin) req.headers.emplace_back("origin", *c.origin);
      req.peer.local_ip = local_ip;
      return req;
    };
    auto rest = [&](const char* method, const char* target) { return named(make_request(method, target, c.ip)); };
    auto upload = [&] {
      auto req = rest("POST", "/api/audio/upload");
      req.headers.emplace_back("content-type", "multipart/form-data; boundary=b0");
      return req;
    };
    auto preflight = [&] {
      auto req = rest("OPTIONS", "/api/songs/x");
      req.headers.emplace_back("access-control-request-method", "DELETE");
      return req;
    };
    const auto ws = [&] { return named(nusk_test_http::ws_request("/ws", c.ip)); };

    // Access control off: everything is open, but to a page from elsewhere on this computer.
    const uint16_t open = c.elsewhere ? 403 : 200;
    for (const auto& req : {rest("GET", "/api/songs"), rest("DELETE", "/api/songs/x"), upload()}) {
      auto r = run_sync(off->handle(req));
      EXPECT_EQ(r.status, open) << what << " " << req.method << " " << req.target << " (off)";
      if (c.elsewhere) {
        EXPECT_EQ(r.body, kPageFromElsewhereText) << what;
      }
    }
    auto off_ws = run_sync(off->handle(ws()));
    EXPECT_EQ(off_ws.status, c.elsewhere ? 403 : 101) << what << " /ws (off)";
    if (!c.elsewhere) {
      ASSERT_TRUE(off_ws.upgrade) << what;
      EXPECT_EQ(off_ws.upgrade->is_localhost, c.local) << what << " (off)";
    }
    auto off_pre = run_sync(off->handle(preflight()));
    EXPECT_EQ(off_pre.status, open) << what << " preflight (off)";
    EXPECT_EQ(off_pre.header("access-control-allow-origin").has_value(), !c.elsewhere) << what << " preflight (off)";
    EXPECT_EQ(off_pre.header("access-control-allow-methods").has_value(), !c.elsewhere) << what;

    // Access control on: the engineer, or a device that needs a token.
    for (const auto& req : {rest("GET", "/api/songs"), rest("DELETE", "/api/songs/x"), upload()}) {
      EXPECT_EQ(run_sync(on->handle(req)).status, c.local ? 200 : 401) << what << " " << req.method << " (on)";
      auto with_token = req;
      with_token.headers.emplace_back("authorization", good);
      EXPECT_EQ(run_sync(on->handle(with_token)).status, 200) << what << " " << req.method << " with a token (on)";
    }
    auto on_ws = run_sync(on->handle(ws()));
    ASSERT_TRUE(on_ws.upgrade) << what << " (on)";
    EXPECT_EQ(on_ws.upgrade->is_localhost, c.local) << what << " (on)";
    auto on_pre = run_sync(on->handle(preflight()));
    EXPECT_EQ(on_pre.status, 200) << what << " preflight (on)";
    EXPECT_EQ(on_pre.header("access-control-allow-origin"), "*") << what << " preflight (on)";
  }
}

}  // namespace
