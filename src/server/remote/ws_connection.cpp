#include "server/remote/ws_connection.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "kit/channel.hpp"
#include "server/http/buffer_room.hpp"
#include "server/remote/admission.hpp"
#include "server/remote/dispatch.hpp"
#include "server/remote/initial_state.hpp"

namespace nusk_ws_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nusk_core::LogLevel;
using nusk_core::logf;
using protocol::ServerMessage;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Keeps one connection from filling the log: at most kWarnBurst warnings in each kWarnWindow;
// those held back are counted and reported before the next one let through, or when the
// connection ends. Used on the connection's strand only.
class WarnLimiter {
 public:
  explicit WarnLimiter(kit::Clock& clock) : clock_(clock) {}

  bool quiet = false;  // none at all: a connection whose lines the log only counts

  bool allow() {
    if (quiet) return false;
    const auto now = clock_.now();
    if (in_window_ == 0 || now >= window_end_) {
      report();
      window_end_ = now + kWarnWindow;
      in_window_ = 0;
    }
    if (in_window_ < kWarnBurst) {
      ++in_window_;
      return true;
    }
    ++held_back_;
    return false;
  }

  void report() {
    if (held_back_ == 0 || quiet) return;
    logf(LogLevel::Warn, kHandlersLogTarget, "[WS] {} further warnings of this connection were not logged",
         held_back_);
    held_back_ = 0;
  }

 private:
  kit::Clock& clock_;
  kit::Clock::time_point window_end_{};
  size_t in_window_ = 0;
  uint64_t held_back_ = 0;
};

// One whole message from the client, with what it holds of the memory budget (another device's):
// the two travel together from the moment the message is read until the dispatch is done with it.
struct ClientText {
  beast::flat_buffer bytes;
  http::BudgetShare charge;

  std::string_view text() const {
    const auto b = bytes.data();
    return {static_cast<const char*>(b.data()), b.size()};
  }
  // The text is read: its memory goes, its charge stays for what was made of it.
  void drop_bytes() {
    bytes.clear();
    bytes.shrink_to_fit();
  }
};

// One connection's stream, its writer and its reader. Every member is touched only on the
// stream's strand.
//
// What the connection holds of the server's limits (its place among its address's connections,
// the memory its queued frames and waiting messages are charged) is given back when its socket is
// closed (shut), not when the object goes: a task that still holds the object a while longer holds
// nothing with it.
class Connection : public WsSender, public std::enable_shared_from_this<Connection> {
 public:
  Connection(http::WsStream ws, kit::Clock& clock, http::ConnectionHold hold, std::shared_ptr<http::PeerLimits> limits)
      : warnings(clock),
        ws_(std::move(ws)),
        ex_(ws_.get_executor()),
        clock_(clock),
        hold_(std::move(hold)),
        limits_(std::move(limits)) {
    auto [tx, rx] = kit::channel<ClientText>(1);
    frames_tx_.emplace(std::move(tx));
    frames_rx_.emplace(std::move(rx));
  }

  asio::any_io_executor executor() const { return ex_; }

  // A text made for this client alone (a reply, the state sent whole, a refusal): another device's
  // is charged to its share of the memory budget from now until it is written or the connection
  // ends. One that does not fit closes the connection (1013, try again later).
  kit::Task<bool> send_text(std::shared_ptr<const std::string> text) override {
    Frame f;
    f.text = std::move(text);
    if (limits_) {
      f.charge = limits_->share();
      if (!f.charge.resize(f.text->size())) {
        f = Frame{};  // given back before the close, which may wait for a client that does not read
        co_await close(websocket::close_code::try_again_later);
        co_return false;
      }
    }
    co_return co_await enqueue(std::move(f));
  }
  // A broadcast text: one text for every connection, not charged to any of them.
  kit::Task<bool> forward_text(std::shared_ptr<const std::string> text) {
    Frame f;
    f.text = std::move(text);
    co_return co_await enqueue(std::move(f));
  }
  kit::Task<bool> send_binary(std::shared_ptr<const std::vector<uint8_t>> bytes) override {
    Frame f;
    f.bytes = std::move(bytes);
    co_return co_await enqueue(std::move(f));
  }
  // Sends a close frame after the frames already queued and closes the connection once the client
  // has answered it (or the send deadline has passed).
  kit::Task<void> close(websocket::close_code code) {
    Frame f;
    f.close = code;
    (void)co_await enqueue(std::move(f));
    shut();
  }

