#pragma once
// The framing of a chunked request body, followed beside the HTTP parser over the bytes as they
// arrive: what a chunked body carries besides its own bytes (chunk extensions, trailer fields)
// counts against the route's body limit as the body's bytes do, and a chunk-size line (the size
// with its extensions) longer than kChunkLineLimit is refused. So neither a padded size, a long
// extension nor a long trailer is held in memory waiting for its end beyond what the route allows.
//
// It reads only as much as it needs to count: the parser still checks the syntax.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace nusk_ws_server::http {

// The longest chunk-size line taken, its end of line not counted: a chunk size of 16 hex digits
// with room for a short extension.
inline constexpr size_t kChunkLineLimit = 64;

class ChunkFraming {
 public:
  explicit ChunkFraming(uint64_t limit) : limit_(limit) {}

  // The next bytes of the body as they arrived (what follows the body's end is not looked at).
  // The error that refuses the body: bad_chunk for a chunk-size line over the limit, body_limit
  // once the body's bytes with its extensions and trailer pass the route's limit.
  boost::system::error_code arrived(std::string_view bytes);

  // The body's end (its last chunk and trailer) has arrived.
  bool ended() const { return state_ == State::Ended; }

 private:
  enum class State { SizeLine, SizeLineEnd, Data, DataEnd, Trailer, TrailerLineEnd, Ended };

  uint64_t limit_;
  State state_ = State::SizeLine;
  size_t line_ = 0;          // bytes of the current line so far
  bool in_size_ = true;      // still in the chunk size's hex digits
  uint64_t size_ = 0;        // the chunk size read so far (saturating)
  uint64_t data_left_ = 0;   // bytes of the current chunk still to come
  uint64_t counted_ = 0;     // the body's bytes, extensions and trailer so far
  size_t data_end_ = 0;      // bytes of the CRLF after a chunk's data seen
};

}  // namespace nusk_ws_server::http
