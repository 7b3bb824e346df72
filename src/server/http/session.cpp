#include "server/http/session.hpp"
#include "server/http/text.hpp"

#include <array>
#include <vector>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "server/http/body_stream.hpp"
#include "server/http/buffer_room.hpp"
#include "server/http/chunk_framing.hpp"
#include "server/http/cors.hpp"

namespace nusk_ws_server::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);   // a request header
constexpr auto kWriteTimeout = std::chrono::seconds(30);  // one response
constexpr uint32_t kHeaderLimit = 16 * 1024;  // a token is about 200 bytes
constexpr size_t kReadPiece = 16 * 1024;       // read at once for a header or a JSON body
// Dropping an unread body before closing: until the client pauses this long, at most this much
// and for at most this long in all.
constexpr auto kLingerPause = std::chrono::seconds(2);
constexpr auto kLingerTotal = std::chrono::seconds(10);
constexpr uint64_t kLingerLimit = 64 * 1024 * 1024;
constexpr size_t kLingerPiece = 16 * 1024;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// The Server field of the 101 answer (REST answers carry none).
constexpr std::string_view kUpgradeServerName = "NUSK";

// The reading of a body that ran past its deadline, as the socket's own timeout words it.
std::string timed_out_text() { return beast::error_code(beast::error::timeout).message(); }

// Ends the reading side of the socket once the clock passes the armed deadline: a body that did
// not arrive in time. The pending read, and every later one, then ends (an answer can still be
// written). Armed, disarmed and fired on the session's strand (the clock's call-back posts
// there); it lives no longer than the body it watches.
class BodyDeadline : public std::enable_shared_from_this<BodyDeadline> {
 public:
  BodyDeadline(kit::Clock& clock, asio::ip::tcp::socket& socket)
      : clock_(clock), socket_(socket), ex_(socket.get_executor()) {}
  ~BodyDeadline() { disarm(); }

  void arm(kit::Clock::duration d) {
    disarm();
    const uint64_t gen = ++gen_;
    timer_ = clock_.call_at(clock_.now() + d, [weak = weak_from_this(), gen, ex = ex_] {
      asio::post(ex, [weak, gen] {
        if (auto self = weak.lock()) self->fire(gen);
      });
    });
  }
  void disarm() {
    if (timer_) clock_.cancel(timer_);
    timer_ = 0;
  }
  bool expired() const { return expired_; }

 private:
  void fire(uint64_t gen) {
    if (gen != gen_ || timer_ == 0) return;
    timer_ = 0;
    expired_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
    socket_.cancel(ignored);
  }

  kit::Clock& clock_;
  asio::ip::tcp::socket& socket_;
  asio::any_io_executor ex_;
  uint64_t timer_ = 0;
  uint64_t gen_ = 0;
  bool expired_ = false;
};


bool expects_continue(const bhttp::request<bhttp::string_body>& req) {
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && ascii_lower(it->value()) == "100-continue";
}

bool is_decimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The one Transfer-Encoding the server reads: one field naming the chunked coding and nothing
// else. (A coding before it, such as gzip, would leave the body's bytes unread as what they are.)
bool is_chunked_alone(const bhttp::fields& h) {
  if (h.count(bhttp::field::transfer_encoding) != 1) return false;
  return ascii_iequals(trim_ows(h[bhttp::field::transfer_encoding]), "chunked");
}

// The header leaves the length of the body unknown or ambiguous: a Transfer-Encoding other than
// the chunked coding alone, one in an HTTP/1.0 request, one beside a Content-Length; or anything
// but exactly one Content-Length field holding one decimal number (a list, or the field repeated,
// even with equal values). Such a request cannot be told apart from what follows it on the
// connection.
bool length_is_ambiguous(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& h = parser.get();
  const size_t lengths = h.count(bhttp::field::content_length);
  if (h.find(bhttp::field::transfer_encoding) != h.end())
    return lengths > 0 || h.version() < 11 || !parser.chunked() || !is_chunked_alone(h);
  if (lengths == 0) return false;
  return lengths > 1 || !is_decimal(h[bhttp::field::content_length]);
}

// The parser's own refusals of a header whose body length it cannot determine.
bool is_framing_error(const beast::error_code& ec) {
  return ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length ||
         ec == bhttp::error::bad_transfer_encoding;
}

