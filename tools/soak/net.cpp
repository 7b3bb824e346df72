/*
 * Connects to the program on loopback through Boost.Asio coroutines for HTTP and WebSocket, and
 * through blocking POSIX sockets for raw bytes. Each socket is bound to a chosen source address
 * before it connects, which decides the peer the program sees. An HTTP request runs a private
 * io_context to its end on the caller's thread. A WebSocket client keeps its io_context on its own
 * thread: received texts pass through apply_message into a View under a mutex, a condition
 * variable wakes the waiters, and outgoing texts are posted to that thread. Raw connections
 * collect bytes in a buffer from which answers are cut.
 */
#include "soak/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol/protocol.hpp"
#include "server/http/text.hpp"

namespace nusk_soak {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Msg = nusk_ws_server::protocol::ServerMessage;

namespace {

// Makes co_await hand back the error code as a tuple element instead of throwing, hence the `[ec,
// n]` bindings below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr unsigned short kPort = 3001;

// Opens `socket` on `address` and connects it to the program on loopback (the connection then
// comes from that address).
asio::awaitable<beast::error_code> connect_from(beast::tcp_stream& stream, const std::string& address) {
  // Each step runs only while `ec` is clear, so the first failure is the one returned.
  beast::error_code ec;
  const auto a = asio::ip::make_address(address, ec);
  if (!ec) stream.socket().open(a.is_v4() ? tcp::v4() : tcp::v6(), ec);
  // Port 0 lets the system pick a free port; only the address matters.
  if (!ec) stream.socket().bind(tcp::endpoint(a, 0), ec);
  if (!ec)
    std::tie(ec) = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address(kLoopback), kPort), kAwait);
  co_return ec;
}

// Cuts off fractions of a millisecond: 2.5 becomes 2500 ms, 0.0015 becomes 1 ms.
std::chrono::milliseconds ms(double secs) { return std::chrono::milliseconds(static_cast<int64_t>(secs * 1000)); }

// Fills `out` by reference, so both arguments must outlive the coroutine. The status is set only
// after the whole answer is read, so an early return leaves it 0 with `error` saying which step
// failed.
asio::awaitable<void> exchange(const HttpRequest& in, HttpResult& out) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // Set once and not renewed, so connecting, writing and reading share a single deadline.
  stream.expires_after(ms(in.timeout_secs));
  if (const auto cec = co_await connect_from(stream, in.address)) {
    out.error = "connect: " + cec.message();
    co_return;
  }
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(in.method), in.target, 11};
  req.set(bhttp::field::host, in.address + ":" + std::to_string(kPort));
  for (const auto& [k, v] : in.headers) req.set(k, v);
  if (!in.body.empty()) {
    // Comes after the caller's headers, so with a body this type replaces a Content-Type given
    // there.
    req.set(bhttp::field::content_type, in.content_type);
    req.body() = in.body;
  }
  req.keep_alive(false);
  // Must follow the body, because it derives Content-Length from it.
  req.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(stream, req, kAwait);
  if (wec) {
    out.error = "write: " + wec.message();
    co_return;
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's default limit for a response body is 8 MiB; an answer above this one ends as a read
  // error.
  parser.body_limit(64 * 1024 * 1024);
  auto [rec, rn] = co_await bhttp::async_read(stream, buf, parser, kAwait);
  if (rec) {
    out.error = rec == beast::error::timeout ? "no answer within " + std::to_string(in.timeout_secs) + " s"
                                             : "read: " + rec.message();
    co_return;
  }
  out.status = static_cast<int>(parser.get().result_int());
  // Repeated headers stay separate entries in the order they came; header() relies on the
  // lower-case names for its plain comparison.
  for (const auto& field : parser.get())
    out.headers.emplace_back(nusk_ws_server::http::ascii_lower(field.name_string()), std::string(field.value()));
  out.body = std::move(parser.get().body());
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Null when the message holds another type. The pointer leads into `m`, so it must not outlive it.
template <class T>
const T* as(const Msg& m) {
  return std::get_if<T>(&m.v);
}

}  // namespace

std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

HttpRequest request(std::string method, std::string target, std::string body) {
  HttpRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  return req;
}

HttpResult http_request(const HttpRequest& req) {
  HttpResult out;
  const auto start = Clock::now();
  asio::io_context ioc;
  // The lambda and the coroutine hold references to this frame, which is sound because run() below
  // returns only once they have finished. An exception becomes the result's error text instead of
  // leaving this function.
  asio::co_spawn(ioc, exchange(req, out), [&](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      out.error = x.what();
    }
  });
  ioc.run();
  out.secs = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

