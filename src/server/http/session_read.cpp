#include "server/http/session_read.hpp"

#include "server/http/text.hpp"

namespace nusk_ws_server::http::detail {
namespace {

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

}  // namespace

bool length_is_ambiguous(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& h = parser.get();
  const size_t lengths = h.count(bhttp::field::content_length);
  if (h.find(bhttp::field::transfer_encoding) != h.end())
    return lengths > 0 || h.version() < 11 || !parser.chunked() || !is_chunked_alone(h);
  if (lengths == 0) return false;
  return lengths > 1 || !is_decimal(h[bhttp::field::content_length]);
}

bool is_framing_error(const beast::error_code& ec) {
  return ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length ||
         ec == bhttp::error::bad_transfer_encoding;
}

bool body_refused_by_head(const bhttp::request_parser<bhttp::string_body>& parser, uint64_t limit, Request& req) {
  if (const auto length = parser.content_length(); length && *length > limit) {
    req.body_too_large = true;
    return true;
  }
  if (limit == 0 && parser.chunked()) {
    req.body_error = beast::error_code(bhttp::error::unexpected_body).message();
    return true;
  }
  return false;
}

std::string timed_out_text() { return beast::error_code(beast::error::timeout).message(); }

SessionBodyStream::SessionBodyStream(beast::tcp_stream& stream, beast::flat_buffer& buffer, BudgetShare& share,
                                     bhttp::request_parser<bhttp::string_body>&& header_parser, uint64_t limit,
                                     kit::Clock& clock)
    : stream_(stream),
      buffer_(buffer),
      share_(share),
      parser_(std::move(header_parser)),
      deadline_(std::make_shared<BodyDeadline>(clock, stream.socket())) {
  parser_.body_limit(limit);
  if (parser_.chunked()) {
    framing_.emplace(limit);
    // What arrived with the header.
    if (auto ec = framing_->arrived(last_bytes(buffer_, buffer_.size()))) failure_ = failure_of(ec);
  }
}

asio::awaitable<BodyRead> SessionBodyStream::read_some(std::span<char> buf) {
  if (failure_) co_return *failure_;
  if (!started_) {
    started_ = true;
    deadline_->arm(kBodyDeadline);
  }
  for (;;) {
    if (parser_.is_done()) {
      deadline_->disarm();
      // The trailer was parsed with the body's end: charged once, as a request header is.
      if (framing_ && !trailer_charged_) {
        if (!share_.resize(share_.size() + trailer_cost(*framing_))) {
          over_budget_ = true;
          failure_ = BodyRead{0, false, false, std::string(kServerBusyText)};
          co_return *failure_;
        }
        trailer_charged_ = true;
      }
      co_return BodyRead{0, true, false, {}};
    }
    auto& body = parser_.get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    boost::system::error_code ec;
    size_t used = 0;
    if (buffer_.size() > 0) {
      used = put_checked(parser_, buffer_.data(), ec);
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

BodyRead SessionBodyStream::failure_of(const boost::system::error_code& ec) const {
  BodyRead r;
  if (ec == bhttp::error::body_limit) {
    r.too_large = true;
  } else {
    r.error = deadline_->expired() ? timed_out_text() : ec.message();
  }
  return r;
}

BodyRead SessionBodyStream::fail(const boost::system::error_code& ec) {
  failure_ = failure_of(ec);
  deadline_->disarm();
  return *failure_;
}

}  // namespace nusk_ws_server::http::detail