Request to_request(const bhttp::request<bhttp::string_body>& in, const PeerAddress& peer) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  r.version = in.version();
  for (const auto& f : in) r.headers.emplace_back(ascii_lower(f.name_string()), std::string(f.value()));
  r.peer = peer;
  return r;
}

// After answering a request whose body was left unread: stop sending, then read and drop what
// the client still sends for a short while, so that closing the socket does not reset the
// connection before the client has read the answer. What is dropped passes through a piece of
// memory charged to the share (a small one when the budget has no room for the usual).
asio::awaitable<void> linger(beast::tcp_stream& stream, BudgetShare& share) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::vector<char> scratch(share.resize(share.size() + kLingerPiece) ? kLingerPiece : 512);
  uint64_t dropped = 0;
  const auto end = std::chrono::steady_clock::now() + kLingerTotal;
  while (dropped < kLingerLimit) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(kLingerPause, left));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kAwait);
    if (ec) break;
    dropped += n;
  }
}

struct ParseOutcome {
  beast::error_code ec;
  bool over_budget = false;  // a read that the memory budget could not take was not made
  size_t parsed = 0;         // bytes the parser took
};

// The last `n` bytes of the buffer.
std::string_view last_bytes(const beast::flat_buffer& buffer, size_t n) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()) + data.size() - n, n};
}

// Feeds `parser` from `buffer`, reading from the socket in pieces of at most kReadPiece, until
// `done(parser)`. Before each read the share is set to what the request holds: `held`, plus
// `per_parsed` bytes for each byte the parser took (a header's lines are kept in its fields), plus
// the buffer's capacity after the read; a read the budget cannot take is not made. A chunked
// body's `framing` is told of every byte read.
template <class Parser, class Done>
asio::awaitable<ParseOutcome> parse_until(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                          BudgetShare& share, uint64_t held, uint64_t per_parsed, Done done,
                                          ChunkFraming* framing = nullptr) {
  ParseOutcome out;
  for (;;) {
    while (buffer.size() > 0 && !done(parser)) {
      beast::error_code ec;
      const size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      out.parsed += used;
      if (ec == bhttp::error::need_more) {
        if (used == 0) break;
        continue;
      }
      if (ec) {
        out.ec = ec;
        co_return out;
      }
      if (used == 0) break;
    }
    if (done(parser)) co_return out;
    const size_t n = std::min(std::max<size_t>(512, buffer.capacity() - buffer.size()), kReadPiece);
    if (!share.resize(held + per_parsed * out.parsed + capacity_after_prepare(buffer, n))) {
      out.over_budget = true;
      co_return out;
    }
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(n), kAwait);
    buffer.commit(got);
    if (framing && got > 0) {
      if (const auto fec = framing->arrived(last_bytes(buffer, got))) {
        out.ec = fec;
        co_return out;
      }
    }

    if (ec == asio::error::eof) {
      // The stream ended: a request must have been complete by then.
      if (!parser.got_some()) {
        out.ec = bhttp::error::end_of_stream;
        co_return out;
      }
      parser.put_eof(ec);
      if (!ec && !done(parser)) ec = bhttp::error::partial_message;
    }
    if (ec) {
      out.ec = ec;
      co_return out;
    }
  }
}

// The body of an upload, read into the handler's buffer piece by piece as the handler asks for
// it; the route's limit stays set on the parser, so a chunked body is cut off at the limit too.
// The body must keep moving: each kBodyDeadline from the handler's first read, or from the last
// time it had moved kUploadProgressBytes, must bring that much again, or the reading fails as
// timed out.
//
// The socket is read in pieces of up to kBodyReadSize into the connection's buffer, and the parser
// copies the body out of it into the handler's buffer. (Beast's own read_some sizes each read by
// the buffer's spare capacity, which after a small request header is a few hundred bytes: a large
// upload then costs a system call and a wake-up per half kilobyte.)
class SessionBodyStream : public BodyStream {
 public:
  static constexpr size_t kBodyReadSize = 256 * 1024;

  SessionBodyStream(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                    bhttp::request_parser<bhttp::string_body>&& header_parser, uint64_t limit, kit::Clock& clock)
      : stream_(stream),
        buffer_(buffer),
        parser_(std::move(header_parser)),
        deadline_(std::make_shared<BodyDeadline>(clock, stream.socket())) {
    parser_.body_limit(limit);
    if (parser_.chunked()) {
      framing_.emplace(limit);
      // What arrived with the header.
      if (auto ec = framing_->arrived(last_bytes(buffer_, buffer_.size()))) failure_ = failure_of(ec);
    }
  }
  // The connection keeps its buffer for later requests: give back the room the body took.
  ~SessionBodyStream() override { buffer_.shrink_to_fit(); }