// Folds one message into the view. A change to a channel, send or bus the view doesn't know, or
// one that comes before the first MixerState, alters nothing in the mix but still counts in
// `texts` and returns true. It takes no lock: a caller with a shared view must hold its own.
bool apply_message(View& v, const std::string& text) {
  auto parsed = nusk_ws_server::protocol::parse_server_message(text);
  if (!parsed.ok()) return false;
  const Msg& m = *parsed;
  ++v.texts;
  // The lookups return pointers into `v.mix`, good only until the next MixerState replaces it.
  auto channel = [&](uint64_t id) -> nusk_core::audio_types::ChannelState* {
    if (!v.mix) return nullptr;
    for (auto& c : v.mix->channels)
      if (c.id == id) return &c;
    return nullptr;
  };
  auto send = [&](uint64_t ch, uint64_t bus) -> nusk_core::audio_types::BusSend* {
    auto* c = channel(ch);
    if (!c) return nullptr;
    for (auto& s : c->sends)
      if (s.bus_id == bus) return &s;
    return nullptr;
  };
  auto bus = [&](uint64_t id) -> nusk_core::audio_types::Bus* {
    if (!v.mix) return nullptr;
    for (auto& b : v.mix->buses)
      if (b.id == id) return &b;
    return nullptr;
  };
  if (auto* x = as<Msg::MixerState>(m)) {
    // Replaces the whole mix, dropping whatever earlier changes had built up.
    v.mix = MixerState{x->channels, x->buses};
    ++v.mix_states;
    for (const auto& b : x->buses) v.bus_volumes_seen.insert(b.volume);
  } else if (auto* x = as<Msg::ChannelVolumeChanged>(m)) {
    // This is the channel's level in one bus; MasterVolumeChanged below sets the channel's own
    // volume.
    if (auto* s = send(x->channel_id, x->bus_id)) s->volume = x->volume;
  } else if (auto* x = as<Msg::ChannelPanChanged>(m)) {
    if (auto* s = send(x->channel_id, x->bus_id)) s->pan = x->pan;
  } else if (auto* x = as<Msg::MasterVolumeChanged>(m)) {
    if (auto* c = channel(x->channel_id)) c->volume = x->volume;
  } else if (auto* x = as<Msg::MasterPanChanged>(m)) {
    if (auto* c = channel(x->channel_id)) c->pan = x->pan;
  } else if (auto* x = as<Msg::MuteChanged>(m)) {
    if (auto* c = channel(x->channel_id)) c->mute = x->mute;
  } else if (auto* x = as<Msg::SoloChanged>(m)) {
    if (auto* c = channel(x->channel_id)) c->solo = x->solo;
  } else if (auto* x = as<Msg::ChannelSendMuteChanged>(m)) {
    if (auto* s = send(x->channel_id, x->bus_id)) s->mute = x->mute;
  } else if (auto* x = as<Msg::ChannelSendHiddenChanged>(m)) {
    if (auto* s = send(x->channel_id, x->bus_id)) s->hidden = x->hidden;
  } else if (auto* x = as<Msg::ChannelEffectsChanged>(m)) {
    if (auto* c = channel(x->channel_id)) c->effects = x->effects;
  } else if (auto* x = as<Msg::BusMuteChanged>(m)) {
    if (auto* b = bus(x->bus_id)) b->mute = x->mute;
  } else if (auto* x = as<Msg::BusVolumeChanged>(m)) {
    if (auto* b = bus(x->bus_id)) b->volume = x->volume;
    // Recorded even when the bus is unknown, and never removed, so the set also holds volumes
    // since replaced.
    v.bus_volumes_seen.insert(x->volume);
  } else if (auto* x = as<Msg::SongLoaded>(m)) {
    v.song_id = x->song_id;
  } else if (auto* x = as<Msg::SetlistLoaded>(m)) {
    v.setlist = x->setlist_name;
  } else if (auto* x = as<Msg::TransportStateChanged>(m)) {
    v.playing = x->playing;
  } else if (auto* x = as<Msg::TransportPosition>(m)) {
    v.position = x->position_secs;
    v.duration = x->duration_secs;
    v.preroll = x->preroll;
    v.preroll_target = x->preroll_target_secs.value_or(0.0);
    // The local arrival time, from which a caller can tell how old `position` is.
    v.position_at = Clock::now();
  } else if (auto* x = as<Msg::RecordingStateChanged>(m)) {
    v.recording = x->recording;
  } else if (auto* x = as<Msg::RecordingCompleted>(m)) {
    v.completed_files.insert(v.completed_files.end(), x->file_paths.begin(), x->file_paths.end());
  } else if (auto* x = as<Msg::PanicStateChanged>(m)) {
    v.panic = x->active;
  } else if (auto* x = as<Msg::Error>(m)) {
    v.errors.push_back(x->message);
  } else if (as<Msg::AccessRequest>(m) || as<Msg::AccessRequestCancelled>(m)) {
    ++v.access_messages;
  } else if (auto* x = as<Msg::AccessGranted>(m)) {
    v.token = x->token;
    v.pending = false;
  } else if (as<Msg::AccessPending>(m)) {
    v.pending = true;
  } else if (auto* x = as<Msg::AccessDenied>(m)) {
    v.denied = x->reason;
    v.pending = false;
  }
  return true;
}