  // Reads messages until the client goes. Text messages of an admitted client go to `frames`; those
  // of a client waiting for approval are discarded.
  //
  // A message is read in pieces. Another device's message is charged to the memory budget from its
  // first byte: the room each piece needs before it is taken, then the message itself while it
  // waits in `frames` and while it is dispatched (ClientText). A client whose message does not fit
  // is closed (1013). The loop ends when the read fails or the connection no longer takes messages
  // (shut closes the channel).
  kit::Task<void> read_loop() {
    auto self = shared_from_this();
    for (;;) {
      ClientText msg{{}, limits_ ? limits_->share() : http::BudgetShare{}};
      beast::error_code ec;
      bool over_budget = false;
      do {
        // The buffer's free room, at least 512 bytes and at most a piece: it starts small (an idle
        // connection holds little) and doubles as a long message arrives.
        const size_t piece =
            std::min(std::max<size_t>(512, msg.bytes.capacity() - msg.bytes.size()), kWsReadPiece);
        if (!msg.charge.resize(http::capacity_after_prepare(msg.bytes, piece))) {
          over_budget = true;
          break;
        }
        size_t n;
        std::tie(ec, n) = co_await ws_.async_read_some(msg.bytes.prepare(piece), kTuple);
        msg.bytes.commit(n);
      } while (!ec && !ws_.is_message_done());
      if (over_budget) {
        msg = {};  // given back before the close, which may wait for a client that does not read
        co_await close(websocket::close_code::try_again_later);
      }
      if (ec || over_budget) break;
      if (!ws_.got_text() || waiting_) continue;
      // Only the message itself is kept (and charged) while it waits.
      msg.bytes.shrink_to_fit();
      (void)msg.charge.resize(msg.bytes.capacity());
      if (!frames_tx_ || !co_await frames_tx_->send(std::move(msg))) break;
    }
    gone_ = true;
    frames_tx_.reset();
    if (gone_slot_) gone_slot_->wake(kClientGone);
  }

  // The client was admitted with an accepted token or the engineer's approval: what the connection
  // holds, and all it holds from now on, draws on the band devices' part of the memory budget.
  void accept_token() {
    if (limits_) limits_->accept_token();
  }

  // The client now waits for approval: what it sends meanwhile is dropped, and `slot` is woken
  // when it goes.
  void watch_gone(kit::detail::WakeSlotPtr slot) {
    waiting_ = true;
    while (frames_rx_->try_recv()) {
    }
    gone_slot_ = std::move(slot);
    if (gone_) gone_slot_->wake(kClientGone);
  }
  void end_waiting() {
    waiting_ = false;
    gone_slot_.reset();
  }

  kit::Task<std::optional<ClientText>> next_frame() { co_return co_await frames_rx_->recv(); }

