// Heads and trailers by their fields: a request head or a chunked body's trailer of more than 100
// fields, from anyone, is refused as one over its byte limit is (400, the connection closed),
// counted from the raw bytes before the parser sees them, so before the memory budget is charged
// for them and before anything runs; and a trailer within the limits is charged as a head is and
// given back.
#include <chrono>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "server/http/chunk_framing.hpp"
#include "server/http/field_count.hpp"
#include "server_rig.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using nusk_test::eventually;
using nusk_test_http::connect_from;
using nusk_test_http::read_answer;
using nusk_test_http::read_rest;
using nusk_test_http::RigOptions;
using nusk_test_http::ServerRig;
using nusk_ws_server::http::HeadFieldCount;
using nusk_ws_server::http::kFieldLimit;

constexpr const char* kRemote = "127.0.0.2";  // poses as 10.0.0.2

// `n` field lines of a few bytes each ("f12: v\r\n").
std::string fields(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "f" + std::to_string(i) + ": v\r\n";
  return out;
}

// Field lines of six bytes ("a0:b\r\n") filling `bytes`.
std::string tiny_fields(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() + 6 <= bytes; ++i) out += "a" + std::to_string(i % 10) + ":b\r\n";
  return out;
}

TEST(HttpFields, AHeadsFieldsAreCountedFromItsBytesHoweverTheyArrive) {
  const std::string start = "POST /api/songs HTTP/1.1\r\n";
  auto lines = [](size_t n, const std::string& line) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += line;
    return out;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool refused;
    uint64_t counted;  // when not refused
  };
  const Case cases[] = {
      {"100 fields, then what follows the head", start + fields(100) + "\r\n" + fields(500), false, 100},
      {"101 fields", start + fields(101) + "\r\n", true, 0},
      {"the 101st field not ended yet", start + fields(100) + "f: v", false, 100},
      {"no fields", start + "\r\n", false, 0},
      {"100 lines ended by a line feed alone", start + lines(100, "a:b\n") + "\n", false, 100},
      {"101 lines ended by a line feed alone", start + lines(101, "a:b\n") + "\n", true, 0},
      {"101 lines, folded continuations among them", start + "a: b\r\n" + lines(100, " c\r\n") + "\r\n", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const size_t piece : {size_t{1}, size_t{7}, c.bytes.size()}) {
      HeadFieldCount count;
      bool refused = false;
      for (size_t at = 0; at < c.bytes.size() && !refused; at += piece)
        refused = count.arrived(std::string_view(c.bytes).substr(at, piece)) == bhttp::error::header_limit;
      EXPECT_EQ(refused, c.refused) << "in pieces of " << piece;
      if (!c.refused) {
        EXPECT_EQ(count.fields(), c.counted) << "in pieces of " << piece;
      }
    }
  }
}

// Over real sockets, from another device and from this computer alike: 100 fields are served, 101
// are refused with 400 before anything runs (an upgrade is never switched, an announced body never
// read) and the connection closed; a trailer is refused the same way, on a JSON route and an upload.
// The count starts again with each request on a connection.
TEST(HttpFields, AHeadOrATrailerOfMoreThan100FieldsIsRefusedLikeOneOverItsBytes) {
  ServerRig rig;
  asio::io_context ioc;
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";  // 4 fields
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  const std::string trailer_refused = "Failed to buffer the request body: header limit exceeded";
  struct Case {
    const char* what;
    std::string request;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"a head of 100 fields", "GET /api/state HTTP/1.1\r\n" + host + fields(99) + "\r\n", 200, "hello"},
      {"a head of 101 fields", "GET /api/state HTTP/1.1\r\n" + host + fields(100) + "\r\n", 400, ""},
      {"a head of thousands of tiny fields within 16 KiB",
       "GET /api/state HTTP/1.1\r\n" + host + tiny_fields(16000) + "\r\n", 400, ""},
      {"an upgrade of 101 fields", "GET /ws HTTP/1.1\r\n" + host + upgrade + fields(96) + "\r\n", 400, ""},
      {"a body announced after 101 fields",
       "POST /api/songs HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 100000\r\n" +
           fields(98) + "\r\n",
       400, ""},
      {"a trailer of 100 fields",
       "POST /api/config HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" + chunked + fields(100) + "\r\n",
       200, "2"},
      {"a trailer of 101 fields",
       "POST /api/config HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" + chunked + fields(101) + "\r\n",
       400, trailer_refused},
      {"a trailer of 101 fields, never ended",
       "POST /api/config HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" + chunked + fields(101), 400,
       trailer_refused},
      {"a trailer of 101 fields on an upload",
       "POST /api/midi/upload HTTP/1.1\r\n" + host + "Content-Type: multipart/form-data; boundary=b\r\n" + chunked +
           fields(101) + "\r\n",
       400, "failed"},
  };
  for (const char* source : {kRemote, "127.0.0.1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " from " + source);
      auto s = connect_from(ioc, rig.port(), source);
      s.expires_after(std::chrono::seconds(5));  // every answer comes at once: a wait is a failure
      asio::write(s, asio::buffer(c.request));
      const auto a = read_answer(s);
      ASSERT_FALSE(a.ec) << a.ec.message();
      EXPECT_EQ(a.res.result_int(), c.status);
      EXPECT_EQ(a.res.body(), c.body);
      if (c.status != 200) {
        EXPECT_FALSE(a.res.keep_alive());
        const auto rest = read_rest(s);
        EXPECT_TRUE(rest == asio::error::eof || rest == asio::error::connection_reset) << rest.message();
      }
    }
    // Two heads of 100 fields sent at once on one connection: each is counted on its own.
    auto s = connect_from(ioc, rig.port(), source);
    const std::string full = "GET /api/state HTTP/1.1\r\n" + host + fields(99) + "\r\n";
    asio::write(s, asio::buffer(full + full));
    beast::flat_buffer buf;  // one for both answers, which may come in one read
    for (int i = 0; i < 2; ++i) {
      bhttp::response<bhttp::string_body> res;
      beast::error_code ec;
      bhttp::read(s, buf, res, ec);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(res.body(), "hello") << i;
    }
  }
  EXPECT_TRUE(eventually([&] { return rig.memory_held() == 0; })) << rig.memory_held();
}

