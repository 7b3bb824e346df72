// The server over loopback with a Beast client: keep-alive, HEAD, per-route body limits, the
// WebSocket hand-over after a 101 with the cross-origin headers and a Server field that names no
// library, the upgrade refused with any body, requests whose length cannot be determined, a chunked body's framing against its
// route's limit, a trailer's own limit, and the listener's failures.
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "server_rig.hpp"
#include "server/http/chunk_framing.hpp"
#include "server/http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using namespace nusk_ws_server::http;
using nusk_ws_server::http::HttpReply;

using nusk_test_http::Accepted;
using nusk_test_http::ServerRig;

class HttpServer : public ::testing::Test {
 protected:
  beast::tcp_stream connect() { return nusk_test_http::connect_from(client_ioc_, rig_.port()); }

  bhttp::response<bhttp::string_body> exchange(beast::tcp_stream& s, bhttp::request<bhttp::string_body> req) {
    req.set(bhttp::field::host, "127.0.0.1");
    if (!req.chunked()) req.prepare_payload();
    bhttp::write(s, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    if (req.method() == bhttp::verb::head) parser.skip(true);
    bhttp::read(s, buffer_, parser);
    return parser.release();
  }

  ServerRig rig_;
  asio::io_context client_ioc_;
  beast::flat_buffer buffer_;
};

TEST_F(HttpServer, KeepAliveWithHeadAnd404) {
  auto s = connect();
  auto r1 = exchange(s, {bhttp::verb::get, "/api/nothing", 11});
  EXPECT_EQ(r1.result_int(), 404);
  EXPECT_EQ(r1.body(), "");
  EXPECT_EQ(r1[bhttp::field::content_length], "0");
  EXPECT_EQ(r1[bhttp::field::access_control_allow_origin], "*");
  EXPECT_TRUE(r1.keep_alive());
  EXPECT_EQ(r1.count(bhttp::field::server), 0u);  // no answer names the server's libraries

  auto r2 = exchange(s, {bhttp::verb::head, "/api/state", 11});
  EXPECT_EQ(r2.result_int(), 200);
  EXPECT_EQ(r2[bhttp::field::content_length], "5");
  EXPECT_EQ(r2[bhttp::field::content_type], "application/json");

  auto r3 = exchange(s, {bhttp::verb::get, "/api/state", 11});
  EXPECT_EQ(r3.body(), "hello");

  auto r4 = exchange(s, {bhttp::verb::delete_, "/api/config", 11});
  EXPECT_EQ(r4.result_int(), 405);
  EXPECT_EQ(r4[bhttp::field::allow], "GET,HEAD,POST");
}

// A body over its route's limit is refused with 413 from its announced length, or as soon as a
// chunked body passes the limit; at the limit it is taken.
TEST_F(HttpServer, BodyLimitsPerRoute) {
  struct Case {
    const char* target;
    size_t limit;
  };
  for (const auto& c : {Case{"/api/transport", 16384}, Case{"/api/config", 1048576}, Case{"/api/songs", 2097152}}) {
    for (const bool chunked : {false, true}) {
      for (const size_t size : {c.limit, c.limit + 1}) {
        auto s = connect();
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, c.target, 11};
        req.set(bhttp::field::content_type, "application/json");
        req.body() = std::string(size, 'x');
        if (chunked) req.chunked(true);
        auto r = exchange(s, req);
        const std::string what = std::string(c.target) + (chunked ? " chunked " : " ") + std::to_string(size);
        if (size == c.limit) {
          EXPECT_EQ(r.body(), std::to_string(size)) << what;
        } else {
          EXPECT_EQ(r.result_int(), 413) << what;
          EXPECT_EQ(r.body(), "Failed to buffer the request body: length limit exceeded") << what;
          EXPECT_FALSE(r.keep_alive()) << what;
        }
      }
    }
  }
  // An upload route takes more than any JSON route.
  auto s = connect();
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/midi/upload", 11};
  req.set(bhttp::field::content_type, "multipart/form-data; boundary=b");
  req.body() = std::string(2097153, 'x');
  EXPECT_EQ(exchange(s, req).body(), "2097153");
}