  // Closes the socket and gives back what the connection holds: its place, the frames still queued
  // and the messages read and not yet dispatched, with their charges. The pending read and write
  // end; a reader waiting to hand a message over fails; the forwarder ends at its next wake-up.
  void shut() {
    if (closed_) return;
    closed_ = true;
    stopped = true;
    for (auto& f : queue_) std::move(*f.done).send(false);
    queue_.clear();
    frames_rx_->close();
    hold_.reset();
    limits_.reset();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::string peer_ip() {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    return ec ? std::string() : ep.address().to_string();
  }

  // An access request or its end for the engineer: sent in turn, or held until the initial state
  // has gone out.
  void knock(std::shared_ptr<const std::string> text) {
    if (hold_knocks_)
      held_knocks_.push_back(std::move(text));
    else
      asio::co_spawn(ex_, send_knock(shared_from_this(), std::move(text)), asio::detached);
  }
  void release_knocks() {
    hold_knocks_ = false;
    for (auto& text : held_knocks_) asio::co_spawn(ex_, send_knock(shared_from_this(), std::move(text)), asio::detached);
    held_knocks_.clear();
  }

  bool stopped = false;  // the forwarder ends at its next wake-up
  WarnLimiter warnings;

 private:
  struct Frame {
    std::shared_ptr<const std::string> text;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::optional<websocket::close_code> close;
    std::optional<kit::OneshotSender<bool>> done;
    http::BudgetShare charge;  // a text made for another device alone, until it is written
  };

  kit::Task<bool> enqueue(Frame f) {
    if (closed_) co_return false;
    auto self = shared_from_this();
    auto [tx, rx] = kit::oneshot<bool>();
    f.done.emplace(std::move(tx));
    queue_.push_back(std::move(f));
    if (!writing_) {
      writing_ = true;
      // A sender on the stream's own strand (every sender of the connection is) writes the queue
      // itself, which spares a task and two hand-overs between threads for every frame.
      if ((co_await asio::this_coro::executor) == ex_)
        co_await write_loop();
      else
        asio::co_spawn(ex_, write_loop(), asio::detached);
    }
    auto sent = co_await rx.wait();
    co_return sent.value_or(false);
  }

  // Writes the queue, one frame at a time, each within the deadline.
  kit::Task<void> write_loop() {
    auto self = shared_from_this();
    while (!queue_.empty() && !closed_) {
      Frame f = std::move(queue_.front());
      queue_.pop_front();
      const uint64_t gen = ++write_gen_;
      std::weak_ptr<Connection> weak = self;
      const uint64_t timer = clock_.call_at(clock_.now() + kWsSendDeadline, [weak, gen, ex = ex_] {
        asio::post(ex, [weak, gen] {
          if (auto s = weak.lock()) s->on_deadline(gen);
        });
      });
      in_flight_ = gen;
      beast::error_code ec;
      if (f.close) {
        std::tie(ec) = co_await ws_.async_close(*f.close, kTuple);
      } else if (f.text) {
        ws_.text(true);
        std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(*f.text), kTuple);
      } else {
        ws_.binary(true);
        std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(*f.bytes), kTuple);
      }
      in_flight_ = 0;
      clock_.cancel(timer);
      if (ec || f.close) shut();
      std::move(*f.done).send(!ec);
    }
    writing_ = false;
  }

  void on_deadline(uint64_t gen) {
    if (in_flight_ != gen || closed_) return;
    if (!warnings.quiet)
      logf(LogLevel::Warn, kHandlersLogTarget, "[WS] Send not finished within {} s, closing the connection",
           kWsSendDeadline.count());
    shut();
  }

  http::WsStream ws_;
  asio::any_io_executor ex_;
  kit::Clock& clock_;
  http::ConnectionHold hold_;                 // the place among the address's connections
  std::shared_ptr<http::PeerLimits> limits_;  // another device's; its messages and replies are charged to them
  std::deque<Frame> queue_;
  bool writing_ = false;
  bool closed_ = false;
  uint64_t write_gen_ = 0;
  uint64_t in_flight_ = 0;
  std::optional<kit::Sender<ClientText>> frames_tx_;
  std::optional<kit::Receiver<ClientText>> frames_rx_;
  bool waiting_ = false;
  bool gone_ = false;
  kit::detail::WakeSlotPtr gone_slot_;
  bool hold_knocks_ = true;
  std::vector<std::shared_ptr<const std::string>> held_knocks_;

  // Spawned on the strand in the order the texts come, so they are queued in that order. (One text
  // for every connection that may approve.)
  static kit::Task<void> send_knock(std::shared_ptr<Connection> conn, std::shared_ptr<const std::string> text) {
    (void)co_await conn->forward_text(std::move(text));
  }
};

// Closes the connection with a close frame; the frame holds the connection until it is done.
kit::Task<void> close_connection(std::shared_ptr<Connection> conn, websocket::close_code code) {
  co_await conn->close(code);
}

