/*
 * Reads the first part of a multipart body as a state machine over pieces of any size. Each feed
 * puts the bytes held back earlier in front of the new piece, and process moves through the phases
 * until the bytes run out or the state leaves Reading. Bytes that cannot be judged yet go to held_
 * for the next feed. The head and the content reach the caller through the Sink, and a refusal
 * there ends in Failed just as malformed input does; finish settles a body that ends while more is
 * wanted.
 */
#include "server/http/multipart.hpp"
#include "server/http/text.hpp"

#include <string.h>

#include <algorithm>
#include <utility>

namespace nusk_ws_server::http {
namespace {

constexpr size_t kMaxPadding = 256;  // spaces and tabs allowed between a boundary and its CRLF

bool is_ows(char c) { return c == ' ' || c == '\t'; }


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Browsers and curl write '"', CR and LF of a file name as %22, %0D and %0A; every other percent
// sign is the name's own.
std::string decode_form_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present, so a "%2" at the end stays as it is. "a%22b" gives a"b, while
    // "%25" (2 * 16 + 5 = 37) is none of the three codes and is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        const int v = hi * 16 + lo;
        if (v == 0x22 || v == 0x0D || v == 0x0A) {
          out.push_back(static_cast<char>(v));
          i += 2;
          continue;
        }
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The extended form charset'language'value; nothing for another charset or a broken escape.
std::optional<std::string> decode_ext_value(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  // The language between the two quotes is skipped, and the charset is compared without regard to
  // case.
  const std::string charset = ascii_lower(v.substr(0, q1));
  std::string bytes;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] == '%') {
      if (i + 2 >= v.size()) return std::nullopt;
      const int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(v[i]);
    }
  }
  if (charset == "utf-8") return bytes;
  if (charset == "iso-8859-1") {
    std::string out;
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        // A Latin-1 byte from 0x80 up becomes two UTF-8 bytes: 0xEF gives 0xC0 | 3 = 0xC3 and 0x80
        // | 0x2F = 0xAF.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

// Walks the parameters after the first ';'. Names are matched in lower case, unknown ones are
// skipped, and of a repeated one the last counts. A value without parameters gives an empty
// result, not an error.
std::optional<DispositionParams> parse_content_disposition(std::string_view value) {
  DispositionParams out;
  std::optional<std::string> ext_filename;
  size_t i = value.find(';');
  if (i == std::string_view::npos) return out;  // the disposition type alone
  ++i;
  while (i < value.size()) {
    while (i < value.size() && (is_ows(value[i]) || value[i] == ';')) ++i;
    if (i >= value.size()) break;
    size_t name_end = i;
    while (name_end < value.size() && value[name_end] != '=' && value[name_end] != ';') ++name_end;
    const std::string name = ascii_lower(trim_ows(value.substr(i, name_end - i)));
    if (name_end >= value.size() || value[name_end] == ';') {  // a parameter without a value
      // Leaves i on the ';' or at the end, where the outer loop carries on.
      i = name_end;
      continue;
    }
    i = name_end + 1;
    while (i < value.size() && is_ows(value[i])) ++i;
    std::string param;
    bool quoted = false;
    if (i < value.size() && value[i] == '"') {
      quoted = true;
      ++i;
      bool closed = false;
      while (i < value.size()) {
        const char c = value[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\' && i + 1 < value.size() && (value[i + 1] == '"' || value[i + 1] == '\\')) {
          param.push_back(value[i + 1]);
          i += 2;
          continue;
        }
        param.push_back(c);
        ++i;
      }
      if (!closed) return std::nullopt;
      // Anything between the closing quote and the next ';' is not part of the value.
      while (i < value.size() && value[i] != ';') ++i;
    } else {
      size_t end = i;
      while (end < value.size() && value[end] != ';') ++end;
      param = std::string(trim_ows(value.substr(i, end - i)));
      i = end;
    }
    if (name == "name") {
      out.name = std::move(param);
    } else if (name == "filename") {
      out.filename = decode_form_escapes(param);
    } else if (name == "filename*" && !quoted) {
      // A quoted or undecodable extended value is passed over, so a plain filename still counts.
      if (auto decoded = decode_ext_value(param)) ext_filename = std::move(decoded);
    }
  }
  // Applied after the loop so that the extended form wins whichever of the two came first.
  if (ext_filename) out.filename = std::move(ext_filename);
  return out;
}

// The delimiter includes the CRLF before the boundary, which keeps that line break out of the
// content. dash_boundary_ is declared first and so copies the boundary before delimiter_ moves
// from it; swapping the members would break this.
MultipartReader::MultipartReader(std::string boundary)
    : dash_boundary_("--" + boundary), delimiter_("\r\n--" + std::move(boundary)) {}

// Expects whole lines, each with its CRLF, and calls on_head once after the last of them. An empty
// block still reports a head, with no field set.
bool MultipartReader::parse_headers(std::string_view block, const Sink& sink) {
  PartHead head;
  while (!block.empty()) {
    const size_t eol = block.find("\r\n");
    if (eol == std::string_view::npos) return false;
    const std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view raw_name = line.substr(0, colon);
    for (char c : raw_name) {
      // Refuses blanks in a name, as in "Name :", and with them folded lines, which begin with a
      // space or tab.
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    }
    const std::string name = ascii_lower(raw_name);
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (name == "content-disposition") {
      auto params = parse_content_disposition(value);
      if (!params) return false;
      head.name = std::move(params->name);
      head.filename = std::move(params->filename);
    } else if (name == "content-type") {
      head.content_type = std::string(value);
    }
  }
  if (sink.on_head && !sink.on_head(head)) {
    // Tells a refusal by the sink apart from malformed headers, as both return false here and
    // process fails on either.
    sink_refused_ = true;
    return false;
  }
  return true;
}

void MultipartReader::feed(std::string_view piece, const Sink& sink) {
  if (state_ != State::Reading || piece.empty()) return;
  saw_bytes_ = true;
  if (held_.empty()) {
    process(piece, sink);
    return;
  }
  if (phase_ == Phase::Data && piece.size() >= delimiter_.size()) {
    // The content's held-back tail is shorter than the delimiter, so a delimiter that starts in it
    // ends within the piece's first delimiter-size bytes: only those are joined to it, and the
    // piece itself is read where it lies instead of being copied behind the tail.
    std::string joint;
    joint.reserve(held_.size() + delimiter_.size());
    // One byte less than the delimiter is taken from the piece, so a hit must start in the tail.
    // With boundary "X" the delimiter has 5 bytes: a tail of "\r\n" and a piece "--X--" join to
    // "\r\n--X-", a hit at 0.
    joint.append(held_).append(piece.substr(0, delimiter_.size() - 1));
    const size_t tail = held_.size();
    held_.clear();
    const size_t p = find_delimiter(joint);
    if (p != std::string_view::npos) {
      if (p > 0 && !emit(std::string_view(joint).substr(0, p), sink)) return;
      state_ = State::Done;
      return;
    }
    // No delimiter starts in the tail, so all of it is content. It must go out before the piece to
    // keep the order.
    if (!emit(std::string_view(joint).substr(0, tail), sink)) return;
    process(piece, sink);
    return;
  }
  // The joined bytes need their own buffer because process reads them while it may assign held_
  // anew. The current phase then looks at the held bytes again from their start.
  std::string buf;
  buf.reserve(held_.size() + piece.size());
  buf.append(held_).append(piece);
  held_.clear();
  process(buf, sink);
}

size_t MultipartReader::find_delimiter(std::string_view data) const {
  // The search goes by length, so zero bytes in binary content do not end it.
  const void* hit = ::memmem(data.data(), data.size(), delimiter_.data(), delimiter_.size());
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - data.data()) : std::string_view::npos;
}

