// Uploads over a real loopback connection: a large chunked body streamed through to the file and
// what follows the part left unread, and a connection that breaks inside the part leaving
// neither a file nor a temporary file behind.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "library/temp_home.hpp"
#include "server/state_test_support.hpp"
#include "ws_server/api/upload_routes.hpp"
#include "ws_server/http/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Runs the upload routes on a real server whose io_context has a thread of its own, while the test
// thread talks to it through blocking sockets. The temporary home comes first in set-up and goes
// last in tear-down, after the server thread has ended.
class UploadWire : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    rig_ = nusk_test::make_state();
    auto router = std::make_shared<nusk_ws_server::http::Router>();
    nusk_ws_server::api::bind_upload_routes(*router, rig_.state);
    server_ = std::make_unique<nusk_ws_server::http::Server>(ioc_.get_executor(), router, nullptr);
    // Port 0 lets the system pick a free port, which connect() reads back from the server.
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).ok());
    server_->start();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    server_->stop();
    // The guard and the context must both let go before the join, or run() could keep the thread
    // waiting. The join must happen here too: destroying a joinable std::thread ends the program.
    work_.reset();
    ioc_.stop();
    thread_.join();
    TempHome::TearDown();
  }

  tcp::socket connect() {
    tcp::socket s(client_);
    s.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    return s;
  }

  // Waits (bounded) until the server's temporary folder is empty or not.
  bool temporary_files(bool wanted) {
    // 1000 tries 10 ms apart give the server at least about 10 s before this reports failure.
    for (int i = 0; i < 1000; ++i) {
      const fs::path dir = nusk() / ".uploads";
      const bool some = fs::exists(dir) && !fs::is_empty(dir);
      if (some == wanted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  nusk_test::StateRig rig_;
  asio::io_context ioc_;
  // Keeps run() from returning while no handler is pending. Declared after ioc_, since it is built
  // from it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::unique_ptr<nusk_ws_server::http::Server> server_;
  std::thread thread_;
  // Never run: the client sockets use only blocking calls, which need no event loop.
  asio::io_context client_;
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
  // The pieces ignore the multipart layout: the first holds the part's headers and the start of
  // its content. A full piece is announced in hex, 100000 as 186a0, and the last one is shorter.
  for (size_t i = 0; i < body.size(); i += 100000) {
    const std::string piece = body.substr(i, 100000);
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    asio::write(s, asio::buffer(size, static_cast<size_t>(n)));
    asio::write(s, asio::buffer(piece + "\r\n"));
  }
  // The zero-length chunk ends the chunked body.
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
    // Half of the body ends well inside the content, while Content-Length has promised all of it.
    asio::write(s, asio::buffer(body.substr(0, body.size() / 2)));
    // Without this wait the connection could break before anything was stored, and the checks
    // below would pass without testing the clean-up.
    ASSERT_TRUE(temporary_files(true));  // the part is being stored
    s.shutdown(tcp::socket::shutdown_both);
    s.close();
  }
  // Polled because the server notices the break on its own thread, some time after the close.
  EXPECT_TRUE(temporary_files(false));
  // Stricter than looking for the file: a broken upload may not even create the songs folder.
  EXPECT_FALSE(fs::exists(nusk() / "songs"));
}

}  // namespace