// Sends every broadcast to the client until a send fails, the channel closes or the connection
// stops. When the receiver fell behind and messages were lost to the client, the client is sent
// the whole state again (at most once per kStateAgainInterval: lags in between are served by one
// sending at the end of it), then the forwarding goes on where the channel resumes. While it waits
// for the next broadcast it holds the connection only weakly: a connection that ended goes at
// once, and the forwarder at its next wake-up.
kit::Task<void> forward_broadcasts(std::weak_ptr<Connection> weak_conn, BroadcastRx rx,
                                   std::weak_ptr<ServerState> weak, SharedConnections connections, bool is_localhost,
                                   kit::Clock& clock) {
  using S = kit::BroadcastRecv<BroadcastMessage>::Status;
  bool owed = false;  // messages were lost and the state has not been sent since
  std::optional<kit::Clock::time_point> sent_at;
  for (;;) {
    if (owed && (!sent_at || clock.now() >= *sent_at + kStateAgainInterval)) {
      owed = false;
      sent_at = clock.now();
      auto state = weak.lock();
      auto conn = weak_conn.lock();
      if (!state || !conn || conn->stopped) co_return;
      if (!co_await send_state_again(*state, *connections, *conn, is_localhost)) co_return;
    }
    // (Two statements: g++ 12 destroys the result of a co_await inside ?: twice.)
    kit::BroadcastRecv<BroadcastMessage> r;
    if (owed)
      r = co_await rx.recv_until(clock, *sent_at + kStateAgainInterval);
    else
      r = co_await rx.recv();
    auto conn = weak_conn.lock();
    if (!conn || conn->stopped) co_return;
    if (r.status == S::Closed) co_return;
    if (r.status == S::Lagged) {
      if (conn->warnings.allow())
        logf(LogLevel::Warn, kHandlersLogTarget, "[WS] Broadcast receiver lagged by {} messages, continuing", r.missed);
      owed = true;
      continue;
    }
    if (!r.value) continue;
    bool ok;
    if (const auto* t = r.value->as_text())
      ok = co_await conn->forward_text(t->text);
    else
      ok = co_await conn->send_binary(r.value->as_binary()->bytes);
    if (!ok) co_return;
  }
}

// What a connection is registered for outside the broadcast; unregistered when it ends.
struct Registrations {
  Connections& connections;
  std::optional<uint64_t> sweep;     // closed by switching access control on
  std::optional<uint64_t> approver;  // hears of access requests
  ~Registrations() {
    if (sweep) connections.open_connections.remove(*sweep);
    if (approver) connections.approvers.remove(*approver);
  }
};

