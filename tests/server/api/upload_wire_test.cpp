// Uploads over a real loopback connection: a large chunked body streamed through to the file and
// what follows the part left unread, and a connection that breaks inside the part leaving
// neither a file nor a temporary file behind.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "server/api/upload_routes.hpp"
#include "wire_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

class UploadWire : public nusk_test_api_wire::ApiWire {
 protected:
  void bind_routes(nusk_ws_server::http::Router& router) override {
    nusk_ws_server::api::bind_upload_routes(router, rig_.state);
  }
  // Clients from 127.0.0.2 pose as the device 10.0.0.2, which may hold 4 connections and files.
  void configure(nusk_ws_server::http::ServerOptions& options) override {
    options.per_address_limit = 4;
    options.peer_ip = [](std::string ip) { return ip == "127.0.0.2" ? std::string("10.0.0.2") : ip; };
  }

  // Waits (bounded) until the server's temporary folder is empty or not.
  bool temporary_files(bool wanted) {
    for (int i = 0; i < 1000; ++i) {
      const fs::path dir = nusk() / ".uploads";
      const bool some = fs::exists(dir) && !fs::is_empty(dir);
      if (some == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

const std::string kHead =
    "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.wav\"\r\n\r\n";
const std::string kTail = "\r\n--b0--\r\n";

TEST_F(UploadWire, ChunkedBodyStreamsToTheFile) {
  std::string content = "RIFF";
  content.resize(6 * 1024 * 1024 + 17, 'q');
  const std::string body = kHead + content + kTail;
  auto s = connect();
  std::string request =
      "POST /api/audio/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  asio::write(s, asio::buffer(request));
  for (size_t i = 0; i < body.size(); i += 100000) {
    const std::string piece = body.substr(i, 100000);
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    asio::write(s, asio::buffer(size, static_cast<size_t>(n)));
    asio::write(s, asio::buffer(piece + "\r\n"));
  }
  asio::write(s, asio::buffer(std::string("0\r\n\r\n")));
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"file_path":"backtracks/big.wav"})");
  EXPECT_EQ(read(nusk() / "songs" / "My Song" / "backtracks" / "big.wav"), content);

  EXPECT_FALSE(res.keep_alive());  // the rest after the part's delimiter was never read
}

TEST_F(UploadWire, ConnectionBrokenInsideThePartLeavesNothing) {
  std::string content = "RIFF";
  content.resize(3 * 1024 * 1024, 'q');
  const std::string body = kHead + content + kTail;
  {
    auto s = connect();
    std::string request = "POST /api/audio/upload?overwrite=true HTTP/1.1\r\nHost: x\r\n"
                          "Content-Type: multipart/form-data; boundary=b0\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n";
    asio::write(s, asio::buffer(request));
    asio::write(s, asio::buffer(body.substr(0, body.size() / 2)));
    ASSERT_TRUE(temporary_files(true));  // the part is being stored
    s.shutdown(tcp::socket::shutdown_both);
    s.close();
  }
  EXPECT_TRUE(temporary_files(false));
  EXPECT_TRUE(fs::is_empty(nusk() / "songs" / "My Song" / "backtracks"));
}

// An upload holds files besides its connection: they count against its address's places, so a
// device cannot use up the descriptors this computer's clients are kept; the engineer's upload on
// this computer goes through.
TEST_F(UploadWire, AnUploadsFilesCountAgainstItsAddress) {
  nusk_core::LogCapture cap;
  auto request = [](const std::string& body, const char* name) {
    return "POST /api/audio/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body).replace(body.find("big.wav"), 7, name);
  };
  auto answer = [](tcp::socket& s) {
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return res;
  };
  std::string content = "RIFF";
  content.resize(3 * 1024 * 1024, 'q');  // half of it is more than one write to the file
  const std::string body = kHead + content + kTail;

  // A device's upload under way: its connection and two files of its four places.
  auto first = connect("127.0.0.2");
  const std::string whole = request(body, "a.wav");
  asio::write(first, asio::buffer(whole.substr(0, whole.size() / 2)));
  ASSERT_TRUE(temporary_files(true));
  // Its next upload finds one place, not three.
  {
    auto second = connect("127.0.0.2");
    asio::write(second, asio::buffer(request(body, "b.wav")));
    auto res = answer(second);
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_EQ(res.body(), nusk_ws_server::http::kServerBusyText);
  }
  // This computer uploads meanwhile.
  {
    auto local = connect();
    asio::write(local, asio::buffer(request(body, "c.wav")));
    EXPECT_EQ(answer(local).body(), R"({"file_path":"backtracks/c.wav"})");
  }
  asio::write(first, asio::buffer(whole.substr(whole.size() / 2)));
  EXPECT_EQ(answer(first).body(), R"({"file_path":"backtracks/a.wav"})");
  first.close();
  // Once the first is done, the device uploads again.
  bool stored = false;
  for (int i = 0; i < 200 && !stored; ++i) {
    auto again = connect("127.0.0.2");
    asio::write(again, asio::buffer(request(body, "b.wav")));
    stored = answer(again).result_int() == 200;
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stored);
  EXPECT_EQ(read(nusk() / "songs" / "My Song" / "backtracks" / "b.wav"), content);
  bool reported = false;
  for (const auto& e : cap.entries())
    if (e.find("Refusing files for requests over the limits (4 per remote address") != std::string::npos) reported = true;
  EXPECT_TRUE(reported);
}

}  // namespace
