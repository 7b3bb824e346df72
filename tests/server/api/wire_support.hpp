#pragma once
// The REST routes over real loopback connections: a server on an ephemeral port over a state built
// inside a temporary HOME (with the active song "My Song" of the setlist "Gig" stored first), run
// by a thread of its own. A test binds the routes it serves and may set the server's options, the
// access check and what becomes of upgraded WebSocket connections.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "show/state_test_support.hpp"
#include "server/http/server.hpp"

namespace nusk_test_api_wire {

class ApiWire : public nusk_test::TempHome {
 protected:
  using tcp = boost::asio::ip::tcp;

  void SetUp() override {
    TempHome::SetUp();
    song_ = nusk_test::store_active_song();
    rig_ = nusk_test::make_state();
    auto router = std::make_shared<nusk_ws_server::http::Router>(access());
    bind_routes(*router);
    nusk_ws_server::http::ServerOptions options;
    configure(options);
    server_ = std::make_unique<nusk_ws_server::http::Server>(ioc_.get_executor(), router, handle_socket(),
                                                             std::move(options));
    ASSERT_TRUE(server_->listen("127.0.0.1", 0).ok());
    server_->start();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    server_->stop();
    work_.reset();
    ioc_.stop();
    thread_.join();
    TempHome::TearDown();
  }

  virtual void bind_routes(nusk_ws_server::http::Router& router) = 0;
  virtual void configure(nusk_ws_server::http::ServerOptions&) {}
  virtual nusk_ws_server::http::HandleSocket handle_socket() { return nullptr; }
  // The access check's flag and secret (none: every request is let through).
  virtual std::shared_ptr<nusk_ws_server::http::AccessSource> access() { return nullptr; }

  // A connection to the server from `source` (a loopback address).
  tcp::socket connect(const char* source = "127.0.0.1") {
    tcp::socket s(client_);
    s.open(tcp::v4());
    s.bind({boost::asio::ip::make_address(source), 0});
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server_->port()});
    return s;
  }

  // A WebSocket side that only counts the connections it was handed (in upgraded_).
  nusk_ws_server::http::HandleSocket count_upgrades() {
    return [this](nusk_ws_server::http::WsStream&&, nusk_ws_server::http::WsConnectParams, bool,
                  nusk_ws_server::http::ConnectionHold, std::shared_ptr<nusk_ws_server::http::PeerLimits>) {
      ++upgraded_;
    };
  }

  struct Answer {
    unsigned status = 0;  // 0: no answer could be read
    std::string body;
    boost::beast::http::fields headers;
    bool closed = false;  // the connection ended after an answer that did not keep it alive
  };

  // Sends `bytes` on a new connection from `source`, runs `then` (the connection still open), and
  // reads the answer (without a body for a HEAD request).
  Answer exchange(const std::string& bytes, const std::function<void(tcp::socket&)>& then = nullptr,
                  const char* source = "127.0.0.1") {
    namespace bhttp = boost::beast::http;
    tcp::socket s = connect(source);
    boost::asio::write(s, boost::asio::buffer(bytes));
    if (then) then(s);
    boost::beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(bytes.starts_with("HEAD "));
    boost::beast::error_code ec;
    bhttp::read(s, buf, parser, ec);
    Answer a;
    if (ec) return a;
    const auto& res = parser.get();
    a.status = res.result_int();
    a.body = res.body();
    a.headers = res.base();
    if (!res.keep_alive()) {  // nothing more comes: the server closed its side
      char c;
      s.read_some(boost::asio::buffer(&c, 1), ec);
      a.closed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }
    return a;
  }

  // Waits (polling, bounded) until `pred` holds: for what the server's thread does.
  template <class P>
  static bool eventually(P pred) {
    return nusk_test::eventually(pred);
  }

  nusk_core::songs::Song song_;
  nusk_test::StateRig rig_;
  nusk_ws_server::kit::ManualClock clock_;  // for a test that gives it to the server's options
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(ioc_);
  std::unique_ptr<nusk_ws_server::http::Server> server_;
  std::thread thread_;
  boost::asio::io_context client_;
  std::atomic<int> upgraded_{0};
};

}  // namespace nusk_test_api_wire
