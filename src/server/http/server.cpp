/*
 * Accepts TCP connections and hands each admitted one to a session on a strand of its own. Server
 * is a handle on a shared Impl, which the accept loop and a posted close hold as well, so Impl can
 * outlive the Server. listen() opens the acceptor and sets the cap on remote connections, and must
 * succeed before start() spawns accept_loop(); on an unopened acceptor the loop ends at its first
 * accept. stop() closes the acceptor, which ends the loop.
 */
#include "server/http/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "server/http/access.hpp"
#include "server/http/limits.hpp"
#include "server/http/session.hpp"

namespace nusk_ws_server::http {
namespace asio = boost::asio;
using asio::ip::tcp;
using nusk_core::LogLevel;

namespace {

constexpr std::string_view kTarget = "nusk_ws_server::http";

// Failures of accept that say the process or the system is out of descriptors or memory: the
// pending connection stays queued, so accepting again at once would fail again at once.
bool out_of_resources(const boost::system::error_code& ec) {
  // The errno constants below apply only to the system category; another category may use the same
  // numbers for other errors.
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

uint64_t soft_descriptor_limit() {
  rlimit rl{};
  // An unreadable or unlimited setting counts as 2^20, the ceiling raise_descriptor_limit also
  // uses.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return uint64_t{1} << 20;
  return rl.rlim_cur;
}

}  // namespace

size_t remote_connection_limit(uint64_t descriptor_limit) {
  // Never more than half the limit, so the subtraction cannot wrap: 1024 keeps 512 back and leaves
  // 512, 256 leaves 128, and 65536 leaves 65024.
  const uint64_t reserve = std::min<uint64_t>(descriptor_limit / 2, 512);
  return static_cast<size_t>(descriptor_limit - reserve);
}

void raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    const rlim_t target = std::min<rlim_t>(rl.rlim_max, rlim_t{1} << 20);
    // The limit is only ever raised: soft 1024 with hard 4096 becomes 4096, while an unlimited
    // soft limit or one already at the target stays.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
      rl.rlim_cur = target;
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
        nusk_core::logf(LogLevel::Warn, kTarget, "Could not raise the open-file limit to {}", target);
    }
  }
}

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor ex, std::shared_ptr<const Router> r, HandleSocket h, ServerOptions o)
      : executor(std::move(ex)),
        acceptor(executor),
        router(std::move(r)),
        handle_socket(std::move(h)),
        options(std::move(o)),
        clock(options.clock ? *options.clock : kit::steady_clock()),
        limits(std::make_shared<RemoteLimits>(options.per_address_limit, options.request_memory_budget, clock)) {}

  // The peer, with the local address when the socket reports it.
  PeerAddress peer_of(const tcp::endpoint& remote, const std::optional<tcp::endpoint>& local) const {
    PeerAddress peer{remote.address().to_string(), remote.port(), local ? local->address().to_string() : ""};
    // Runs before the peer is judged local or remote and before it is counted, so a changed
    // address decides both.
    if (options.pose_peer) options.pose_peer(peer);
    return peer;
  }

  asio::awaitable<void> accept_loop() {
    // Keeps Impl, and with it the acceptor and the limits, alive while the loop runs, even after
    // the Server is gone.
    auto self = shared_from_this();
    bool failing = false;  // in an episode of failed accepts
    auto pause = std::chrono::duration_cast<kit::Clock::duration>(kAcceptPauseFirst);
    for (;;) {
      // The strand becomes the socket's executor, on which start_session then runs the session.
      // as_tuple returns a failure as a value, so it does not throw out of the loop.
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::make_strand(executor), asio::as_tuple(asio::use_awaitable));
      // Must come before the error branch, or a closed acceptor would be retried forever.
      // is_open() also catches a stop() that came during the pause below, when no accept was
      // pending to be aborted.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        if (!failing) nusk_core::logf(LogLevel::Error, kTarget, "accept error: {}", ec.message());
        failing = true;
        // The pauses run 10, 20, 40 ms and so on to 640, then stay at 1000. Other failures are
        // retried without a pause.
        if (out_of_resources(ec)) {
          co_await kit::sleep_for(clock, pause);
          pause = std::min<kit::Clock::duration>(pause * 2, kAcceptPauseMost);
        }
        continue;
      }
      failing = false;
      pause = kAcceptPauseFirst;

      boost::system::error_code gone, no_local, ignored;
      // The error_code overloads matter here: a client may vanish right after the accept, and an
      // exception would end the loop for everyone.
      const tcp::endpoint remote = socket.remote_endpoint(gone);
      const tcp::endpoint local = socket.local_endpoint(no_local);
      // A peer already gone, or another device over the caps, is closed at once. This computer
      // (a loopback peer, or one on the connection's own address) is never counted.
      std::optional<ConnectionHold> hold;
      PeerAddress peer = peer_of(remote, no_local ? std::nullopt : std::optional(local));
      const bool this_computer = is_this_computer(peer);
      // `hold` stays empty for a peer already gone, which closes the socket below. This computer
      // gets a default ConnectionHold, which is present but counts nothing.
      if (!gone) hold = this_computer ? ConnectionHold{} : limits->admit(peer.ip);
      if (!hold) {
        socket.close(ignored);
        continue;
      }
      // Small frames (meters, positions) go out at once instead of waiting to be coalesced.
      socket.set_option(tcp::no_delay(true), ignored);
      std::shared_ptr<PeerLimits> peer_limits;
      // Made before `peer` is moved into the setup below. It stays null for this computer, and the
      // session then charges nothing to the memory budget.
      if (!this_computer) peer_limits = std::make_shared<PeerLimits>(limits, peer.ip);
      start_session(std::move(socket), SessionSetup{router, handle_socket, &clock, std::move(peer), std::move(*hold),
                                                    std::move(peer_limits)});
    }
  }

  // Members are initialised in this order: the acceptor needs `executor`, `clock` needs `options`,
  // and `limits` needs both `options` and `clock`.
  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  HandleSocket handle_socket;
  ServerOptions options;
  // Only a reference, also handed to the sessions as a pointer, so a clock given in the options
  // must outlive them all.
  kit::Clock& clock;
  std::shared_ptr<RemoteLimits> limits;
};