  asio::awaitable<BodyRead> read_some(std::span<char> buf) override {
    if (failure_) co_return *failure_;
    if (!started_) {
      started_ = true;
      deadline_->arm(kBodyDeadline);
    }
    for (;;) {
      if (parser_.is_done()) {
        deadline_->disarm();
        co_return BodyRead{0, true, false, {}};
      }
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      body.more = true;
      boost::system::error_code ec;
      size_t used = 0;
      if (buffer_.size() > 0) {
        used = parser_.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      }
      if (ec) co_return fail(ec);
      const size_t got = buf.size() - parser_.get().body().size;
      moved_ += got;
      if (moved_ >= kUploadProgressBytes) {
        moved_ = 0;
        deadline_->arm(kBodyDeadline);
      }
      if (got > 0) co_return BodyRead{got, false, false, {}};
      if (used > 0) continue;  // a chunk header was taken: parse on before reading more
      // What waits in the buffer is the start of a trailer (a chunk-size line is short): one
      // longer than a read is more than the upload is charged for.
      if (buffer_.size() >= kBodyReadSize) co_return fail(bhttp::error::body_limit);
      stream_.expires_never();  // the deadline above stands in for the socket's own timeout
      auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(kBodyReadSize), kAwait);
      buffer_.commit(n);
      if (framing_ && n > 0) {
        if (auto fec = framing_->arrived(last_bytes(buffer_, n))) co_return fail(fec);
      }
      if (rec == asio::error::eof) rec = bhttp::error::partial_message;
      if (rec) co_return fail(rec);
    }
  }

  // The body was read to its end: the connection can serve the next request.
  bool complete() const { return !failure_ && parser_.is_done(); }

 private:
  BodyRead failure_of(const boost::system::error_code& ec) const {
    BodyRead r;
    if (ec == bhttp::error::body_limit) {
      r.too_large = true;
    } else {
      r.error = deadline_->expired() ? timed_out_text() : ec.message();
    }
    return r;
  }
  BodyRead fail(const boost::system::error_code& ec) {
    failure_ = failure_of(ec);
    deadline_->disarm();
    return *failure_;
  }

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body> parser_;
  std::shared_ptr<BodyDeadline> deadline_;
  bool started_ = false;
  uint64_t moved_ = 0;  // since the deadline was last armed
  std::optional<ChunkFraming> framing_;  // a chunked body's
  std::optional<BodyRead> failure_;
};

// Writes one response; false when the connection failed.
asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& res, unsigned version, bool keep) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (auto& [name, value] : res.headers) out.set(name, value);
  out.body() = std::move(res.body);
  if (res.head_length) {
    out.content_length(*res.head_length);
  } else {
    out.prepare_payload();
  }
  out.keep_alive(keep);
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await bhttp::async_write(stream, out, kAwait);
  co_return !ec;
}

asio::awaitable<void> upgrade(beast::tcp_stream stream, const bhttp::request<bhttp::string_body>& req,
                              Response res, HandleSocket handle_socket, ConnectionHold hold,
                              std::shared_ptr<PeerLimits> limits) {
  WsStream ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // The library names itself and its version in a Server field it adds whenever the decorator
  // leaves none: the field is set to a value that names neither.
  ws.set_option(websocket::stream_base::decorator([headers = res.headers](websocket::response_type& out) {
    for (const auto& [name, value] : headers) out.set(name, value);
    out.set(bhttp::field::server, kUpgradeServerName);
  }));
  ws.read_message_max(kWsMessageLimit);
  ws.write_buffer_bytes(kWsWriteBuffer);
  auto [ec] = co_await ws.async_accept(req, kAwait);
  if (ec) co_return;  // the client went away after the handshake: nothing more happens
  if (handle_socket)
    handle_socket(std::move(ws), std::move(res.upgrade->params), res.upgrade->is_localhost, std::move(hold),
                  std::move(limits));
}

// A request answered at once, whose connection is then closed; what the client still sends is
// dropped.
asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version, BudgetShare& share, uint16_t status,
                             std::string_view text) {
  Response r = text_response(status, std::string(text));
  add_cors_headers(r);
  if (co_await write_response(stream, r, version, false)) co_await linger(stream, share);
}

