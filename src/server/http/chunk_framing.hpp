#pragma once
// The framing of a chunked request body, followed beside the HTTP parser over the bytes as they
// arrive: what a chunked body carries besides its own bytes (chunk extensions, trailer fields)
// counts against the route's body limit as the body's bytes do, a chunk-size line (the size with
// its extensions) longer than kChunkLineLimit is refused, and so is a trailer longer than
// kTrailerLimit, as soon as it passes it (before the parser, which takes a trailer only once it
// has arrived whole, has parsed any of it); and so is a trailer of more than kFieldLimit fields. So
// neither a padded size, a long extension nor a long trailer is held in memory waiting for its end
// beyond what the route allows, and a parsed trailer holds no more fields than a request head may.
//
// It reads only as much as it needs to count: the parser still checks the syntax.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "server/http/field_count.hpp"

namespace nusk_ws_server::http {

// The longest chunk-size line taken, its end of line not counted: a chunk size of 16 hex digits
// with room for a short extension.
inline constexpr size_t kChunkLineLimit = 64;
// The longest trailer taken, counted as a request header's bytes are: its field lines and the
// empty line that ends it, line ends included.
inline constexpr uint64_t kTrailerLimit = 16 * 1024;

class ChunkFraming : public ArrivalCheck {
 public:
  explicit ChunkFraming(uint64_t limit) : limit_(limit) {}

  // The next bytes of the body as they arrived (what follows the body's end is not looked at).
  // The error that refuses the body: bad_chunk for a chunk-size line over the limit, header_limit
  // for a trailer over kTrailerLimit or of more than kFieldLimit fields, body_limit once the body's
  // bytes with its extensions and trailer pass the route's limit.
  boost::system::error_code arrived(std::string_view bytes) override;

  // The body's end (its last chunk and trailer) has arrived.
  bool ended() const { return state_ == State::Ended; }

  // The trailer so far: its bytes (as kTrailerLimit counts them) and its field lines.
  uint64_t trailer_bytes() const { return trailer_bytes_; }
  uint64_t trailer_fields() const { return trailer_fields_; }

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
  uint64_t trailer_bytes_ = 0;
  uint64_t trailer_fields_ = 0;
};

}  // namespace nusk_ws_server::http
