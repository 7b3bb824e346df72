/*
 * Walks the raw bytes of a chunked body with a state machine that keeps its place between calls,
 * so a line or a chunk may be split anywhere. Each chunk passes through its size line, its data
 * and the line end after it; a size of zero leads to the trailer instead, whose empty line ends
 * the body. What is counted on the way is held against the route's limit after each step.
 */
#include "server/http/chunk_framing.hpp"

#include <algorithm>
#include <limits>

#include <boost/beast/http/error.hpp>

namespace nusk_ws_server::http {
namespace {

constexpr uint64_t kMost = std::numeric_limits<uint64_t>::max();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Stops at kMost instead of wrapping, since a wrapped sum would look small and pass the limit.
uint64_t add(uint64_t a, uint64_t b) { return b > kMost - a ? kMost : a + b; }

}  // namespace

boost::system::error_code ChunkFraming::arrived(std::string_view bytes) {
  namespace bhttp = boost::beast::http;
  size_t i = 0;
  while (i < bytes.size() && state_ != State::Ended) {
    const char c = bytes[i];
    switch (state_) {
      case State::SizeLine:
        ++i;
        if (c == '\r') {
          state_ = State::SizeLineEnd;
          break;
        }
        if (++line_ > kChunkLineLimit) return bhttp::error::bad_chunk;
        // For "1a;b" the size becomes 1, then 1 * 16 + 10 = 26; the ";" and the "b" each add one
        // to counted_. in_size_ stays false after the ";", so the "b" is not read as a digit.
        if (const int v = in_size_ ? hex_value(c) : -1; v >= 0) {
          size_ = size_ > (kMost >> 4) ? kMost : size_ * 16 + static_cast<uint64_t>(v);
        } else {
          in_size_ = false;  // an extension
          counted_ = add(counted_, 1);
        }
        break;
      case State::SizeLineEnd:  // the line feed
        ++i;
        if (size_ == 0) {
          state_ = State::Trailer;
          line_ = 0;
          break;
        }
        // The whole announced size is counted before any of the data arrives, so a chunk too large
        // for the route is refused at its size line.
        counted_ = add(counted_, size_);
        data_left_ = size_;
        state_ = State::Data;
        break;
      case State::Data: {
        const uint64_t n = std::min<uint64_t>(data_left_, bytes.size() - i);
        i += n;
        data_left_ -= n;
        if (data_left_ == 0) {
          state_ = State::DataEnd;
          data_end_ = 0;
        }
        break;
      }
      case State::DataEnd:  // the CRLF after a chunk's data
        ++i;
        if (++data_end_ == 2) {
          state_ = State::SizeLine;
          line_ = 0;
          in_size_ = true;
          size_ = 0;
        }
        break;
      case State::Trailer:
        ++i;
        if (++trailer_bytes_ > kTrailerLimit) return bhttp::error::header_limit;
        if (c == '\r') {
          state_ = State::TrailerLineEnd;
          break;
        }
        // A field is counted at the first byte of its line, so the closing empty line adds none.
        if (line_++ == 0 && ++trailer_fields_ > kFieldLimit) return bhttp::error::header_limit;
        counted_ = add(counted_, 1);
        break;
      case State::TrailerLineEnd:  // the line feed; an empty line ends the trailer and the body
        ++i;
        if (++trailer_bytes_ > kTrailerLimit) return bhttp::error::header_limit;
        state_ = line_ == 0 ? State::Ended : State::Trailer;
        line_ = 0;
        break;
      case State::Ended:
        break;
    }
    if (counted_ > limit_) return bhttp::error::body_limit;
  }
  return {};
}

}  // namespace nusk_ws_server::http