// A request that would pass the memory budget of remote requests.
asio::awaitable<void> refuse_busy(beast::tcp_stream& stream, unsigned version, BudgetShare& share) {
  co_await refuse(stream, version, share, 503, kServerBusyText);
}

// What one connection's requests work on: its stream, the buffer the stream is read into, what
// the requests hold of the memory budget, and the clock the body deadlines are measured on.
struct Connection {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  BudgetShare& share;
  kit::Clock& clock;
};

// What the connection does once a request is done with.
enum class Then { ServeAnother, Close, Upgraded };

// A request that is not HTTP gets a plain 400; a closed or silent connection just ends.
asio::awaitable<void> answer_unreadable(beast::tcp_stream& stream, const beast::error_code& hec) {
  const bool not_http = hec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                        hec != bhttp::error::end_of_stream && hec != bhttp::error::partial_message;
  if (!not_http) co_return;
  bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
  bad.keep_alive(false);
  bad.prepare_payload();
  stream.expires_after(kWriteTimeout);
  co_await bhttp::async_write(stream, bad, kAwait);
}

// Reads the next request's header into `parser`; the bytes the parser took, or nothing when the
// connection ends here (after the client was answered where there is an answer).
asio::awaitable<std::optional<size_t>> read_header(Connection& c, bhttp::request_parser<bhttp::string_body>& parser) {
  c.stream.expires_after(kReadTimeout);
  // The header's lines are held twice once parsed: in the parser's fields and in the request.
  const auto head = co_await parse_until(c.stream, c.buffer, parser, c.share, 0, 2,
                                         [](const auto& p) { return p.is_header_done(); });
  if (head.over_budget) {
    co_await refuse_busy(c.stream, 11, c.share);
    co_return std::nullopt;
  }
  // A request whose end cannot be found: nothing after its header can be read as a request.
  if (is_framing_error(head.ec) || (!head.ec && length_is_ambiguous(parser))) {
    co_await refuse(c.stream, 11, c.share, 400, kUnframedText);
    co_return std::nullopt;
  }
  if (head.ec) {
    co_await answer_unreadable(c.stream, head.ec);
    co_return std::nullopt;
  }
  co_return head.parsed;
}

// Tells a client that waits for it to send the body; false when that could not be written.
asio::awaitable<bool> send_continue(beast::tcp_stream& stream) {
  bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
  stream.expires_after(kWriteTimeout);
  auto [cec, cn] = co_await bhttp::async_write(stream, cont, kAwait);
  co_return !cec;
}

// How a request's body is taken.
struct BodyPlan {
  uint64_t limit = 0;     // the route's limit
  bool streamed = false;  // an upload, which its handler reads as a stream
  bool complete = true;   // false once the body is known not to be read to its end
  uint64_t charged = 0;   // what the body still to come is charged to the memory budget
};

// Sets the route's body limit and settles how the body is taken; nothing when the connection
// ends here.
asio::awaitable<std::optional<BodyPlan>> plan_body(Connection& c, bhttp::request_parser<bhttp::string_body>& parser,
                                                   Request& req, uint64_t header_bytes) {
  BodyPlan plan;
  plan.limit = body_limit_for(req.method, req.target);
  parser.body_limit(plan.limit);  // checked as a chunked body arrives
  plan.streamed = streams_body(req.method, req.target);
  const auto length = parser.content_length();
  if (length && *length > plan.limit) {
    req.body_too_large = true;  // announced too long: not read at all
    plan.complete = false;
  } else if (!parser.is_done()) {
    // The body is charged before any of it is asked for: a JSON body as long as announced (or
    // the route's limit when it comes in chunks), an upload the pieces it is read in.
    plan.charged = plan.streamed ? 2 * SessionBodyStream::kBodyReadSize : length ? *length : plan.limit;
    if (!c.share.resize(header_bytes + c.buffer.capacity() + plan.charged)) {
      co_await refuse_busy(c.stream, req.version, c.share);
      co_return std::nullopt;
    }
    if (expects_continue(parser.get())) {
      const bool sent = co_await send_continue(c.stream);
      if (!sent) co_return std::nullopt;
    }
  }
  co_return plan;
}

