// A page from elsewhere that a browser on this computer runs, over a real connection from loopback
// or from this computer's own network address to itself, with access control off: whether it
// names another site in its Origin or reaches this computer under a DNS name of its own (its
// Host), its deletion of a song, its song creation and its upload are answered 403 from their
// head, none of their body read or waited for, nothing run and the connection closed; its
// WebSocket upgrade is answered 403, never switched; its preflight is refused without the headers
// a browser needs to go on. With access control on it needs a token. The same requests from this
// computer's own pages and tools are served.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "server/api/library.hpp"
#include "server/api/upload_routes.hpp"
#include "server/http/http_support.hpp"
#include "wire_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

class PageFromElsewhereWire : public nusk_test_api_wire::ApiWire {
 protected:
  void bind_routes(nusk_ws_server::http::Router& router) override {
    nusk_ws_server::api::bind_library_routes(router, rig_.state);
    nusk_ws_server::api::bind_upload_routes(router, rig_.state);
  }
  std::shared_ptr<nusk_ws_server::http::AccessSource> access() override { return access_; }
  // A client from 127.0.0.9 is one on this computer that reached it by its network address
  // 10.0.0.9: its connection has that address at both ends.
  void configure(nusk_ws_server::http::ServerOptions& options) override {
    options.pose_peer = [](nusk_ws_server::http::PeerAddress& p) {
      if (p.ip == "127.0.0.9") p.ip = p.local_ip = kOwnAddress;
    };
  }
  static constexpr const char* kOwnAddress = "10.0.0.9";
  static constexpr const char* kByOwnAddress = "127.0.0.9";
  nusk_ws_server::http::HandleSocket handle_socket() override { return count_upgrades(); }

  bool song_stored() const { return fs::exists(nusk() / "songs" / "My Song" / "My Song.json"); }
  size_t files_in_song_folder() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(nusk() / "songs" / "My Song")) ++n;
    return n;
  }

  std::shared_ptr<nusk_test_http::FakeAccess> access_ = std::make_shared<nusk_test_http::FakeAccess>(false);
};

