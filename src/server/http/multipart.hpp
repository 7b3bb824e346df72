#pragma once
// A streaming reader of `multipart/form-data` bodies that takes the first part only.
//
// The body is fed in pieces of any size as it arrives. The reader finds the opening boundary,
// reads the part's headers (at most kMaxPartHeaderBytes), hands the part's content to a sink piece
// by piece and stops at the delimiter that ends the part: whatever follows is never looked at (an
// upload reads it on to the body's end and drops it unparsed). It keeps only the bytes that might
// still turn out to be the start of the delimiter, so memory stays small whatever the size of the
// part.
//
//   MultipartReader reader(boundary);
//   reader.feed(piece, sink);   // repeat while state() is Reading
//   reader.finish(sink);        // at the end of the body
//   switch (reader.state()) { case Done: ...; case NoPart: ...; case Failed: ...; }
//
// Every fault (a body without the boundary, headers that are not CRLF-terminated lines, an
// unterminated quote in Content-Disposition, a body that ends inside the part) gives Failed; the
// one text clients see for any of them is kMultipartError.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nusk_ws_server::http {

inline constexpr std::string_view kMultipartError = "Error parsing `multipart/form-data` request";
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;

// The first part's headers as the reader understood them.
struct PartHead {
  std::optional<std::string> name;      // the field name, when given
  std::optional<std::string> filename;  // the file name, when given (may be empty)
  std::optional<std::string> content_type;
};

// The `filename` (or `filename*`) parameter of a Content-Disposition value; nothing when the
// value has none; an error when the value is malformed (an unterminated quote).
//   filename="a b.wav"          quoted: \" and \\ are escapes (curl --form-escape), a backslash
//                               before any other character stays; %22, %0D and %0A (the escapes
//                               browsers and curl use for ", CR and LF) are decoded
//   filename=a.wav              a bare token
//   filename*=UTF-8''na%C3%AFve.wav   the extended form (UTF-8 or ISO-8859-1), preferred when both
//                               are given
struct DispositionParams {
  std::optional<std::string> name;
  std::optional<std::string> filename;
};
std::optional<DispositionParams> parse_content_disposition(std::string_view value);

class MultipartReader {
 public:
  enum class State {
    Reading,  // more body wanted
    Done,     // the first part was read to its closing delimiter
    NoPart,   // the body holds no part (empty, or only the closing delimiter)
    Failed,   // malformed or cut short
  };

  // Receives the part's head once its headers are read, then its content in order. Returning
  // false stops the reader (state Failed), for a sink that cannot store what it gets.
  struct Sink {
    std::function<bool(const PartHead&)> on_head;
    std::function<bool(std::string_view)> on_data;
  };

  explicit MultipartReader(std::string boundary);

  // Takes the next piece of the body. Once the state is no longer Reading, further pieces are
  // ignored.
  void feed(std::string_view piece, const Sink& sink);
  // The body ended: a reader still Reading becomes NoPart (an empty body) or Failed (the body was
  // cut short, or never held the boundary).
  void finish(const Sink& sink);

  State state() const { return state_; }
  bool sink_refused() const { return sink_refused_; }

 private:
  enum class Phase { Preamble, AfterBoundary, Headers, Data };

  void fail() { state_ = State::Failed; }
  bool parse_headers(std::string_view block, const Sink& sink);
  // Reads on from `rest` (bytes not yet looked at, nothing held back before them).
  void process(std::string_view rest, const Sink& sink);
  // The position of the first delimiter in `data`, or npos.
  size_t find_delimiter(std::string_view data) const;
  // Hands content to the sink; false (and Failed) when the sink refuses it.
  bool emit(std::string_view content, const Sink& sink);

  std::string dash_boundary_;  // "--" boundary
  std::string delimiter_;      // CRLF "--" boundary
  Phase phase_ = Phase::Preamble;
  State state_ = State::Reading;
  std::string held_;           // bytes kept back between pieces (never more than a header block)
  bool saw_bytes_ = false;
  size_t preamble_dropped_ = 0;  // preamble bytes already passed over
  size_t padding_ = 0;         // transport padding seen after the boundary
  bool sink_refused_ = false;
};

}  // namespace nusk_ws_server::http