// Without an on_data callback the content is dropped and counts as accepted.
bool MultipartReader::emit(std::string_view content, const Sink& sink) {
  if (sink.on_data && !sink.on_data(content)) {
    sink_refused_ = true;
    fail();
    return false;
  }
  return true;
}

// A phase that is complete takes its bytes off rest and breaks out of the switch to the next one;
// a phase that needs more stores the remainder in held_ and returns.
void MultipartReader::process(std::string_view rest, const Sink& sink) {
  while (state_ == State::Reading) {
    switch (phase_) {
      case Phase::Preamble: {
        // The opening boundary stands at the very start or right after a line break.
        size_t from = 0;
        size_t found = std::string_view::npos;
        for (;;) {
          const size_t p = rest.find(dash_boundary_, from);
          if (p == std::string_view::npos) break;
          // Position 0 is the start of the body only while nothing has been dropped. With boundary
          // "X", "a--X" is passed over and the search goes on behind it.
          if ((p == 0 && preamble_dropped_ == 0) || (p >= 2 && rest[p - 2] == '\r' && rest[p - 1] == '\n')) {
            found = p;
            break;
          }
          from = p + 1;
        }
        if (found == std::string_view::npos) {
          // Keep what may be the start of a boundary with the line break before it.
          const size_t keep = std::min(rest.size(), dash_boundary_.size() + 2);
          preamble_dropped_ += rest.size() - keep;
          held_.assign(rest.substr(rest.size() - keep));
          return;
        }
        rest.remove_prefix(found + dash_boundary_.size());
        phase_ = Phase::AfterBoundary;
        break;
      }
      case Phase::AfterBoundary: {
        if (rest.size() < 2) {
          // One byte cannot tell "--" from CRLF, so it waits if it could begin either one or be
          // padding.
          if (rest == "-" || rest == "\r" || rest.empty() || (rest.size() == 1 && is_ows(rest[0]))) {
            held_.assign(rest);
            return;
          }
          fail();
          return;
        }
        // "--" closes the body only right after the boundary, never after padding.
        if (padding_ == 0 && rest.substr(0, 2) == "--") {
          state_ = State::NoPart;
          return;
        }
        while (!rest.empty() && is_ows(rest.front())) {
          rest.remove_prefix(1);
          // Counted padding is taken off rest and never held, so the count carries over between
          // pieces without counting a byte twice. The 257th byte fails.
          if (++padding_ > kMaxPadding) {
            fail();
            return;
          }
        }
        if (rest.size() < 2) {
          // After the padding only a CRLF may follow, so a lone "\r" is all that is worth waiting
          // for.
          if (rest.empty() || rest == "\r") {
            held_.assign(rest);
            return;
          }
          fail();
          return;
        }
        if (rest.substr(0, 2) != "\r\n") {
          fail();
          return;
        }
        rest.remove_prefix(2);
        phase_ = Phase::Headers;
        break;
      }
      case Phase::Headers: {
        // An empty header block: the blank line follows the boundary line at once.
        size_t end;
        size_t skip;
        if (rest.size() >= 2 && rest.substr(0, 2) == "\r\n") {
          end = 0;
          skip = 2;
        } else {
          const size_t p = rest.find("\r\n\r\n");
          if (p == std::string_view::npos) {
            // Bounds what is held while the blank line has not come; without it endless headers
            // would grow held_.
            if (rest.size() > kMaxPartHeaderBytes) {
              fail();
              return;
            }
            held_.assign(rest);
            return;
          }
          if (p + 4 > kMaxPartHeaderBytes) {
            fail();
            return;
          }
          // The block keeps the CRLF of its last line, which parse_headers needs, and skip also
          // passes the blank line. For "A: b\r\n\r\nhi", p is 4, end 6 and skip 8, which leaves
          // "hi".
          end = p + 2;
          skip = p + 4;
        }
        if (!parse_headers(rest.substr(0, end), sink)) {
          fail();
          return;
        }
        rest.remove_prefix(skip);
        phase_ = Phase::Data;
        break;
      }
      case Phase::Data: {
        const size_t p = find_delimiter(rest);
        if (p != std::string_view::npos) {
          // A part without content reaches Done with no call to on_data.
          if (p > 0 && !emit(rest.substr(0, p), sink)) return;
          state_ = State::Done;
          return;
        }
        // The longest unfinished delimiter is one byte shorter than the whole. With a 5-byte
        // delimiter, "0123456789" hands on "012345" and holds "6789".
        const size_t keep = std::min(rest.size(), delimiter_.size() - 1);
        const size_t out = rest.size() - keep;
        if (out > 0 && !emit(rest.substr(0, out), sink)) return;
        held_.assign(rest.substr(out));
        return;
      }
    }
  }
}

// Held bytes are not handed to the sink here. The sink may already have content of a part that
// ends as Failed, so the caller must look at the state before keeping it.
void MultipartReader::finish(const Sink&) {
  if (state_ != State::Reading) return;
  // feed ignores empty pieces, so saw_bytes_ stays false for an empty body however often it was
  // called.
  state_ = (!saw_bytes_ && phase_ == Phase::Preamble) ? State::NoPart : State::Failed;
}

}  // namespace nusk_ws_server::http