// Reads a JSON body to its end, with one deadline for the whole body however it is cut into
// pieces; a body too large or not read is marked on the request. False when the connection ends
// here.
asio::awaitable<bool> read_body(Connection& c, bhttp::request_parser<bhttp::string_body>& parser, Request& req,
                                BodyPlan& plan, uint64_t header_bytes) {
  auto deadline = std::make_shared<BodyDeadline>(c.clock, c.stream.socket());
  deadline->arm(kBodyDeadline);
  c.stream.expires_never();
  std::optional<ChunkFraming> framing;
  ParseOutcome body;
  if (parser.chunked()) {
    framing.emplace(plan.limit);
    body.ec = framing->arrived(last_bytes(c.buffer, c.buffer.size()));  // what came with the header
  }
  if (!body.ec)
    body = co_await parse_until(c.stream, c.buffer, parser, c.share, header_bytes + plan.charged, 0,
                                [](const auto& p) { return p.is_done(); }, framing ? &*framing : nullptr);
  if (body.over_budget) {
    co_await refuse_busy(c.stream, req.version, c.share);
    co_return false;
  }
  if (body.ec == bhttp::error::body_limit) {
    req.body_too_large = true;
  } else if (body.ec) {
    req.body_error = deadline->expired() ? timed_out_text() : body.ec.message();
  }
  plan.complete = !body.ec;
  co_return true;
}

// The body as the request got it: whether it was read to its end, and the stream an upload's
// handler reads it from.
struct TakenBody {
  bool complete = true;
  std::shared_ptr<SessionBodyStream> stream;
};

// Gives the request its body; nothing when the connection ends here.
asio::awaitable<std::optional<TakenBody>> take_body(Connection& c, bhttp::request_parser<bhttp::string_body>& parser,
                                                    Request& req, uint64_t header_bytes) {
  auto plan = co_await plan_body(c, parser, req, header_bytes);
  if (!plan) co_return std::nullopt;
  TakenBody taken;
  // An upload's body is left to its handler, which reads it as a stream.
  if (plan->complete && plan->streamed) {
    taken.stream = std::make_shared<SessionBodyStream>(c.stream, c.buffer, std::move(parser), plan->limit, c.clock);
    req.body_stream = taken.stream;
  }
  if (!taken.stream && plan->complete && !parser.is_done()) {
    const bool read = co_await read_body(c, parser, req, *plan, header_bytes);
    if (!read) co_return std::nullopt;
  }
  if (plan->complete && !taken.stream) req.body = std::move(parser.get().body());
  taken.complete = plan->complete;
  co_return taken;
}

// The route's answer to the request, from the route the header decided where it did. An upload's
// body stream is closed once the handler is done with it, and tells whether it was read to its end.
asio::awaitable<Response> run_handler(Connection& c, const Router& router, Request& req,
                                      const std::optional<Router::Match>& decided, TakenBody& body) {
  c.stream.expires_never();  // a handler may wait (for an engine restart, a preload)
  Response res;
  if (decided)
    res = co_await router.handle(req, *decided);
  else
    res = co_await router.handle(req);
  if (body.stream) {
    body.complete = body.stream->complete();
    req.body_stream.reset();
    body.stream.reset();
  }
  co_return res;
}

// What an answer holds in memory while it is written: its body and its header lines (with room
// for the status line and the fields the writer adds).
uint64_t answer_bytes(const Response& res) {
  uint64_t n = res.body.size() + 128;
  for (const auto& [name, value] : res.headers) n += name.size() + value.size() + 4;
  return n;
}

