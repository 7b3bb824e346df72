// Uploads over a real loopback connection: a large chunked body streamed through to the file with
// the connection kept for the next request, a connection that breaks inside the part leaving
// neither a file nor a temporary file behind, and an upload that acts only once its body has ended
// as its framing says (cut short, broken or too long after the part: refused, nothing stored).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "server/api/upload_routes.hpp"
#include "server/http/routes.hpp"
#include "server/http/session.hpp"
#include "support/midi_file_bytes.hpp"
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
    options.clock = &clock_;  // the body deadline passes when a test says so
    options.per_address_limit = 4;
    options.pose_peer = [](nusk_ws_server::http::PeerAddress& p) {
      if (p.ip == "127.0.0.2") p.ip = "10.0.0.2";
    };
  }

  // Waits (bounded) until the server's temporary folder is empty or not.
  bool temporary_files(bool wanted) {
    return eventually([&] {
      const fs::path dir = nusk() / ".uploads";
      return (fs::exists(dir) && !fs::is_empty(dir)) == wanted;
    });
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

  // The body was read to its end (closing delimiter, last chunk, trailer) before the answer, so
  // the connection serves the next request.
  EXPECT_TRUE(res.keep_alive());
  const std::string again = kHead + "RIFF" + kTail;
  asio::write(s, asio::buffer("POST /api/audio/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
                              "boundary=b0\r\nContent-Length: " + std::to_string(again.size()) + "\r\n\r\n" + again));
  bhttp::response<bhttp::string_body> next;
  bhttp::read(s, buf, next);
  EXPECT_EQ(next.result_int(), 200);
  EXPECT_EQ(next.body(), R"({"file_path":"backtracks/big.wav","exists":true})");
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
    const std::string named = std::string(body).replace(body.find("big.wav"), 7, name);
    return "POST /api/audio/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0\r\n"
           "Content-Length: " + std::to_string(named.size()) + "\r\n\r\n" + named;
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

// An upload acts only on a whole body: the file is placed, and 200 answered ("exists" included),
// only once the body has ended as its framing says. Bodies that are cut short, break or pass the
// route's limit after a whole first part are refused with 400, store nothing (an existing file
// stays as it was), leave no temporary file and close the connection; bodies that end cleanly are
// stored and keep the connection for the next request. The limit rows run on the regions route,
// whose limit (10 MiB) is the smallest.
TEST_F(UploadWire, AnUploadActsOnlyOnAWholeBody) {
  nusk_test::run_task([&]() -> nusk_ws_server::kit::Task<void> {
    auto cfg = co_await rig_.state->config.write();
    cfg->tempo_source = nusk_core::types::TempoSource{nusk_core::types::TempoSource::Manual{120, 4, 4}};
  }());
  const smf_bytes::Bytes smf = smf_bytes::file(480, {smf_bytes::end_of_track(0)});
  struct Route {
    std::string target, filename, stored, content;
  };
  const std::vector<Route> routes = {
      {"/api/audio/upload", "take.wav", "backtracks/take.wav", std::string("RIFF\x24\x00\x00\x00WAVE", 12)},
      {"/api/midi/upload", "take.mid", "midi/take.mid", std::string(smf.begin(), smf.end())},
      {"/api/uploads/regions", "take.csv", "regions/take.csv", "1,Intro,1.1,5.1,4.0,red\n"},
  };
  const uint64_t limit = nusk_ws_server::http::kRegionsUploadLimit;
  const std::string close = "--\r\n";
  const std::string second_part = "\r\nContent-Disposition: form-data; name=\"f2\"; filename=\"second\"\r\n\r\n";
  auto chunk = [](const std::string& data) {
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size, static_cast<size_t>(n)) + data + "\r\n";
  };
  auto length = [](size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n\r\n"; };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";

  // What the client does once the bytes are sent, the server having the whole first part.
  auto part_arrived = [this] { ASSERT_TRUE(temporary_files(true)); };
  auto late = [&](tcp::socket&) {
    part_arrived();
    ASSERT_TRUE(eventually([&] { return clock_.pending() == 1; }));  // the body's deadline
    clock_.advance(nusk_ws_server::http::kBodyDeadline);
  };
  auto half_closed = [&](tcp::socket& s) {
    part_arrived();
    s.shutdown(tcp::socket::shutdown_send);
  };
  auto broken_chunk = [&](tcp::socket& s) {
    part_arrived();
    asio::write(s, asio::buffer(std::string("ZZ\r\n")));
  };

  struct Row {
    const char* what;
    // The request's headers after the route's own and its body, from the first part (up to
    // and with the delimiter that ends it).
    std::function<std::string(const std::string& part)> wire;
    std::function<void(tcp::socket&)> then;
    bool stored;
    bool regions_only;
  };
  const std::vector<Row> rows = {
      {"cut before the closing delimiter, then waiting",
       [&](const std::string& part) { return length(part.size() + close.size()) + part; }, late, false, false},
      {"cut before the closing delimiter, then half-closed",
       [&](const std::string& part) { return length(part.size() + close.size()) + part; }, half_closed, false,
       false},
      {"a broken chunk after the part", [&](const std::string& part) { return chunked + chunk(part); }, broken_chunk,
       false, false},
      {"a 3 MiB trailer (more than an upload holds)",
       [&](const std::string& part) {
         return chunked + chunk(part + close) + "0\r\nX-Pad: " + std::string(3 * 1024 * 1024, 'x') + "\r\n\r\n";
       },
       nullptr, false, false},
      {"a trailer field of 70 KiB (more than a field holds)",
       [&](const std::string& part) {
         return chunked + chunk(part + close) + "0\r\nX-Pad: " + std::string(70 * 1024, 'x') + "\r\n\r\n";
       },
       nullptr, false, false},
      {"whole by its length, the part cut before its delimiter",
       [&](const std::string& part) {
         const std::string cut = part.substr(0, part.size() - std::string("\r\n--b0").size());
         return length(cut.size()) + cut;
       },
       nullptr, false, false},
      {"a trailer that passes the limit",
       [&](const std::string& part) {
         const std::string epilogue(limit - 100 - part.size() - close.size(), 'e');
         return chunked + chunk(part + close + epilogue) + "0\r\nX-Pad: " + std::string(300, 'x') + "\r\n\r\n";
       },
       nullptr, false, true},
      {"an epilogue over the limit",
       [&](const std::string& part) {
         return chunked + chunk(part + close) + chunk(std::string(limit + 1 - part.size() - close.size(), 'e')) +
                "0\r\n\r\n";
       },
       nullptr, false, true},
      {"a second part over the limit",
       [&](const std::string& part) {
         return chunked + chunk(part) + chunk(second_part + std::string(limit, 's')) + chunk("\r\n--b0" + close) +
                "0\r\n\r\n";
       },
       nullptr, false, true},
      {"a whole body with its length", [&](const std::string& part) { return length(part.size() + close.size()) + part + close; },
       nullptr, true, false},
      {"chunked, ending right after the part's delimiter",
       [&](const std::string& part) { return chunked + chunk(part) + "0\r\n\r\n"; }, nullptr, true, false},
      {"a second part, an epilogue and a trailer within the limit",
       [&](const std::string& part) {
         return chunked + chunk(part) + chunk(second_part + "second\r\n--b0" + close + "an epilogue") +
                "0\r\nX-Check: 1\r\n\r\n";
       },
       nullptr, true, false},
  };

  for (const auto& route : routes) {
    const fs::path target = nusk() / "songs" / "My Song" / route.stored;
    const std::string head = "POST " + route.target + " HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0\r\n";
    const std::string part = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + route.filename +
                             "\"\r\n\r\n" + route.content + "\r\n--b0";
    for (const auto& row : rows) {
      if (row.regions_only && route.target != "/api/uploads/regions") continue;
      // A refused body is refused whether or not the name is taken: never "exists" before the end.
      for (const bool taken : {false, true}) {
        if (row.stored && taken) continue;
        SCOPED_TRACE(route.target + ": " + row.what + (taken ? ", the name taken" : ""));
        fs::remove(target);
        if (taken) {
          fs::create_directories(target.parent_path());
          std::ofstream(target, std::ios::binary) << "old";
        }
        auto s = connect();
        asio::write(s, asio::buffer(head + row.wire(part)));
        if (row.then) row.then(s);
        beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        beast::error_code ec;
        bhttp::read(s, buf, res, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_TRUE(temporary_files(false));
        if (!row.stored) {
          EXPECT_EQ(res.result_int(), 400);
          EXPECT_EQ(res.body(), "Failed to read upload: Error parsing `multipart/form-data` request");
          EXPECT_FALSE(res.keep_alive());
          char c;
          s.read_some(asio::buffer(&c, 1), ec);
          EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
          if (taken) {
            EXPECT_EQ(read(target), "old");
          } else {
            EXPECT_FALSE(fs::exists(target));
          }
          continue;
        }
        EXPECT_EQ(res.result_int(), 200) << res.body();
        EXPECT_EQ(read(target), route.content);
        // The connection serves the next request: the same upload again finds its name taken.
        EXPECT_TRUE(res.keep_alive());
        asio::write(s, asio::buffer(head + length(part.size() + close.size()) + part + close));
        bhttp::response<bhttp::string_body> again;
        bhttp::read(s, buf, again, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(again.result_int(), 200);
        EXPECT_NE(again.body().find("\"exists\":true"), std::string::npos) << again.body();
      }
    }
  }
}

}  // namespace
