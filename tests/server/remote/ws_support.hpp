#pragma once
// A server with the WebSocket side over loopback for the connection tests: the shared state on a
// real control ring with the record of the connections beside it, a manual clock, and Beast
// clients that read with a time guard.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "show/state_test_support.hpp"
#include "server/http/server.hpp"
#include "server/remote/ws_connection.hpp"
#include "protocol/protocol.hpp"

namespace nusk_test_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using nusk_ws_server::protocol::ServerMessage;

inline std::string text_of(const ServerMessage& m) { return nusk_ws_server::protocol::serialize_msg(m); }

// One WebSocket client. Reads are started on the client's strand and awaited with a bound.
class Client {
 public:
  static constexpr auto kGuard = std::chrono::seconds(10);

  // `on_connected` learns the client's own port before the handshake. `receive_buffer` sets the
  // socket's receive buffer (a phone on a slow radio: what the client does not read soon fills it).
  // `source`: the loopback address the client connects from (127.0.0.1 when not given).
  Client(asio::io_context& ioc, uint16_t port, const std::string& target,
         const std::function<void(uint16_t)>& on_connected = {}, std::optional<int> receive_buffer = std::nullopt,
         const std::string& source = "127.0.0.1")
      : ws_(asio::make_strand(ioc)) {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    if (receive_buffer) sock.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    if (on_connected) on_connected(beast::get_lowest_layer(ws_).socket().local_endpoint().port());
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
  }
  ~Client() {
    // Closing from the strand; a pending read ends with an error.
    std::promise<void> done;
    asio::post(ws_.get_executor(), [&] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
      done.set_value();
    });
    done.get_future().wait();
    if (pending_) pending_->wait_for(kGuard);
  }

  // The next frame: its text, "binary <n>" for a binary frame, "<closed>" when the connection
  // ended, nothing when none came within `wait`.
  std::optional<std::string> try_read(std::chrono::milliseconds wait) {
    if (!pending_) pending_ = start_read();
    if (pending_->wait_for(wait) != std::future_status::ready) return std::nullopt;
    std::string s = pending_->get();
    pending_.reset();
    return s;
  }
  std::string read() {
    auto s = try_read(std::chrono::duration_cast<std::chrono::milliseconds>(kGuard));
    return s ? *s : std::string("<timeout>");
  }
  // Frames up to and including the first one starting with `prefix` (or the end).
  std::vector<std::string> read_until(const std::string& prefix) {
    std::vector<std::string> out;
    for (;;) {
      out.push_back(read());
      if (out.back().rfind(prefix, 0) == 0 || out.back() == "<closed>" || out.back() == "<timeout>") return out;
    }
  }
  void send(const std::string& text) {
    std::promise<bool> p;
    asio::post(ws_.get_executor(), [&] {
      ws_.text(true);
      ws_.async_write(asio::buffer(text), [&](beast::error_code ec, size_t) { p.set_value(!ec); });
    });
    EXPECT_EQ(p.get_future().wait_for(kGuard), std::future_status::ready);
  }
  // Sends a piece of a text message; `last` ends the message.
  void send_piece(const std::string& text, bool last) {
    std::promise<bool> p;
    asio::post(ws_.get_executor(), [&] {
      ws_.text(true);
      ws_.async_write_some(last, asio::buffer(text), [&](beast::error_code ec, size_t) { p.set_value(!ec); });
    });
    EXPECT_EQ(p.get_future().wait_for(kGuard), std::future_status::ready);
  }
  // The code of the close frame the server sent, once a read gave "<closed>" (0 without one).
  uint16_t close_code() {
    std::promise<uint16_t> p;
    asio::post(ws_.get_executor(), [&] { p.set_value(ws_.reason().code); });
    return p.get_future().get();
  }
  void close() {
    std::promise<void> p;
    asio::post(ws_.get_executor(), [&] {
      ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { p.set_value(); });
    });
    p.get_future().wait_for(kGuard);
  }

 private:
  std::future<std::string> start_read() {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    asio::post(ws_.get_executor(), [this, p] {
      buf_.clear();
      ws_.async_read(buf_, [this, p](beast::error_code ec, size_t) {
        if (ec)
          p->set_value("<closed>");
        else if (ws_.got_text())
          p->set_value(beast::buffers_to_string(buf_.data()));
        else
          p->set_value("binary " + std::to_string(buf_.size()));
      });
    });
    return f;
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::optional<std::future<std::string>> pending_;
};