Server::Server(asio::any_io_executor executor, std::shared_ptr<const Router> router, HandleSocket handle_socket,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(router), std::move(handle_socket),
                                   std::move(options))) {}

Server::~Server() { stop(); }

nusk_core::Status Server::listen(const std::string& address, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return nusk_core::Error(ec.message());
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  // Set before bind, where it takes effect. Each step is skipped once an earlier one has failed,
  // so `ec` keeps the first cause.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    // Closes a half-opened acceptor so that listen() can be tried again; the separate error code
    // keeps the close from overwriting the cause.
    a.close(ignored);
    return nusk_core::Error(ec.message());
  }
  impl_->limits->set_remote_limit(remote_connection_limit(soft_descriptor_limit()));
  // This computer's names are read now, before any request waits for them.
  (void)this_computer_hosts_names();
  return {};
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

uint64_t Server::request_memory_held() const { return impl_->limits->memory_held(); }
uint64_t Server::request_memory_held(Standing part) const { return impl_->limits->memory_held(part); }

void Server::start() {
  asio::co_spawn(impl_->executor, impl_->accept_loop(), asio::detached);
}

void Server::stop() {
  // The close runs on the executor, not in the caller, so stop() returns before the listener is
  // closed. The captured `impl` lets the destructor call this too.
  asio::post(impl_->executor, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

void start_server_task(Server& server, const std::string& address, uint16_t port,
                       const std::function<void()>& ready) {
  constexpr std::string_view kTaskTarget = "nusk_kivo_lib";
  auto opened = server.listen(address, port);
  if (!opened) {
    nusk_core::logf(LogLevel::Error, kTaskTarget, "Failed to bind WebSocket server: {}",
                    opened.error().to_string());
  } else {
    // Logs server.port() and not `port`, since asking for 0 lets the system choose.
    nusk_core::logf(LogLevel::Info, kTaskTarget, "WebSocket server listening on {}:{}", address, server.port());
    server.start();
  }
  // Reached on both paths, so `ready` does not tell whether the listener opened. An empty function
  // is skipped, as calling it would throw.
  if (ready) ready();
}

}  // namespace nusk_ws_server::http