// State shared between threads: `mu` guards `view`, `error`, `handshake_done` and `closed`, while
// `ws` and `writing` belong to the io thread. `ioc` is declared before `work` and `ws` because
// both are built on it and must be destroyed first.
struct WsClient::Impl {
  explicit Impl(WsOptions o) : options(std::move(o)), work(asio::make_work_guard(ioc)), ws(ioc) {}

  WsOptions options;
  asio::io_context ioc;
  // Keeps run() from returning when nothing is pending, as on a connection that doesn't read;
  // close() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  websocket::stream<beast::tcp_stream> ws;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  View view;
  std::string error;
  // Set on failure too; `error` tells the two apart.
  bool handshake_done = false;
  bool closed = false;
  std::deque<std::string> outbox;  // touched on the io thread only
  bool writing = false;

  // Call on the io thread only. A WebSocket stream allows one write at a time, so `writing` turns
  // further calls away and the completion handler starts the next.
  void write_next(WsClient* self) {
    if (writing || outbox.empty() || !self->open_.load()) return;
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(outbox.front()), [this, self](beast::error_code ec, size_t) {
      writing = false;
      // The text leaves the queue only now, since the write was using its bytes; adding to the
      // back of a deque leaves the front in place.
      outbox.pop_front();
      if (ec) {
        end(self, "write: " + ec.message());
        return;
      }
      write_next(self);
    });
  }

  void end(WsClient* self, const std::string& why) {
    std::lock_guard lock(mu);
    if (error.empty()) error = why;  // before open() turns false, so that a closed connection says why
    self->open_.store(false);
    closed = true;
    changed.notify_all();
  }

  asio::awaitable<void> run(WsClient* self) {
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(ms(options.connect_timeout_secs));
    beast::error_code cec;
    const auto address = asio::ip::make_address(options.address, cec);
    if (!cec) lowest.socket().open(address.is_v4() ? tcp::v4() : tcp::v6(), cec);
    // Between open and connect, because TCP settles its window scaling from the buffer size during
    // the connection's handshake.
    if (!cec && options.receive_buffer)
      lowest.socket().set_option(asio::socket_base::receive_buffer_size(*options.receive_buffer), cec);
    if (!cec) lowest.socket().bind(tcp::endpoint(address, 0), cec);
    if (!cec)
      std::tie(cec) =
          co_await lowest.async_connect(tcp::endpoint(asio::ip::make_address(kLoopback), kPort), kAwait);
    if (!cec) {
      const std::string origin = options.origin;
      ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(bhttp::field::origin, origin);
      }));
      const std::string target = options.query.empty() ? "/ws" : "/ws?" + options.query;
      auto [hec] = co_await ws.async_handshake(options.address + ":3001", target, kAwait);
      cec = hec;
    }
    // The deadline covered connecting and the handshake; left in force, it would cut off an
    // established connection later.
    lowest.expires_never();
    if (!cec) ws.read_message_max(64 * 1024 * 1024);
    {
      std::lock_guard lock(mu);
      // Open before the waiters hear of the handshake: what they send at once is queued, not dropped.
      if (!cec) self->open_.store(true);
      handshake_done = true;
      if (cec) {
        error = "handshake: " + cec.message();
        closed = true;
      }
      changed.notify_all();
    }
    if (cec) co_return;
    write_next(self);
    if (!options.read) co_return;  // the socket stays open, unread, until close()
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, kAwait);
      if (ec) {
        end(self, ec == websocket::error::closed ? "closed by the server: " + std::to_string(ws.reason().code)
                                                 : "read: " + ec.message());
        co_return;
      }
      if (!ws.got_text()) {
        // Binary frames are never parsed and don't count in `texts`.
        if (options.record_binary) {
          std::lock_guard lock(mu);
          view.binary_times.push_back(Clock::now());
          changed.notify_all();
        }
        continue;
      }
      const std::string text = beast::buffers_to_string(buf.data());
      std::optional<std::string> answer;
      if (options.approver) {
        if (auto parsed = nusk_ws_server::protocol::parse_server_message(text); parsed.ok()) {
          if (auto* r = as<Msg::AccessRequest>(*parsed)) {
            answer = std::string(r->bus_id ? R"({"type":"ApproveAccess","connection_id":")"
                                           : R"({"type":"RejectAccess","connection_id":")") +
                     r->connection_id + "\"}";
          }
        }
      }
      {
        std::lock_guard lock(mu);
        apply_message(view, text);
        changed.notify_all();
      }
      if (answer) {
        // No post is needed, as the coroutine already runs on the io thread.
        outbox.push_back(std::move(*answer));
        write_next(self);
      }
    }
  }
};