// A chunked body's extensions and trailer count against its route's limit as its bytes do; a
// chunk-size line (the size with its extensions) over 64 bytes is refused, so neither a size padded
// with zeros nor a long extension is held waiting for its end. The body's own bytes keep their
// limit.
TEST_F(HttpServer, ChunkExtensionsAndTrailersCountAgainstTheRouteLimit) {
  // `n` chunks of `size` bytes, each size line carrying `ext`, then the last chunk and `trailer`.
  auto chunked = [](size_t n, size_t size, const std::string& ext, const std::string& trailer) {
    std::string out;
    char line[32];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line, "%zx", size);
      out += line + ext + "\r\n" + std::string(size, 'x') + "\r\n";
    }
    return out + "0\r\n" + trailer + "\r\n";
  };
  const std::string ext = ";note=" + std::string(40, 'e');  // 46 bytes on each size line
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  const std::string bad_chunk = "Failed to buffer the request body: bad chunk";
  struct Case {
    const char* what;
    const char* target;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"extensions within the limit", "/api/transport", chunked(8, 1000, ext, ""), 200, "8000"},
      {"extensions past the limit", "/api/transport", chunked(16, 1000, ext, ""), 413, too_large},
      {"a body at the limit in small chunks", "/api/transport", chunked(64, 256, "", ""), 200, "16384"},
      {"a trailer within the limit", "/api/transport", chunked(1, 100, "", "X-Note: small\r\n"), 200, "100"},
      {"a trailer past the limit", "/api/transport",
       chunked(16, 1000, "", "X-Pad: " + std::string(500, 'p') + "\r\n"), 413, too_large},
      {"a size padded with zeros", "/api/transport", std::string(70, '0') + "1\r\nx\r\n0\r\n\r\n", 400, bad_chunk},
      {"a long extension", "/api/transport", "1;" + std::string(70, 'e') + "\r\nx\r\n0\r\n\r\n", 400, bad_chunk},
      {"a size padded with zeros on an upload", "/api/midi/upload",
       std::string(70, '0') + "1\r\nx\r\n0\r\n\r\n", 400, "failed"},
  };
  for (const auto& c : cases) {
    auto s = connect();
    const std::string type = std::string(c.target).ends_with("upload") ? "multipart/form-data; boundary=b"
                                                                        : "application/json";
    asio::write(s, asio::buffer("POST " + std::string(c.target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                                type + "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body));
    bhttp::response<bhttp::string_body> r;
    beast::flat_buffer buf;
    beast::error_code ec;
    bhttp::read(s, buf, r, ec);
    ASSERT_FALSE(ec) << c.what << ": " << ec.message();
    EXPECT_EQ(r.result_int(), c.status) << c.what;
    EXPECT_EQ(r.body(), c.answer) << c.what;
    if (c.status != 200) {
      EXPECT_FALSE(r.keep_alive()) << c.what;
    }
  }
}

// A chunked body's trailer may hold 16 KiB, counted as a request header's bytes are (its field
// lines and the empty line that ends it, line ends included), on a JSON route and an upload alike.
// One byte more is refused with 400 and the connection closed as soon as it has arrived, before
// the trailer has ended (so before anything could have parsed it); so are 16 KiB in more than 100
// fields (http_fields_test.cpp).
TEST_F(HttpServer, ATrailerMayHold16KiBLikeAHead) {
  // A trailer of `bytes` bytes in all: one field, then the empty line; with `ended` false the
  // empty line never comes (the field takes its bytes).
  auto trailer = [](size_t bytes, bool ended = true) {
    const std::string name = "X-Pad: ";
    const size_t end = ended ? 4 : 2;
    std::string t = name + std::string(bytes - name.size() - end, 'p') + "\r\n";
    return ended ? t + "\r\n" : t;
  };
  ASSERT_EQ(trailer(kTrailerLimit).size(), kTrailerLimit);
  ASSERT_EQ(trailer(kTrailerLimit + 1, false).size(), kTrailerLimit + 1);
  ASSERT_EQ(nusk_test_http::trailer_of_tiny_fields(kTrailerLimit).size(), kTrailerLimit);
  const std::string header_limit = "Failed to buffer the request body: header limit exceeded";
  struct Case {
    const char* what;
    const char* target;
    std::string tail;  // after the last chunk's size line
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"an empty trailer", "/api/config", "\r\n", 200, "100"},
      {"16 KiB", "/api/config", trailer(kTrailerLimit), 200, "100"},
      // Refused now for its thousands of fields (more than 100) rather than served for its bytes.
      {"16 KiB in tiny fields: refused for their count", "/api/config",
       nusk_test_http::trailer_of_tiny_fields(kTrailerLimit), 400, header_limit},
      {"one byte over", "/api/config", trailer(kTrailerLimit + 1), 400, header_limit},
      {"one byte over, never ended", "/api/config", trailer(kTrailerLimit + 1, false), 400, header_limit},
      {"70 KiB in one field", "/api/config", trailer(70 * 1024), 400, header_limit},
      {"16 KiB on an upload", "/api/midi/upload", trailer(kTrailerLimit), 200, "100"},
      {"one byte over on an upload", "/api/midi/upload", trailer(kTrailerLimit + 1, false), 400, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = connect();
    const std::string type = std::string(c.target).ends_with("upload") ? "multipart/form-data; boundary=b"
                                                                        : "application/json";
    asio::write(s, asio::buffer("POST " + std::string(c.target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                                type + "\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'x') +
                                "\r\n0\r\n" + c.tail));
    const auto a = nusk_test_http::read_answer(s);
    ASSERT_FALSE(a.ec) << a.ec.message();
    EXPECT_EQ(a.res.result_int(), c.status);
    EXPECT_EQ(a.res.body(), c.answer);
    if (c.status != 200) {
      EXPECT_FALSE(a.res.keep_alive());
      const auto rest = nusk_test_http::read_rest(s);
      EXPECT_TRUE(rest == asio::error::eof || rest == asio::error::connection_reset) << rest.message();
    }
  }
}

TEST_F(HttpServer, WebSocketHandOverAfter101) {
  auto accepted = rig_.accepted();
  auto s = connect();
  websocket::stream<beast::tcp_stream> ws(std::move(s));
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(bhttp::field::sec_websocket_protocol, "chat");
  }));
  websocket::response_type res;
  ws.handshake(res, "127.0.0.1", "/ws?scope=musician&bus=singer-iem");
  EXPECT_EQ(res.result_int(), 101);
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
  EXPECT_EQ(res[bhttp::field::access_control_expose_headers], "*");
  EXPECT_EQ(res.count(bhttp::field::sec_websocket_protocol), 0u);
  // A fixed name in place of the one the WebSocket library would give itself and its version.
  EXPECT_EQ(res.count(bhttp::field::server), 1u);
  EXPECT_EQ(res[bhttp::field::server], "NUSK");

  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto a = accepted.get();
  EXPECT_TRUE(a.is_localhost);
  EXPECT_EQ(a.params, (WsConnectParams{std::nullopt, "singer-iem", "musician"}));

  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "ping");

  // A message over 1 MiB closes the connection with 1009.
  ws.write(asio::buffer(std::string(kWsMessageLimit + 1, 'x')));
  beast::flat_buffer rest;
  boost::system::error_code ec;
  ws.read(rest, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
}

