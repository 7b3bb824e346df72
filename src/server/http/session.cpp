#include "server/http/session.hpp"
#include "server/http/text.hpp"

#include <array>
#include <bit>
#include <iterator>
#include <vector>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "server/http/cors.hpp"
#include "server/http/session_read.hpp"

namespace nusk_ws_server::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace detail;

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(30);   // a request header
constexpr auto kWriteTimeout = std::chrono::seconds(30);  // one response
constexpr uint32_t kHeaderLimit = 16 * 1024;  // a token is about 200 bytes
// Dropping an unread body before closing: until the client pauses this long, at most this much
// and for at most this long in all.
constexpr auto kLingerPause = std::chrono::seconds(2);
constexpr auto kLingerTotal = std::chrono::seconds(10);
constexpr uint64_t kLingerLimit = 64 * 1024 * 1024;
constexpr size_t kLingerPiece = 16 * 1024;
// The Server field of the 101 answer (REST answers carry none).
constexpr std::string_view kUpgradeServerName = "NUSK";

// What a parsed head holds in memory: its parsed fields (parsed_fields_cost), and its lines once
// more in the request, with a pair of strings for every field in the request's list, which may
// have room for up to twice the fields.
uint64_t head_cost(uint64_t bytes, const bhttp::request<bhttp::string_body>& head) {
  const auto fields = static_cast<uint64_t>(std::distance(head.begin(), head.end()));
  return parsed_fields_cost(bytes, fields) + bytes + std::bit_ceil(fields) * sizeof(Headers::value_type);
}

bool expects_continue(const bhttp::request<bhttp::string_body>& req) {
  auto it = req.find(bhttp::field::expect);
  return it != req.end() && ascii_lower(it->value()) == "100-continue";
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
  // The head's fields are counted as its bytes arrive, from what followed the last request on.
  HeadFieldCount fields;
  ParseOutcome head;
  head.ec = fields.arrived(last_bytes(c.buffer, c.buffer.size()));
  // While it arrives, the header's lines are held once, in the parser's fields.
  if (!head.ec)
    head = co_await parse_until(c.stream, c.buffer, parser, c.share, 0, 1,
                                [](const auto& p) { return p.is_header_done(); }, &fields);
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
  if (body_refused_by_head(parser, plan.limit, req)) {
    plan.complete = false;  // not read at all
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
  // The trailer, parsed with the body's end, is held until the request ends: charged as a head is.
  if (body.over_budget || (!body.ec && framing && !c.share.resize(c.share.size() + trailer_cost(*framing)))) {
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
  bool over_budget = false;  // an upload's trailer did not fit the memory budget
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
    taken.stream =
        std::make_shared<SessionBodyStream>(c.stream, c.buffer, c.share, std::move(parser), plan->limit, c.clock);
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
    body.over_budget = body.stream->over_budget();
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
  // Which part of the memory budget this head, and the request it starts, draws on follows the
  // access setting as it stands now.
  if (setup.limits) setup.limits->tell_rights_apart(co_await router.access_control_enabled());
  const auto header_size = co_await read_header(c, parser);
  if (!header_size) co_return Then::Close;

  // From here on the header is held parsed, twice (head_cost).
  const uint64_t header_bytes = head_cost(*header_size, parser.get());
  if (!c.share.resize(header_bytes + c.buffer.capacity())) {
    co_await refuse_busy(c.stream, parser.get().version(), c.share);
    co_return Then::Close;
  }
  Request req = to_request(parser.get(), setup.peer);
  req.limits = setup.limits;
  const bool client_keep_alive = parser.get().keep_alive();

  // What the header alone decides (the access check above all) is answered before any of the
  // body is read or even asked for; a body the client sends anyway is dropped, and the
  // connection closed. A request with a body to come is checked again once it has arrived.
  c.stream.expires_never();
  auto resolved = co_await router.resolve(req);
  if (auto* early = std::get_if<Response>(&resolved)) {
    const Then then = co_await respond(c, *early, req, client_keep_alive, parser.is_done());
    co_return then;
  }
  // A token accepted at the head: what the connection holds, and the heads of its later
  // requests, draw on the band devices' part of the budget from now on.
  if (setup.limits && std::get<Router::Match>(resolved).token_accepted) setup.limits->accept_token();
  std::optional<Router::Match> decided;
  if (parser.is_done()) decided = std::get<Router::Match>(std::move(resolved));

  auto body = co_await take_body(c, parser, req, header_bytes);
  if (!body) co_return Then::Close;

  Response res = co_await run_handler(c, router, req, decided, *body);
  if (body->over_budget) {  // the upload failed reading, and stored nothing
    co_await refuse_busy(c.stream, req.version, c.share);
    co_return Then::Close;
  }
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
  // A head of more fields than a session takes is refused before it is parsed, as there.
  if (HeadFieldCount().arrived(bytes)) return std::nullopt;
  boost::system::error_code ec;
  size_t used = 0;
  while (!ec && !parser.is_header_done() && used < bytes.size()) {
    used += put_checked(parser, asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == bhttp::error::need_more) break;
  }
  if (!parser.is_header_done() || length_is_ambiguous(parser)) return std::nullopt;
  Request req = to_request(parser.get(), peer);
  const uint64_t limit = body_limit_for(req.method, req.target);
  parser.body_limit(limit);
  if (body_refused_by_head(parser, limit, req)) return req;
  ec = {};
  if (parser.chunked()) ec = ChunkFraming(limit).arrived(bytes.substr(used));
  while (!ec && !parser.is_done() && used < bytes.size()) {
    used += put_checked(parser, asio::buffer(bytes.data() + used, bytes.size() - used), ec);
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
