#pragma once
// One HTTP server on an ephemeral loopback port, run by threads of its own, for the tests of the
// server over real sockets. Routes: GET /api/state answers "hello", POST /api/songs the size of
// its body (as do POST /api/config and POST /api/transport), POST /api/midi/upload reads its body as a stream and answers its size ("failed" with
// 400 when the body cannot be read). With `reply` set, GET /api/state and POST /api/songs answer
// that text instead. Clients that connect from 127.0.0.N (N from 2 to 9) pose as
// the device 10.0.0.N on the network; with `own_address` set, the one that poses as that address
// is a client on this computer that reached it by that address (its connection's both ends).
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http_support.hpp"
#include "server/http/body_stream.hpp"
#include "server/http/server.hpp"

namespace nusk_test_http {

struct RigOptions {
  bool access_control = false;  // the access check on, tokens made with test_secret()
  nusk_ws_server::kit::Clock* clock = nullptr;
  int threads = 1;
  uint64_t memory_budget = nusk_ws_server::http::kRequestMemoryBudget;
  std::string reply;
  std::string own_address;  // "10.0.0.N": this computer's network address
};

struct Accepted {
  nusk_ws_server::http::WsConnectParams params;
  bool is_localhost = false;
};

// "127.0.0.N" for N in 2..9 becomes "10.0.0.N"; any other address stays.
inline std::string posing_peer(std::string ip) {
  if (ip.size() == 9 && ip.rfind("127.0.0.", 0) == 0 && ip[8] >= '2' && ip[8] <= '9') return "10.0.0." + ip.substr(8);
  return ip;
}

// The peer as posing_peer makes it; one posing as `own_address` came to that address.
inline std::function<void(nusk_ws_server::http::PeerAddress&)> posing(std::string own_address) {
  return [own = std::move(own_address)](nusk_ws_server::http::PeerAddress& p) {
    p.ip = posing_peer(std::move(p.ip));
    if (!own.empty() && p.ip == own) p.local_ip = own;
  };
}

class ServerRig {
 public:
  explicit ServerRig(RigOptions o = {}) {
    namespace asio = boost::asio;
    using namespace nusk_ws_server::http;
    using nusk_ws_server::http::HttpReply;
    auto router = std::make_shared<Router>(o.access_control ? std::make_shared<FakeAccess>(true) : nullptr);
    router->bind(RouteId::GetState, [reply = o.reply](RequestContext&) -> asio::awaitable<HttpReply> {
      co_return HttpReply{200, nusk_ws_server::http::kJsonContentType, reply.empty() ? "hello" : reply};
    });
    auto size_reply = [](RequestContext& ctx) -> asio::awaitable<HttpReply> {
      co_return HttpReply{200, nusk_ws_server::http::kTextContentType, std::to_string(ctx.request.body.size())};
    };
    if (o.reply.empty()) {
      router->bind(RouteId::CreateSong, size_reply);
    } else {
      router->bind(RouteId::CreateSong, [reply = o.reply](RequestContext&) -> asio::awaitable<HttpReply> {
        co_return HttpReply{200, nusk_ws_server::http::kJsonContentType, reply};
      });
    }
    router->bind(RouteId::PostConfig, size_reply);
    router->bind(RouteId::Transport, size_reply);
    // An upload's body arrives as a stream that the handler reads itself.
    router->bind(RouteId::UploadMidi, [this](RequestContext& ctx) -> asio::awaitable<HttpReply> {
      auto body = body_stream_of(ctx.request);
      std::vector<char> buf(4096);
      uint64_t total = 0;
      for (;;) {
        auto r = co_await body->read_some(buf);
        if (r.failed()) co_return HttpReply{400, nusk_ws_server::http::kTextContentType, "failed"};
        if (r.end) break;
        total += r.size;
        upload_bytes_ += r.size;
      }
      co_return HttpReply{200, nusk_ws_server::http::kTextContentType, std::to_string(total)};
    });
    ServerOptions options;
    options.clock = o.clock;
    options.pose_peer = posing(o.own_address);
    options.request_memory_budget = o.memory_budget;
    server_ = std::make_unique<Server>(
        ioc_.get_executor(), router,
        [this](WsStream&& ws, WsConnectParams p, bool local, ConnectionHold, std::shared_ptr<PeerLimits>) {
          accepted_.set_value(Accepted{std::move(p), local});
          auto ex = ws.get_executor();
          asio::co_spawn(ex, echo(std::move(ws)), asio::detached);
        },
        std::move(options));
    auto opened = server_->listen("127.0.0.1", 0);
    EXPECT_TRUE(opened.ok());
    server_->start();
    for (int i = 0; i < o.threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ServerRig() {
    server_->stop();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  uint16_t port() const { return server_->port(); }
  uint64_t memory_held() const { return server_->request_memory_held(); }
  std::future<Accepted> accepted() { return accepted_.get_future(); }
  // Body bytes the upload handler has read so far.
  uint64_t upload_bytes() const { return upload_bytes_; }

 private:
  using WsStream = nusk_ws_server::http::WsStream;
  // Sends every message back until the client goes.
  static boost::asio::awaitable<void> echo(WsStream ws) {
    namespace asio = boost::asio;
    for (;;) {
      boost::beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ws.text(ws.got_text());
      auto [wec, wn] = co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::unique_ptr<nusk_ws_server::http::Server> server_;
  std::promise<Accepted> accepted_;
  std::atomic<uint64_t> upload_bytes_{0};
  std::vector<std::thread> threads_;
};

// A client connection from `source` (a loopback address) to the rig.
inline boost::beast::tcp_stream connect_from(boost::asio::io_context& ioc, uint16_t port,
                                             const char* source = "127.0.0.1") {
  namespace asio = boost::asio;
  boost::beast::tcp_stream s(ioc);
  s.socket().open(asio::ip::tcp::v4());
  s.socket().bind({asio::ip::make_address(source), 0});
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.expires_after(std::chrono::seconds(20));  // bounds its asynchronous operations
  return s;
}

// The response to what was written so far; its error when none could be read.
struct Answer {
  boost::beast::error_code ec;
  boost::beast::http::response<boost::beast::http::string_body> res;
};
inline Answer read_answer(boost::beast::tcp_stream& s) {
  Answer a;
  boost::beast::flat_buffer buf;
  boost::beast::http::read(s, buf, a.res, a.ec);
  return a;
}

// The client's next read after an answer: the end of the stream when the server closed.
inline boost::beast::error_code read_rest(boost::beast::tcp_stream& s) {
  char byte;
  boost::beast::error_code ec;
  s.read_some(boost::asio::buffer(&byte, 1), ec);
  return ec;
}

}  // namespace nusk_test_http