// The WebSocket upgrade takes no body: once the handshake passes, a length above 0 is answered 413
// and a chunked body 400 from the head, before any of it is read or asked for (no 100 Continue),
// with a token, a refused one or none, and the connection is closed, never switched. A failing
// handshake is still answered first; `Content-Length: 0` is upgraded.
TEST(HttpWsBody, AnUpgradeWithABodyIsNeverSwitched) {
  nusk_ws_server::auth::AuthConfig signer(nusk_test_http::test_secret());
  const std::string valid = signer.create_token("c", nusk_ws_server::auth::ClientScope::Stage, std::nullopt, 1);
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  const std::string no_body = "Failed to buffer the request body: unexpected body";
  const std::string handshake = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  struct Case {
    const char* what;
    std::string fields;
    std::string body;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"a length", v13 + "Content-Length: 16\r\n", "0123456789abcdef", 413, too_large},
      {"a length whose body is not sent", v13 + "Content-Length: 16000\r\n", "", 413, too_large},
      {"a length, waiting for 100 Continue", v13 + "Expect: 100-continue\r\nContent-Length: 16\r\n", "", 413,
       too_large},
      {"chunked", v13 + "Transfer-Encoding: chunked\r\n", "10\r\n0123456789abcdef\r\n0\r\n\r\n", 400, no_body},
      {"chunked and empty", v13 + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 400, no_body},
      {"chunked, the body not sent", v13 + "Transfer-Encoding: chunked\r\n", "", 400, no_body},
      {"a failing handshake with a length", "Sec-WebSocket-Version: 8\r\nContent-Length: 16\r\n",
       "0123456789abcdef", 400, "`Sec-WebSocket-Version` header did not include '13'"},
  };
  const std::pair<const char*, std::string> tokens[] = {
      {"no token", "/ws?scope=stage"}, {"a valid token", "/ws?token=" + valid}, {"a refused token", "/ws?token=x.y"}};
  for (const auto& [who, target] : tokens) {
    ServerRig rig(nusk_test_http::RigOptions{true});  // access control on
    auto accepted = rig.accepted();
    asio::io_context ioc;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(who) + ", " + c.what);
      auto s = nusk_test_http::connect_from(ioc, rig.port(), "127.0.0.2");  // another device
      asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 10.0.0.1\r\n" + handshake + c.fields +
                                  "\r\n" + c.body));
      const auto a = nusk_test_http::read_answer(s);
      ASSERT_FALSE(a.ec) << a.ec.message();
      EXPECT_EQ(a.res.result_int(), c.status);
      EXPECT_EQ(a.res.body(), c.text);
      EXPECT_FALSE(a.res.keep_alive());
      EXPECT_EQ(nusk_test_http::read_rest(s), asio::error::eof);  // closed, nothing more sent
    }
    EXPECT_EQ(accepted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // No body at all is taken.
    auto s = nusk_test_http::connect_from(ioc, rig.port(), "127.0.0.2");
    asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 10.0.0.1\r\n" + handshake + v13 +
                                "Content-Length: 0\r\n\r\n"));
    bhttp::response<bhttp::empty_body> r;
    beast::flat_buffer buf;
    bhttp::read(s, buf, r);
    EXPECT_EQ(r.result_int(), 101) << who;
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(10)), std::future_status::ready) << who;
  }
}