// A head of thousands of tiny fields would hold far more than its bytes once parsed (a node of the
// parser's and an entry of the request's each): it used to be charged for them, and refused with
// 503 where they did not fit the budget. It is now refused for its count before any of it is
// parsed or charged (400, never 503), from this computer as from another device; a head of the
// same size in one field still fits.
TEST(HttpFields, AHeadOfThousandsOfTinyFieldsIsNowRefusedForItsCountBeforeItIsCharged) {
  RigOptions o;
  o.memory_budget = 160 * 1024;
  ServerRig rig(o);
  asio::io_context ioc;
  const std::string start = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string tiny = tiny_fields(8000);
  const std::string one_field = "X-Pad: " + std::string(tiny.size() - 9, 'a') + "\r\n";
  ASSERT_EQ(one_field.size(), tiny.size());

  for (const char* source : {kRemote, "127.0.0.1"}) {
    auto many = connect_from(ioc, rig.port(), source);
    asio::write(many, asio::buffer(start + tiny + "\r\n"));
    auto refused = read_answer(many);
    ASSERT_FALSE(refused.ec) << refused.ec.message();
    EXPECT_EQ(refused.res.result_int(), 400) << source;
    EXPECT_FALSE(refused.res.keep_alive());
  }
  auto one = connect_from(ioc, rig.port(), kRemote);
  asio::write(one, asio::buffer(start + one_field + "\r\n"));
  EXPECT_EQ(read_answer(one).res.body(), "hello");
}

// A chunked body's trailer is charged as a head is once parsed, for its fields as well as its
// bytes, and given back when the request ends. A trailer of 16 KiB in thousands of tiny fields
// used to be charged (503 beside the body's charge, served from this computer); it is now refused
// for its count before it is charged, from anyone. One of the same size in one field fits, and
// what it held is given back once answered.
TEST(HttpFields, ATrailerOfThousandsOfTinyFieldsIsNowRefusedForItsCountAndOneFieldIsChargedAndGivenBack) {
  const std::string tiny = nusk_test_http::trailer_of_tiny_fields(nusk_ws_server::http::kTrailerLimit);
  const std::string one_field = "X-Pad: " + std::string(tiny.size() - 11, 'a') + "\r\n\r\n";
  ASSERT_EQ(tiny.size(), nusk_ws_server::http::kTrailerLimit);
  ASSERT_EQ(one_field.size(), tiny.size());
  struct Route {
    const char* head;
    uint64_t budget;  // what the body is charged, and room for a trailer of one field, not for many
    std::string refused;
  };
  const Route routes[] = {
      // A chunked JSON body is charged its route's limit, 2 MiB.
      {"POST /api/songs HTTP/1.1\r\nContent-Type: application/json\r\n", 2 * 1024 * 1024 + 128 * 1024,
       "Failed to buffer the request body: header limit exceeded"},
      // An upload is charged the two pieces of 256 KiB it is read in.
      {"POST /api/midi/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n", 640 * 1024, "failed"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.head);
    RigOptions o;
    o.memory_budget = route.budget;
    ServerRig rig(o);
    asio::io_context ioc;
    auto post = [&](beast::tcp_stream& s, const std::string& trailer) {
      asio::write(s, asio::buffer(std::string(route.head) +
                                  "Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + trailer));
      return read_answer(s);
    };

    for (const char* source : {kRemote, "127.0.0.1"}) {
      auto many = connect_from(ioc, rig.port(), source);
      auto refused = post(many, tiny);
      ASSERT_FALSE(refused.ec) << refused.ec.message();
      EXPECT_EQ(refused.res.result_int(), 400) << source;
      EXPECT_EQ(refused.res.body(), route.refused) << source;
      EXPECT_FALSE(refused.res.keep_alive());
    }
    EXPECT_TRUE(eventually([&] { return rig.memory_held() == 0; })) << rig.memory_held();

    auto one = connect_from(ioc, rig.port(), kRemote);
    for (int i = 0; i < 3; ++i) {  // on one connection: each request gives back what it held
      auto a = post(one, one_field);
      ASSERT_FALSE(a.ec) << a.ec.message();
      EXPECT_EQ(a.res.body(), "2");
      EXPECT_TRUE(eventually([&] { return rig.memory_held() < 4096; })) << rig.memory_held();
    }
  }
}

}  // namespace