kit::Task<void> run_connection(std::shared_ptr<Connection> conn, SharedState state, SharedConnections connections,
                               http::WsConnectParams params, bool is_localhost, std::string peer_ip) {
  // Another device's lines are written for its first few connections in a minute, then counted.
  const bool log = is_localhost || connections->peer_log->admit(peer_ip);
  conn->warnings.quiet = !log;
  if (log) logf(LogLevel::Info, kHandlersLogTarget, "WebSocket client connected (localhost={})", is_localhost);
  asio::co_spawn(conn->executor(), conn->read_loop(), asio::detached);

  // A client of another device draws on the part of the budget of what has no accepted token until
  // the gate accepts its token or the engineer approves it (a knock: until just before its
  // AccessGranted).
  GateClient gate{*conn, [conn](kit::detail::WakeSlotPtr slot) { conn->watch_gone(std::move(slot)); }, peer_ip, log,
                  [conn] { conn->accept_token(); }};
  auto admission = co_await run_auth_gate(*state, *connections, std::move(gate), params, is_localhost);
  conn->end_waiting();
  if (!admission) {
    co_await conn->close(websocket::close_code::policy_error);
    co_return;
  }

  // Registered before the initial state is sent, so that nothing done meanwhile passes it by:
  // switching access control on closes a connection that came in unchecked from elsewhere, and
  // the access requests reach this computer's connections (held until the initial state is out).
  Registrations registered{*connections, {}, {}};
  const std::weak_ptr<Connection> weak = conn;
  if (!is_localhost && !admission->scope)
    registered.sweep = connections->open_connections.add([weak] {
      if (auto c = weak.lock())
        asio::co_spawn(c->executor(), close_connection(c, websocket::close_code::policy_error), asio::detached);
    });
  if (is_localhost)
    registered.approver = connections->approvers.add([weak](std::shared_ptr<const std::string> text) {
      if (auto c = weak.lock()) asio::post(c->executor(), [c, text = std::move(text)]() mutable { c->knock(std::move(text)); });
    });
  // Subscribed before the state is read: what changes meanwhile follows the state, never is lost.
  auto rx = state->broadcast_tx.subscribe();
  const bool sent = co_await send_initial_state(*state, *connections, *conn, is_localhost);
  if (!sent) {
    conn->shut();
    co_return;
  }
  conn->release_knocks();

  const size_t joined = connections->client_count.fetch_add(1, std::memory_order_relaxed) + 1;
  state->broadcast(ServerMessage{ServerMessage::ClientCount{joined}});
  asio::co_spawn(conn->executor(),
                 forward_broadcasts(weak, std::move(rx), state, connections, is_localhost, *state->clock),
                 asio::detached);

  const ClientAccess access{is_localhost, *admission};
  while (auto msg = co_await conn->next_frame()) {
    std::optional<protocol::ClientMessage> request;
    std::shared_ptr<const std::string> refusal;
    {
      auto parsed = protocol::parse_client_message(msg->text());
      if (parsed.ok()) {
        request = std::move(parsed).value();
      } else {
        const std::string& err = parsed.error().message;
        if (conn->warnings.allow())
          logf(LogLevel::Warn, kHandlersLogTarget, "Invalid client message: {}", nusk_core::clip_text(err));
        refusal = std::make_shared<const std::string>(
            protocol::serialize_msg(ServerMessage{ServerMessage::Error{"Invalid message: " + err}}));
      }
    }
    // The message's charge stays until the dispatch is done, for the request made of its text
    // (never larger than the text). The refusal, which repeats what the text said, is charged in
    // its place until it is sent (one that does not fit closes the connection, 1013).
    msg->drop_bytes();
    if (request) {
      co_await handle_client_message(std::move(*request), *state, *connections, *conn, access);
      continue;
    }
    msg.reset();
    auto sending = conn->send_text(std::move(refusal));
    co_await std::move(sending);
  }

  conn->stopped = true;
  conn->warnings.report();
  const size_t left = connections->client_count.fetch_sub(1, std::memory_order_relaxed) - 1;
  state->broadcast(ServerMessage{ServerMessage::ClientCount{left}});
  conn->shut();
  if (log) logf(LogLevel::Info, kHandlersLogTarget, "WebSocket client disconnected");
}

}  // namespace

void handle_socket(SharedState state, SharedConnections connections, http::WsStream&& ws,
                   http::WsConnectParams params, bool is_localhost, http::ConnectionHold hold,
                   std::shared_ptr<http::PeerLimits> limits, std::optional<std::string> peer_ip) {
  kit::Clock& clock = *state->clock;
  auto conn = std::make_shared<Connection>(std::move(ws), clock, std::move(hold), std::move(limits));
  std::string peer = peer_ip ? *peer_ip : conn->peer_ip();
  asio::co_spawn(conn->executor(),
                 run_connection(conn, std::move(state), std::move(connections), std::move(params), is_localhost,
                                std::move(peer)),
                 asio::detached);
}

http::HandleSocket make_handle_socket(SharedState state, SharedConnections connections) {
  return [state, connections](http::WsStream&& ws, http::WsConnectParams params, bool is_localhost,
                              http::ConnectionHold hold, std::shared_ptr<http::PeerLimits> limits) {
    handle_socket(state, connections, std::move(ws), std::move(params), is_localhost, std::move(hold),
                  std::move(limits));
  };
}

}  // namespace nusk_ws_server