TEST_F(HttpServer, RefusedHandshakeStaysHttp) {
  auto s = connect();
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/ws", 11};
  req.set(bhttp::field::connection, "upgrade");
  req.set(bhttp::field::upgrade, "websocket");
  req.set(bhttp::field::sec_websocket_version, "8");
  req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  auto r = exchange(s, req);
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_EQ(r.body(), "`Sec-WebSocket-Version` header did not include '13'");
  EXPECT_EQ(exchange(s, {bhttp::verb::get, "/api/state", 11}).body(), "hello");
}

TEST_F(HttpServer, ContinueBeforeTheBodyAndBadRequestForNonHttp) {
  {
    auto s = connect();
    const std::string body = R"({"name":"x"})";
    const std::string head = "POST /api/songs HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                             "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    asio::write(s, asio::buffer(head));
    bhttp::response<bhttp::empty_body> cont;
    bhttp::read(s, buffer_, cont);
    EXPECT_EQ(cont.result_int(), 100);
    asio::write(s, asio::buffer(body));
    bhttp::response<bhttp::string_body> r;
    bhttp::read(s, buffer_, r);
    EXPECT_EQ(r.body(), std::to_string(body.size()));
  }
  {
    auto s = connect();
    asio::write(s, asio::buffer(std::string("NOT HTTP AT ALL\r\n\r\n")));
    bhttp::response<bhttp::string_body> r;
    bhttp::read(s, buffer_, r);
    EXPECT_EQ(r.result_int(), 400);
    EXPECT_FALSE(r.keep_alive());
  }
}