// Requests that change nothing: their answer may be refused when it does not fit the budget.
bool changes_nothing(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Writes an answer, charged to the connection's share of the memory budget from now until it is
// written or the connection ends. The answer to a request that changed nothing is replaced by 503
// (and the connection closed) when it does not fit; the answer to one that acted is written
// whatever it holds (its route bounds it). A body not read to its end leaves the connection
// unusable for another request: what the client still sends is dropped, and the connection
// closed.
asio::awaitable<Then> respond(Connection& c, Response& res, const Request& req, bool client_keep_alive,
                              bool body_complete) {
  const uint64_t held = c.share.size();
  const uint64_t charged = held + answer_bytes(res);
  if (!c.share.resize(charged)) {
    if (changes_nothing(req.method)) {
      res = Response{};
      co_await refuse_busy(c.stream, req.version, c.share);
      co_return Then::Close;
    }
    c.share.force(charged);
  }
  const bool keep = client_keep_alive && body_complete;
  const bool written = co_await write_response(c.stream, res, req.version, keep);
  (void)c.share.resize(held);
  if (!written) co_return Then::Close;
  if (keep) co_return Then::ServeAnother;
  if (!body_complete) co_await linger(c.stream, c.share);
  co_return Then::Close;
}

// Serves the connection's next request.
asio::awaitable<Then> serve_request(Connection& c, SessionSetup& setup) {
  const Router& router = *setup.router;
  // Waiting for the next request, the connection holds only what it has already received.
  (void)c.share.resize(0);
  if (c.buffer.size() == 0) c.buffer.shrink_to_fit();
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // the route's limit is set once the target is known
  const auto header_size = co_await read_header(c, parser);
  if (!header_size) co_return Then::Close;

  Request req = to_request(parser.get(), setup.peer);
  req.limits = setup.limits;
  const bool client_keep_alive = parser.get().keep_alive();
  const uint64_t header_bytes = 2 * *header_size;

  // What the header alone decides (the access check above all) is answered before any of the
  // body is read or even asked for; a body the client sends anyway is dropped, and the
  // connection closed. A request with a body to come is checked again once it has arrived.
  c.stream.expires_never();
  auto resolved = co_await router.resolve(req);
  if (auto* early = std::get_if<Response>(&resolved)) {
    const Then then = co_await respond(c, *early, req, client_keep_alive, parser.is_done());
    co_return then;
  }
  std::optional<Router::Match> decided;
  if (parser.is_done()) decided = std::get<Router::Match>(std::move(resolved));

  auto body = co_await take_body(c, parser, req, header_bytes);
  if (!body) co_return Then::Close;

  Response res = co_await run_handler(c, router, req, decided, *body);
  if (res.upgrade) {
    co_await upgrade(std::move(c.stream), parser.get(), std::move(res), std::move(setup.handle_socket),
                     std::move(setup.hold), std::move(setup.limits));
    co_return Then::Upgraded;
  }
  const Then then = co_await respond(c, res, req, client_keep_alive, body->complete);
  co_return then;
}

// Serves the connection's requests one after another, until it closes or becomes a WebSocket.
asio::awaitable<void> serve(beast::tcp_stream stream, SessionSetup setup) {
  kit::Clock& clock = setup.clock ? *setup.clock : kit::steady_clock();
  beast::flat_buffer buffer;
  // What this connection's requests hold of the memory budget (nothing for this computer).
  BudgetShare share = setup.limits ? setup.limits->share() : BudgetShare{};
  Connection conn{stream, buffer, share, clock};
  for (;;) {
    const Then then = co_await serve_request(conn, setup);
    if (then == Then::Upgraded) co_return;  // the stream went to the WebSocket
    if (then == Then::Close) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::optional<Request> parse_request(std::string_view bytes, const PeerAddress& peer) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  size_t used = 0;
  while (!ec && !parser.is_header_done() && used < bytes.size()) {
    used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == bhttp::error::need_more) break;
  }
  if (!parser.is_header_done() || length_is_ambiguous(parser)) return std::nullopt;
  Request req = to_request(parser.get(), peer);
  const uint64_t limit = body_limit_for(req.method, req.target);
  parser.body_limit(limit);
  if (auto length = parser.content_length(); length && *length > limit) {
    req.body_too_large = true;
    return req;
  }
  ec = {};
  if (parser.chunked()) ec = ChunkFraming(limit).arrived(bytes.substr(used));
  while (!ec && !parser.is_done() && used < bytes.size()) {
    used += parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
  }
  if (ec == bhttp::error::body_limit) {
    req.body_too_large = true;
  } else if (ec && ec != bhttp::error::need_more) {
    req.body_error = ec.message();
  } else if (!parser.is_done()) {
    req.body_error = "incomplete body";
  } else {
    req.body = std::move(parser.get().body());
  }
  return req;
}

void start_session(asio::ip::tcp::socket socket, SessionSetup setup) {
  auto ex = socket.get_executor();
  asio::co_spawn(ex, serve(beast::tcp_stream(std::move(socket)), std::move(setup)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     nusk_core::logf(nusk_core::LogLevel::Error, "nusk_ws_server::http", "connection error: {}", ex.what());
                   }
                 });
}

}  // namespace nusk_ws_server::http
