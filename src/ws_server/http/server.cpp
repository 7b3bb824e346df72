/*
 * Accepts TCP connections and starts a session for each, passing on the shared router and the
 * socket handler. The calls go in order: listen() opens and binds the acceptor, start() spawns the
 * accept loop on the executor, and stop() posts a close that ends the loop. The acceptor lives in
 * a shared Impl, so the loop and a posted close can still use it after the Server object is gone.
 */
#include "ws_server/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "ws_server/http/session.hpp"

namespace nusk_ws_server::http {
namespace asio = boost::asio;
using asio::ip::tcp;

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, std::shared_ptr<const Router> r, HandleSocket h)
      : executor(std::move(ex)), acceptor(executor), router(std::move(r)), handle_socket(std::move(h)) {}

  asio::awaitable<void> accept_loop() {
    // Holds the Impl across the waits below, since the coroutine itself carries just a raw this
    // pointer.
    auto self = shared_from_this();
    for (;;) {
      // as_tuple returns the error as a value, so a failed accept does not throw out of the loop.
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
      // Closing the acceptor aborts the pending accept. The is_open() test also catches an accept
      // that completed just before the close; its socket is dropped.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        nusk_core::logf(nusk_core::LogLevel::Error, "nusk_ws_server::http", "accept error: {}", ec.message());
        continue;
      }
      // Small frames (meters, positions) go out at once instead of waiting to be coalesced.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      start_session(std::move(socket), router, handle_socket);
    }
  }

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  HandleSocket handle_socket;
};

Server::Server(asio::any_io_executor executor, std::shared_ptr<const Router> router, HandleSocket handle_socket)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), std::move(handle_socket))) {}

Server::~Server() { stop(); }

nusk_core::Status Server::listen(const std::string& address, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return nusk_core::Error(ec.message());
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  // Each step runs only if those before it succeeded, so ec keeps the first failure. Address reuse
  // must be set before bind to have an effect on it.
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code, so that closing does not overwrite the error to be reported. Once closed,
    // the acceptor can be opened again by another listen().
    boost::system::error_code ignored;
    a.close(ignored);
    return nusk_core::Error(ec.message());
  }
  return {};
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // 0 when the listener is not open.
  return ec ? 0 : ep.port();
}

void Server::start() {
  // Needs a successful listen() first: on a closed acceptor the first accept fails and the loop
  // ends.
  asio::co_spawn(impl_->executor, impl_->accept_loop(), asio::detached);
}

void Server::stop() {
  // The close runs on the executor, so stop() can return before the listener is closed. The lambda
  // holds the Impl, which lets the destructor use this too.
  asio::post(impl_->executor, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

void start_server_task(Server& server, const std::string& address, uint16_t port,
                       const std::function<void()>& ready) {
  constexpr std::string_view kTarget = "nusk_kivo_lib";
  auto opened = server.listen(address, port);
  if (!opened) {
    nusk_core::logf(nusk_core::LogLevel::Error, kTarget, "Failed to bind WebSocket server: {}",
                    opened.error().to_string());
  } else {
    // Logs the port actually bound, which differs from the argument when that is 0.
    nusk_core::logf(nusk_core::LogLevel::Info, kTarget, "WebSocket server listening on {}:{}", address, server.port());
    server.start();
  }
  if (ready) ready();
}

}  // namespace nusk_ws_server::http