TEST_F(PageFromElsewhereWire, ItsRequestsAreRefusedFromTheirHeadAndRunNothing) {
  ASSERT_TRUE(song_stored());
  const size_t files = files_in_song_folder();
  const std::string ws_headers =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // What each request is, after its request line and its page's Host and Origin. The bodies are
  // announced and never sent: an answer can only come from the head.
  struct Door {
    std::string line;
    std::string rest;
    bool has_body;
  };
  const std::vector<Door> doors = {
      {"DELETE /api/songs/" + song_.id + "?delete_files=true", "\r\n", false},
      {"POST /api/songs", "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n", true},
      {"POST /api/audio/upload?overwrite=true",
       "Content-Type: multipart/form-data; boundary=b0\r\nContent-Length: 100000\r\n\r\n", true},
      {"POST /api/songs", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"GET /ws", ws_headers + "\r\n", false},
  };
  struct Page {
    const char* what;
    std::string fields;  // Host and Origin
    const char* source;  // loopback, or this computer by its network address
  };
  const std::vector<Page> pages = {
      {"a foreign Origin", "Host: 127.0.0.1:3001\r\nOrigin: http://evil.example\r\n", "127.0.0.1"},
      {"a look-alike Origin", "Host: localhost:3001\r\nOrigin: http://127.0.0.1.example\r\n", "127.0.0.1"},
      {"a rebound name", "Host: rebind.evil.example:3001\r\n", "127.0.0.1"},
      {"a rebound name and its Origin", "Host: rebind.evil.example:3001\r\nOrigin: http://rebind.evil.example:3001\r\n",
       "127.0.0.1"},
      {"a foreign Origin to this computer's address", "Host: 10.0.0.9:3001\r\nOrigin: http://evil.example\r\n",
       kByOwnAddress},
      {"a rebound name to this computer's address", "Host: rebind.evil.example:3001\r\n", kByOwnAddress},
      {"a look-alike of this computer's address", "Host: 10.0.0.9:3001\r\nOrigin: http://10.0.0.9.example\r\n",
       kByOwnAddress},
  };
  for (const auto& page : pages) {
    for (const auto& door : doors) {
      SCOPED_TRACE(std::string(page.what) + ": " + door.line);
      const Answer a = exchange(door.line + " HTTP/1.1\r\n" + page.fields + door.rest, nullptr, page.source);
      EXPECT_EQ(a.status, 403u);
      EXPECT_EQ(a.body, nusk_ws_server::http::kPageFromElsewhereText);
      if (door.has_body) {
        EXPECT_TRUE(a.closed);  // the body was never read: the connection cannot serve another request
      }
      EXPECT_TRUE(song_stored());
      EXPECT_EQ(files_in_song_folder(), files);
      EXPECT_EQ(upgraded_.load(), 0);
    }
    // Its preflight: refused, without what would let the browser send the request.
    SCOPED_TRACE(page.what);
    const Answer pre = exchange("OPTIONS /api/songs/" + song_.id + " HTTP/1.1\r\n" + page.fields +
                                    "Access-Control-Request-Method: DELETE\r\n\r\n",
                                nullptr, page.source);
    EXPECT_EQ(pre.status, 403u);
    EXPECT_EQ(pre.headers.count(bhttp::field::access_control_allow_origin), 0u);
    EXPECT_EQ(pre.headers.count(bhttp::field::access_control_allow_methods), 0u);
  }

  // With access control on, the page is another device: it needs a token, and its preflight is
  // answered as another device's is.
  access_->set_enabled(true);
  const std::string evil = "Host: 127.0.0.1:3001\r\nOrigin: http://evil.example\r\n";
  EXPECT_EQ(exchange("DELETE /api/songs/" + song_.id + "?delete_files=true HTTP/1.1\r\n" + evil + "\r\n").status,
            401u);
  EXPECT_EQ(exchange("DELETE /api/songs/" + song_.id +
                         "?delete_files=true HTTP/1.1\r\nHost: 10.0.0.9:3001\r\nOrigin: http://evil.example\r\n\r\n",
                     nullptr, kByOwnAddress)
                .status,
            401u);
  EXPECT_EQ(exchange("OPTIONS /api/songs/x HTTP/1.1\r\n" + evil + "Access-Control-Request-Method: DELETE\r\n\r\n")
                .status,
            200u);
  EXPECT_TRUE(song_stored());
  access_->set_enabled(false);

  // This computer's own pages and tools are served: the preflight of a page on a loopback origin,
  // the WebSocket of a tool, and the deletion itself.
  const Answer pre = exchange("OPTIONS /api/songs/" + song_.id +
                              " HTTP/1.1\r\nHost: 127.0.0.1:3001\r\nOrigin: http://localhost:5173\r\n"
                              "Access-Control-Request-Method: DELETE\r\n\r\n");
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.headers[bhttp::field::access_control_allow_origin], "*");
  EXPECT_EQ(exchange("GET /ws HTTP/1.1\r\nHost: localhost:3001\r\n" + ws_headers + "\r\n").status, 101u);
  EXPECT_TRUE(eventually([&] { return upgraded_.load() == 1; }));
  // And by its network address, the program's own page there.
  EXPECT_EQ(exchange("GET /ws HTTP/1.1\r\nHost: 10.0.0.9:3001\r\nOrigin: http://10.0.0.9:3001\r\n" + ws_headers +
                         "\r\n",
                     nullptr, kByOwnAddress)
                .status,
            101u);
  EXPECT_TRUE(eventually([&] { return upgraded_.load() == 2; }));
  EXPECT_EQ(exchange("DELETE /api/songs/" + song_.id +
                     "?delete_files=true HTTP/1.1\r\nHost: localhost:3001\r\nOrigin: nusk://localhost\r\n\r\n")
                .status,
            200u);
  EXPECT_FALSE(song_stored());
}

}  // namespace
