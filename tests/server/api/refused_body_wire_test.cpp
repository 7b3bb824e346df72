// A request whose body was refused never runs, over a real loopback connection: the routes without
// a body (a song's and a setlist's deletion) and the WebSocket route, each sent a body over the
// route's limit (announced or chunked), malformed, cut short or late, are answered as a JSON
// route's body is (413 or 400 "Failed to buffer the request body: …") before anything runs or
// the connection is switched, and the connection is closed. The song and the setlist are still
// there afterwards. The WebSocket upgrade takes no body at all: every one of these is refused from
// its head (a length over 0 with 413, a chunked body with 400), none of it read or waited for.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "server/api/library.hpp"
#include "server/http/session.hpp"
#include "wire_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

class RefusedBodyWire : public nusk_test_api_wire::ApiWire {
 protected:
  void bind_routes(nusk_ws_server::http::Router& router) override {
    nusk_ws_server::api::bind_library_routes(router, rig_.state);
  }
  void configure(nusk_ws_server::http::ServerOptions& options) override { options.clock = &clock_; }
  nusk_ws_server::http::HandleSocket handle_socket() override { return count_upgrades(); }

  bool song_and_setlist_stored() const {
    return fs::exists(nusk() / "songs" / "My Song" / "My Song.json") && fs::exists(nusk() / "setlists" / "Gig.json");
  }
};

TEST_F(RefusedBodyWire, ABodyThatWasRefusedNeverRunsItsRequest) {
  ASSERT_TRUE(song_and_setlist_stored());
  const std::string ws_headers =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::vector<std::string> requests = {
      "DELETE /api/songs/" + song_.id + "?delete_files=true HTTP/1.1\r\nHost: localhost\r\n",
      "DELETE /api/setlists/Gig HTTP/1.1\r\nHost: localhost\r\n",
      "GET /ws HTTP/1.1\r\nHost: localhost\r\n" + ws_headers,
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  const std::string over_limit(20000, 'x');  // the routes take 16 KiB
  // The body stops half-way and the client waits: late once the server's clock has passed the
  // body's deadline.
  auto late = [this](tcp::socket&) {
    ASSERT_TRUE(eventually([&] { return clock_.pending() == 1; }));
    clock_.advance(nusk_ws_server::http::kBodyDeadline);
  };
  // The body stops half-way and the client says it has no more.
  auto cut_short = [](tcp::socket& s) { s.shutdown(tcp::socket::shutdown_send); };
  struct Case {
    const char* what;
    std::string head;  // after the request's own lines
    std::string body;
    std::function<void(tcp::socket&)> then;  // not for /ws: its answer comes from the head
    unsigned status;
    std::string text;
    unsigned ws_status;  // the /ws row
    std::string ws_text;
  };
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  const std::string no_body = "Failed to buffer the request body: unexpected body";
  const std::vector<Case> cases = {
      {"announced over the limit", "Content-Length: 20000\r\n\r\n", "", nullptr, 413, too_large, 413, too_large},
      {"chunked over the limit", chunked, "4e20\r\n" + over_limit + "\r\n0\r\n\r\n", nullptr, 413, too_large, 400,
       no_body},
      {"malformed chunk", chunked, "ZZ\r\n", nullptr, 400, "Failed to buffer the request body: bad chunk", 400, no_body},
      {"cut short", "Content-Length: 100\r\n\r\n", "0123456789", cut_short, 400,
       "Failed to buffer the request body: partial message", 413, too_large},
      {"late", "Content-Length: 100\r\n\r\n", "0123456789", late, 400,
       "Failed to buffer the request body: The socket was closed due to a timeout", 413, too_large},
  };
  for (const auto& request : requests) {
    const bool ws = request.starts_with("GET /ws");
    for (const auto& c : cases) {
      SCOPED_TRACE(request.substr(0, request.find(' ', 7)) + ", " + c.what);
      const Answer a = exchange(request + c.head + c.body, ws ? nullptr : c.then);
      EXPECT_EQ(a.status, ws ? c.ws_status : c.status);
      EXPECT_EQ(a.body, ws ? c.ws_text : c.text);
      EXPECT_TRUE(a.closed);
      EXPECT_TRUE(song_and_setlist_stored());
      EXPECT_EQ(upgraded_.load(), 0);
    }
  }

  // The same requests with their bodies read whole (one within the limit: none for /ws) do run.
  EXPECT_EQ(exchange(requests[2] + "Content-Length: 0\r\n\r\n").status, 101u);
  EXPECT_TRUE(eventually([&] { return upgraded_.load() == 1; }));
  EXPECT_EQ(exchange(requests[0] + "Connection: close\r\nContent-Length: 2\r\n\r\n{}").status, 200u);
  EXPECT_FALSE(fs::exists(nusk() / "songs" / "My Song" / "My Song.json"));
}

}  // namespace