// The server, its state and a client io_context, each with threads of their own.
class WsFixture : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    rig_.emplace(nusk_test::make_state(config(), mix()));
    state()->clock = &clock_;
    auto router = std::make_shared<nusk_ws_server::http::Router>(access());
    bind_routes(*router);
    nusk_ws_server::http::ServerOptions options;
    configure(options);
    server_ = std::make_unique<nusk_ws_server::http::Server>(
        server_ioc_->get_executor(), router,
        [this](nusk_ws_server::http::WsStream&& ws, nusk_ws_server::http::WsConnectParams p, bool local,
               nusk_ws_server::http::ConnectionHold hold,
               std::shared_ptr<nusk_ws_server::http::PeerLimits> session_limits) {
          std::optional<std::string> peer;
          {
            beast::error_code ec;
            const uint16_t port = beast::get_lowest_layer(ws).socket().remote_endpoint(ec).port();
            std::lock_guard l(remote_m_);
            if (auto it = remote_.find(port); it != remote_.end()) {
              peer = it->second;
              local = false;
            }
          }
          if (send_buffer_) {
            beast::error_code ec;
            beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::send_buffer_size(send_buffer_), ec);
          }
          // A client posing as another device has its address's limits when the test gives them:
          // its place among the address's connections, and its share of the memory budget.
          // A client the server itself sees as another device (`configure` gave it a peer_ip) comes
          // with the limits its session had.
          std::shared_ptr<nusk_ws_server::http::PeerLimits> limits = std::move(session_limits);
          if (peer && remote_limits_) {
            limits = std::make_shared<nusk_ws_server::http::PeerLimits>(remote_limits_, *peer);
            auto place = remote_limits_->admit(*peer);
            if (!place) return;  // over the cap: the stream goes, which closes the connection
            hold = std::move(*place);
          }
          nusk_ws_server::handle_socket(state(), connections(), std::move(ws), std::move(p), local, std::move(hold),
                                        std::move(limits), peer);
        },
        std::move(options));
    state_holders_ = rig_->state.use_count();  // the state itself and the routes bound to it
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).ok());
    server_->start();
    for (int i = 0; i < 2; ++i) server_threads_.emplace_back([this] { server_ioc_->run(); });
    client_thread_ = std::thread([this] { client_ioc_.run(); });
  }
  void TearDown() override {
    clients_.clear();
    // Every connection ends with its client; the state then goes while the server still runs, so
    // the coroutines still waiting on it are woken and end normally.
    EXPECT_TRUE(eventually([&] { return rig_->state.use_count() == state_holders_; }));
    rig_.reset();
    server_->stop();
    server_work_.reset();
    server_ioc_->stop();
    for (auto& t : server_threads_) t.join();
    client_work_.reset();
    client_ioc_.stop();
    client_thread_.join();
    server_.reset();
    // The server's io_context goes with the fixture, after the manual clock: a timer still pending
    // on the clock (the deadline of a send the stopped server never finished) holds one of its
    // executors.
    TempHome::TearDown();
  }

  // Routes besides /ws, for tests that also use the REST side.
  virtual void bind_routes(nusk_ws_server::http::Router&) {}
  // The router's access check (none: /api is open), and the server's options.
  virtual std::shared_ptr<nusk_ws_server::http::AccessSource> access() { return nullptr; }
  virtual void configure(nusk_ws_server::http::ServerOptions&) {}
  virtual nusk_core::types::ServerConfig config() {
    auto cfg = nusk_test::test_config();
    cfg.bus_names = {"FOH", "Singer IEM", "Drums"};
    return cfg;
  }
  virtual nusk_core::audio_types::MixerState mix() {
    nusk_core::audio_types::MixerState m;
    for (uint64_t c = 0; c < 2; ++c) {
      nusk_core::audio_types::ChannelState ch;
      ch.id = c;
      ch.name = "Ch" + std::to_string(c);
      ch.volume = 0.5f;
      for (uint64_t b = 0; b < 2; ++b) ch.sends.push_back({b, 1.0f, 0.0f, false, false});
      m.channels.push_back(ch);
    }
    for (uint64_t b = 0; b < 3; ++b) m.buses.push_back({b, "Bus" + std::to_string(b), 1.0f, false});
    return m;
  }

  const std::shared_ptr<nusk_ws_server::ServerState>& state() { return rig_->state; }
  const std::shared_ptr<nusk_ws_server::Connections>& connections() { return connections_; }
  nusk_audio_engine::stream::ControlConsumer& consumer() { return rig_->consumer; }

  // A client from this computer, or (`remote_peer` given) posing as another device at that address.
  Client& connect(const std::string& target = "/ws", std::optional<std::string> remote_peer = std::nullopt,
                  std::optional<int> receive_buffer = std::nullopt) {
    clients_.push_back(std::make_unique<Client>(
        client_ioc_, server_->port(), target,
        [&](uint16_t port) {
          std::lock_guard l(remote_m_);
          if (remote_peer) remote_[port] = *remote_peer;
        },
        receive_buffer));
    return *clients_.back();
  }
  // A client connecting from `source` (a loopback address), as the server sees it.
  Client& connect_from(const std::string& source, const std::string& target) {
    clients_.push_back(std::make_unique<Client>(client_ioc_, server_->port(), target, nullptr, std::nullopt, source));
    return *clients_.back();
  }
  // Connects and reads the initial state up to the ClientCount that follows it.
  Client& connect_admitted(std::vector<std::string>* frames = nullptr, const std::string& target = "/ws",
                           std::optional<std::string> remote_peer = std::nullopt) {
    Client& c = connect(target, std::move(remote_peer));
    auto got = c.read_until(R"({"type":"ClientCount")");
    if (frames) *frames = got;
    return c;
  }

  // Clients posing as other devices connect under these limits from now on: `per_address`
  // connections per address and `memory_budget` bytes for all of them.
  void limit_remote(size_t per_address, uint64_t memory_budget) {
    remote_limits_ = std::make_shared<nusk_ws_server::http::RemoteLimits>(per_address, memory_budget, clock_);
    remote_limits_->set_remote_limit(1000);
  }

  std::vector<nusk_audio_engine::stream::ControlMessage> drain_ring() {
    std::vector<nusk_audio_engine::stream::ControlMessage> out;
    nusk_audio_engine::stream::ControlMessage m;
    while (consumer().pop(m)) out.push_back(m);
    return out;
  }

  // Waits (polling, bounded) until `pred` holds.
  template <class P>
  static bool eventually(P pred) {
    return nusk_test::eventually(pred);
  }

  std::optional<asio::io_context> server_ioc_{std::in_place};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> server_work_{
      asio::make_work_guard(*server_ioc_)};
  nusk_ws_server::kit::ManualClock clock_;
  std::optional<nusk_test::StateRig> rig_;
  std::shared_ptr<nusk_ws_server::Connections> connections_ = std::make_shared<nusk_ws_server::Connections>();
  asio::io_context client_ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> client_work_ = asio::make_work_guard(client_ioc_);
  std::unique_ptr<nusk_ws_server::http::Server> server_;
  std::vector<std::thread> server_threads_;
  std::thread client_thread_;
  std::vector<std::unique_ptr<Client>> clients_;
  long state_holders_ = 1;
  std::mutex remote_m_;
  std::map<uint16_t, std::string> remote_;  // client port → the address it poses as
  std::shared_ptr<nusk_ws_server::http::RemoteLimits> remote_limits_;  // set by limit_remote()
  // When set, the send buffer of the server's side of every WebSocket connection: a client that
  // stops reading stalls the server's writes after a few kilobytes.
  std::atomic<int> send_buffer_{0};
};

}  // namespace nusk_test_ws