WsClient::WsClient(WsOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Spawned before the thread exists, so nothing runs until ioc.run() starts. The captured `this`
  // must keep its address, which the deleted copy operations ensure.
  asio::co_spawn(impl_->ioc, impl_->run(this), [this](std::exception_ptr e) {
    if (e) impl_->end(this, "failed");
  });
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

WsClient::~WsClient() { close(); }

bool WsClient::wait_connected() {
  std::unique_lock lock(impl_->mu);
  // Two seconds beyond the connection's own deadline (12 for the default 10), so that this
  // deadline fires first and leaves its reason in `error`.
  impl_->changed.wait_for(lock, ms(impl_->options.connect_timeout_secs + 2), [&] { return impl_->handshake_done; });
  return impl_->handshake_done && impl_->error.empty();
}

std::string WsClient::error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->error;
}

// True means queued, not delivered: a later write failure shows up in error() and open().
bool WsClient::send(std::string text) {
  if (!open_.load()) return false;
  asio::post(impl_->ioc, [this, t = std::move(text)]() mutable {
    impl_->outbox.push_back(std::move(t));
    impl_->write_next(this);
  });
  return true;
}

View WsClient::view() const {
  std::lock_guard lock(impl_->mu);
  return impl_->view;
}

// A closed connection ends the wait early, and the predicate is then tested once more, so a state
// reached just before closing still counts. It runs with `mu` held and must not call view() or
// error() on this client, which would deadlock.
bool WsClient::wait_for(const std::function<bool(const View&)>& pred, double secs) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, ms(secs), [&] { return pred(impl_->view) || impl_->closed; }) &&
         pred(impl_->view);
}

// Repeated calls return at the joinable() check, so the destructor may follow an explicit close.
// The socket is closed on the io thread that owns it; pending operations then fail, the coroutine
// ends, and without the work guard run() returns and the join completes. No WebSocket close frame
// is sent.
void WsClient::close() {
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->ioc, [this] {
    open_.store(false);
    beast::error_code ignored;
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
    impl_->work.reset();
  });
  impl_->thread.join();
}

// IPv4 only. An address that doesn't parse, or a failed bind or connect, leaves `fd_` at -1 and
// ok() false.
RawConnection::RawConnection(const std::string& address, const std::string& to) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in a = from;
  if (inet_pton(AF_INET, address.c_str(), &from.sin_addr) != 1 || inet_pton(AF_INET, to.c_str(), &a.sin_addr) != 1)
    return;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  a.sin_port = htons(kPort);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 in the source, so its destructor doesn't close the descriptor that moved here.
RawConnection::RawConnection(RawConnection&& o) noexcept
    : closed(o.closed), fd_(std::exchange(o.fd_, -1)), in_(std::move(o.in_)), head_(std::move(o.head_)) {}

bool RawConnection::send(const std::string& bytes) {
  size_t sent = 0;
  while (ok() && sent < bytes.size()) {
    // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a closed peer
    // into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return ok();
}

// Tests `done` before reading, so bytes already buffered can satisfy it without a wait. It also
// returns true when the peer has closed, so callers must check their condition again.
bool RawConnection::read_until(const std::function<bool()>& done, double secs) {
  const auto end = Clock::now() + ms(secs);
  while (ok() && !done() && !closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is recomputed against
    // the fixed end.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    in_.append(buf, static_cast<size_t>(n));
  }
  return done() || closed;
}

// Cuts one answer from the front of the buffer. For "HTTP/1.1 200 OK", "Content-Length: 5" and the
// body "hello", the head ends at 34, the answer is whole at 34 + 4 + 5 = 43 bytes, and the status
// is the three characters at offset 9.
std::pair<int, std::string> RawConnection::answer(double secs) {
  size_t head_end = std::string::npos, length = 0;
  auto whole = [&] {
    head_end = in_.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string lower = nusk_ws_server::http::ascii_lower(std::string_view(in_).substr(0, head_end));
    // Lower-casing keeps the length, so the offset also fits `in_`; 18 is the length of the
    // searched text. Without the header the body counts as empty.
    const auto at = lower.find("\r\ncontent-length: ");
    length = at != std::string::npos ? std::stoul(in_.substr(at + 18)) : 0;
    return in_.size() >= head_end + 4 + length;
  };
  if (!read_until(whole, secs) || !whole()) return {0, {}};
  const int status = in_.size() > 12 && in_.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(in_.substr(9, 3)) : 0;
  head_ = in_.substr(0, head_end);
  std::string body = in_.substr(head_end + 4, length);
  in_.erase(0, head_end + 4 + length);
  return {status, body};
}

}  // namespace nusk_soak