// A request whose body length cannot be told from its header is answered 400 and its connection
// closed, before anything is routed: what follows it on the connection (here a second, complete
// request, which for a Transfer-Encoding the parser would take as no body is the very body) is
// never read as a request. From this computer with access control off, and from another device
// with access control on, whose refusal answered from the header would otherwise keep the
// connection for what follows.
TEST(HttpFraming, RequestsOfUnknownOrAmbiguousLengthAreRefusedAndEndTheirConnection) {
  const std::string second =
      "POST /api/transport HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  const std::string n = std::to_string(second.size());
  struct Case {
    std::string name;
    std::string fields;
    const char* version = "1.1";
  };
  const Case cases[] = {
      {"TE gzip", "Transfer-Encoding: gzip\r\n"},
      {"TE xchunked", "Transfer-Encoding: xchunked\r\n"},
      {"TE chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n"},
      {"TE chunked, chunked", "Transfer-Encoding: chunked, chunked\r\n"},
      {"TE gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"TE identity, chunked", "Transfer-Encoding: identity, chunked\r\n"},
      {"TE gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"TE chunked twice in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"TE empty", "Transfer-Encoding:\r\n"},
      {"TE gzip and CL", "Transfer-Encoding: gzip\r\nContent-Length: " + n + "\r\n"},
      {"TE chunked and CL", "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n"},
      {"CL and TE chunked", "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n"},
      {"TE chunked in HTTP/1.0", "Transfer-Encoding: chunked\r\n", "1.0"},
      {"CL twice, equal", "Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n"},
      {"CL twice, different", "Content-Length: " + n + "\r\nContent-Length: 0\r\n"},
      {"CL list of equal values", "Content-Length: " + n + "," + n + "\r\n"},
      {"CL list 1,1", "Content-Length: 1,1\r\n"},
      {"CL with a plus sign", "Content-Length: +" + n + "\r\n"},
      {"CL with a minus sign", "Content-Length: -" + n + "\r\n"},
      {"CL in hexadecimal", "Content-Length: 0x10\r\n"},
      {"CL empty", "Content-Length:\r\n"},
      {"CL two numbers", "Content-Length: 1 1\r\n"},
  };
  struct From {
    const char* name;
    bool access_control;
    const char* source;
  };
  for (const From from : {From{"this computer", false, "127.0.0.1"}, From{"another device", true, "127.0.0.2"}}) {
    ServerRig rig(nusk_test_http::RigOptions{from.access_control});
    asio::io_context ioc;
    for (const auto& c : cases) {
      const std::string what = c.name + " from " + from.name;
      auto s = nusk_test_http::connect_from(ioc, rig.port(), from.source);
      asio::write(s, asio::buffer("POST /api/transport HTTP/" + std::string(c.version) +
                                  "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + c.fields + "\r\n" +
                                  second));
      beast::flat_buffer buf;
      bhttp::response<bhttp::string_body> r;
      beast::error_code ec;
      bhttp::read(s, buf, r, ec);
      ASSERT_FALSE(ec) << what << ": " << ec.message();
      EXPECT_EQ(r.result_int(), 400) << what;
      EXPECT_EQ(r.body(), kUnframedText) << what;
      EXPECT_FALSE(r.keep_alive()) << what;
      EXPECT_EQ(r[bhttp::field::access_control_allow_origin], "*") << what;
      // Nothing more: the stream ends without a second answer.
      EXPECT_EQ(buf.size(), 0u) << what;
      char byte;
      s.read_some(asio::buffer(&byte, 1), ec);
      EXPECT_EQ(ec, asio::error::eof) << what;
    }
    // The same request with one plain length is served, and so is what follows it.
    auto s = nusk_test_http::connect_from(ioc, rig.port(), from.source);
    const std::string bearer =
        from.access_control
            ? "Authorization: Bearer " + nusk_ws_server::auth::AuthConfig(nusk_test_http::test_secret())
                                             .create_token_at("c", nusk_ws_server::auth::ClientScope::Engineer,
                                                              std::nullopt, 1, *nusk_ws_server::auth::unix_now_secs()) +
                  "\r\n"
            : "";
    const std::string twice = "POST /api/transport HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer +
                              "Content-Type: application/json\r\nContent-Length:  3 \r\n\r\n{ }";
    // The chunked coding alone, in any letter case.
    const std::string chunked = "POST /api/transport HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer +
                                "Content-Type: application/json\r\nTransfer-Encoding:  Chunked \r\n\r\n"
                                "3\r\n{ }\r\n0\r\n\r\n";
    asio::write(s, asio::buffer(twice + chunked + twice));
    beast::flat_buffer buf;
    for (int i = 0; i < 3; ++i) {
      bhttp::response<bhttp::string_body> r;
      bhttp::read(s, buf, r);
      EXPECT_EQ(r.result_int(), 200) << from.name << " " << i;
      EXPECT_EQ(r.body(), "3") << from.name << " " << i;
    }
  }
}

TEST(HttpServerTask, BindFailureIsLoggedAndReadyStillFires) {
  asio::io_context ioc;
  auto router = std::make_shared<Router>();
  Server first(ioc.get_executor(), router, nullptr);
  ASSERT_TRUE(first.listen("127.0.0.1", 0).ok());
  Server second(ioc.get_executor(), router, nullptr);

  nusk_core::LogCapture capture;
  int ready = 0;
  start_server_task(second, "127.0.0.1", first.port(), [&] { ++ready; });
  EXPECT_EQ(ready, 1);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0], "ERROR nusk_kivo_lib: Failed to bind WebSocket server: Address already in use");

  Server third(ioc.get_executor(), router, nullptr);
  capture.clear();
  start_server_task(third, "127.0.0.1", 0, [&] { ++ready; });
  EXPECT_EQ(ready, 2);
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0], " INFO nusk_kivo_lib: WebSocket server listening on 127.0.0.1:" +
                                      std::to_string(third.port()));
}

}  // namespace
