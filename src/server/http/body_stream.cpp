/*
 * Hands out a request body held in memory piece by piece, and picks that reader when the request
 * has no stream of its own.
 */
#include "server/http/body_stream.hpp"

#include <algorithm>
#include <cstring>

#include "server/http/message.hpp"

namespace nusk_ws_server::http {

StringBodyStream::StringBodyStream(const Request& req, size_t piece) : req_(req), piece_(std::max<size_t>(piece, 1)) {}

boost::asio::awaitable<BodyRead> StringBodyStream::read_some(std::span<char> buf) {
  BodyRead r;
  if (req_.body_too_large) {
    r.too_large = true;
    co_return r;
  }
  // An error is reported only after the bytes that did arrive have been handed out.
  if (pos_ >= req_.body.size()) {
    if (req_.body_error) {
      r.error = *req_.body_error;
    } else {
      r.end = true;
    }
    co_return r;
  }
  r.size = std::min({buf.size(), piece_, req_.body.size() - pos_});
  std::memcpy(buf.data(), req_.body.data() + pos_, r.size);
  pos_ += r.size;
  co_return r;
}

std::shared_ptr<BodyStream> body_stream_of(const Request& req) {
  if (req.body_stream) return req.body_stream;
  // The new stream refers to req without copying it, so req must outlive the stream.
  return std::make_shared<StringBodyStream>(req);
}

}  // namespace nusk_ws_server::http
