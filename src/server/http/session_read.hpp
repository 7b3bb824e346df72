#pragma once
// How a session reads a request from its socket: what the header says of the body's length, the
// parser fed from the connection's buffer within the memory budget (with a chunked body's
// framing followed as it arrives), one deadline for a body, and the stream an upload's handler
// reads its body from. Used by the session only (Beast's HTTP headers: include it nowhere else).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "kit/wake.hpp"
#include "server/http/body_stream.hpp"
#include "server/http/buffer_room.hpp"
#include "server/http/chunk_framing.hpp"
#include "server/http/field_count.hpp"
#include "server/http/limits.hpp"
#include "server/http/session.hpp"

namespace nusk_ws_server::http::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
inline constexpr size_t kReadPiece = 16 * 1024;  // read at once for a header or a JSON body

// What parsed fields hold in memory: their lines, kept in the parser's fields, and for every field
// a node of the parser's own (about 80 bytes with the allocator's, measured with Beast 1.81). A
// section of many tiny fields holds far more than its bytes (at most kFieldLimit are ever parsed).
inline constexpr uint64_t kParserFieldNode = 80;
inline uint64_t parsed_fields_cost(uint64_t bytes, uint64_t fields) { return bytes + fields * kParserFieldNode; }

// What a chunked body's trailer holds once parsed (in the parser's fields only: the request never
// copies it), charged to the memory budget as a request header is until the request ends.
inline uint64_t trailer_cost(const ChunkFraming& framing) {
  return parsed_fields_cost(framing.trailer_bytes(), framing.trailer_fields());
}

// The header leaves the length of the body unknown or ambiguous: a Transfer-Encoding other than
// the chunked coding alone, one in an HTTP/1.0 request, one beside a Content-Length; or anything
// but exactly one Content-Length field holding one decimal number (a list, or the field repeated,
// even with equal values). Such a request cannot be told apart from what follows it on the
// connection.
bool length_is_ambiguous(const bhttp::request_parser<bhttp::string_body>& parser);
// The parser's own refusals of a header whose body length it cannot determine.
bool is_framing_error(const beast::error_code& ec);

// What the header alone refuses of the body, marked on the request: a length announced over the
// route's limit (413), and a chunked body on a route that takes none (400, however short: the
// WebSocket upgrade). True when the body is then not read at all.
bool body_refused_by_head(const bhttp::request_parser<bhttp::string_body>& parser, uint64_t limit, Request& req);

// The reading of a body that ran past its deadline, as the socket's own timeout words it.
std::string timed_out_text();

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

// Feeds `parser` as its put does. A trailer field the message cannot store (Beast throws on a
// field of 64 KiB or more; the header limit keeps such a field out of a header, the trailer limit
// out of a trailer the framing has seen) is refused as a header past its limit, like any
// malformed body, instead of ending the connection unanswered.
template <class Parser, class Buffers>
size_t put_checked(Parser& parser, const Buffers& buffers, beast::error_code& ec) {
  try {
    return parser.put(buffers, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
    return 0;
  }
}

struct ParseOutcome {
  beast::error_code ec;
  bool over_budget = false;  // a read that the memory budget could not take was not made
  size_t parsed = 0;         // bytes the parser took
};

// The last `n` bytes of the buffer.
inline std::string_view last_bytes(const beast::flat_buffer& buffer, size_t n) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()) + data.size() - n, n};
}

// Feeds `parser` from `buffer`, reading from the socket in pieces of at most kReadPiece, until
// `done(parser)`. Before each read the share is set to what the request holds: `held`, plus
// `per_parsed` bytes for each byte the parser took (a header's lines are kept in its fields), plus
// the buffer's capacity after the read; a read the budget cannot take is not made. `check` (a
// head's field count, a chunked body's framing) is told of every byte read before the parser is
// given it, and its error ends the parsing. What the buffer already held is the caller's to tell.
template <class Parser, class Done>
asio::awaitable<ParseOutcome> parse_until(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                          BudgetShare& share, uint64_t held, uint64_t per_parsed, Done done,
                                          ArrivalCheck* check = nullptr) {
  ParseOutcome out;
  for (;;) {
    while (buffer.size() > 0 && !done(parser)) {
      beast::error_code ec;
      const size_t used = put_checked(parser, buffer.data(), ec);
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
    if (check && got > 0) {
      if (const auto fec = check->arrived(last_bytes(buffer, got))) {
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
// timed out. A chunked body's trailer, once parsed, is charged to the connection's share of the
// memory budget (trailer_cost); when it does not fit, the reading fails and over_budget() says so.
//
// The socket is read in pieces of up to kBodyReadSize into the connection's buffer, and the parser
// copies the body out of it into the handler's buffer. (Beast's own read_some sizes each read by
// the buffer's spare capacity, which after a small request header is a few hundred bytes: a large
// upload then costs a system call and a wake-up per half kilobyte.)
class SessionBodyStream : public BodyStream {
 public:
  static constexpr size_t kBodyReadSize = 256 * 1024;

  SessionBodyStream(beast::tcp_stream& stream, beast::flat_buffer& buffer, BudgetShare& share,
                    bhttp::request_parser<bhttp::string_body>&& header_parser, uint64_t limit, kit::Clock& clock);
  // The connection keeps its buffer for later requests: give back the room the body took.
  ~SessionBodyStream() override { buffer_.shrink_to_fit(); }

  asio::awaitable<BodyRead> read_some(std::span<char> buf) override;

  void refuse() override { refused_ = true; }

  // The body was read to its end and not refused: the connection can serve the next request.
  bool complete() const { return !failure_ && !refused_ && parser_.is_done(); }
  // The reading failed because the parsed trailer did not fit the memory budget.
  bool over_budget() const { return over_budget_; }

 private:
  BodyRead failure_of(const boost::system::error_code& ec) const;
  BodyRead fail(const boost::system::error_code& ec);

  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  BudgetShare& share_;
  bhttp::request_parser<bhttp::buffer_body> parser_;
  std::shared_ptr<BodyDeadline> deadline_;
  bool started_ = false;
  uint64_t moved_ = 0;  // since the deadline was last armed
  bool refused_ = false;
  bool over_budget_ = false;
  bool trailer_charged_ = false;
  std::optional<ChunkFraming> framing_;  // a chunked body's
  std::optional<BodyRead> failure_;
};

}  // namespace nusk_ws_server::http::detail
