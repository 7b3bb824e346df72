/*
 * Reads JSON for the codecs from two kinds of input, raw text and an already built Value tree, and
 * words the errors they report. The text reader moves one index forward through the text and
 * decides by the next character; the tree reader moves a pointer from value to value. A failure
 * returns false up the call chain with its details in the shared error member. Path segments are
 * pushed before a nested value and popped only after it succeeds, so the path still names the
 * failing place. Containers are read as a begin call, repeated next calls and an end call.
 */
#include "core/json/source.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/json/number.hpp"

namespace nusk_core::json {

std::string Error::to_string() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::rest_string() const {
  if (path.empty()) return to_string();
  return path + ": " + to_string();
}

// ---------------------------------------------------------------------------------------------
// Descriptions of unexpected values

std::string describe_string(std::string_view s) {
  // Debug-style quoting: quote, backslash and control characters escaped.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >> 4) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          // Bytes from 0x80 up pass through unchanged, which keeps multi-byte UTF-8 characters
          // whole.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Floats go through format_f64, so 2.0 is shown as `2.0` and cannot be mistaken for the integer
// `2`.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: return "floating point `" + format_f64(n.f) + "`";
  }
  return {};
}

// Numbers are handed to the Number overload, so a number is described alike whether it came from
// text or from a tree. Containers are named without their contents.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64: return describe(Number{Number::Kind::U64, v.as_u64(), 0, 0});
    case Value::Kind::I64: return describe(Number{Number::Kind::I64, 0, v.as_i64(), 0});
    case Value::Kind::F64: return describe(Number{Number::Kind::F64, 0, 0, v.as_f64()});
    case Value::Kind::String: return describe_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return {};
}

// The list's wording depends on its length: "`a`", then "`a` or `b`", then "one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `";
  out.append(name);
  out += "`, expected ";
  if (variants.empty()) {
    out += "there are no variants";
  } else if (variants.size() == 1) {
    out += "`" + std::string(variants[0]) + "`";
  } else if (variants.size() == 2) {
    out += "`" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  } else {
    out += "one of ";
    for (size_t i = 0; i < variants.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(variants[i]) + "`";
    }
  }
  return out;
}

namespace {
std::string elements_in(size_t n, std::string_view what) {
  return std::to_string(n) + (n == 1 ? " element in " : " elements in ") + std::string(what);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Source

bool Source::fail(std::string message) {
  // Replaces the whole previous error, so line and column go back to 0. A text source therefore
  // has to call fix_error afterwards to get a position into the message.
  error = Error{std::move(message)};
  stamp_path();
  return false;
}

bool Source::fail_invalid_type(std::string_view unexpected, std::string_view exp) {
  return fail("invalid type: " + std::string(unexpected) + ", expected " + std::string(exp));
}

bool Source::fail_invalid_value(std::string_view unexpected, std::string_view exp) {
  return fail("invalid value: " + std::string(unexpected) + ", expected " + std::string(exp));
}

bool Source::fail_invalid_length(size_t len, std::string_view exp) {
  return fail("invalid length " + std::to_string(len) + ", expected " + std::string(exp));
}

// Takes over the message alone. The position and path of `inner` are dropped, and fix_error lets
// this source supply its own.
bool Source::fail_from(const Error& inner) {
  error = Error{inner.message};
  fix_error();
  return false;
}

// Keys are joined by dots and indexes follow without one: key "items", index 2, key "name" gives
// "items[2].name". The leading dot is left out while the text is still empty.
std::string Source::path_text() const {
  std::string out;
  for (const auto& seg : path_) {
    if (seg.is_key) {
      if (!out.empty()) out += '.';
      out += seg.key;
    } else {
      out += '[' + std::to_string(seg.index) + ']';
    }
  }
  return out;
}

// path_set becomes true even when paths are not tracked. It marks the error as stamped, so
// fix_error calls further up the chain do not overwrite the path of the innermost failure.
void Source::stamp_path() {
  if (track_) error.path = path_text();
  error.path_set = true;
}

// Accepts whole numbers from 0 to max and leaves v alone otherwise. A negative integer is an
// "invalid value" because its type fits but its range does not; a float is an "invalid type" even
// when whole, so 1.0 is refused as "floating point `1.0`".
bool Source::read_uint(uint64_t& v, uint64_t max, std::string_view exp) {
  Number n;
  if (!read_number(n, exp)) return false;
  bool ok = true;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= max) v = n.u;
      else ok = fail_invalid_value(describe(n), exp);
      break;
    case Number::Kind::I64: ok = fail_invalid_value(describe(n), exp); break;
    case Number::Kind::F64: ok = fail_invalid_type(describe(n), exp); break;
  }
  // The fail helpers above build an error without a position, so it is filled in here while the
  // index is still just past the number.
  if (!ok) fix_error();
  return ok;
}

// Takes any number form. Whole numbers above 2^53 can lose their low digits in the conversion.
// `exp` serves only the error message.
bool Source::read_f64(double& v, std::string_view exp) {
  Number n;
  if (!read_number(n, exp)) return false;
  switch (n.kind) {
    case Number::Kind::U64: v = static_cast<double>(n.u); break;
    case Number::Kind::I64: v = static_cast<double>(n.i); break;
    case Number::Kind::F64: v = n.f; break;
  }
  return true;
}

bool Source::read_f32(float& v) {
  Number n;
  if (!read_number(n, "f32")) return false;
  switch (n.kind) {
    // No infinity check is needed for the integer kinds: the largest uint64_t is about 1.8e19, far
    // below the float limit of about 3.4e38.
    case Number::Kind::U64: v = static_cast<float>(n.u); break;
    case Number::Kind::I64: v = static_cast<float>(n.i); break;
    case Number::Kind::F64:
      v = static_cast<float>(n.f);
      if (std::isinf(v)) {
        // A finite number beyond the 32-bit range would become infinite, which no writer can
        // write back: refuse it here.
        fail_invalid_value(describe(n), "f32");
        // fail_invalid_value has just started a fresh error, so the position has to be added after
        // it.
        fix_error();
        return false;
      }
      break;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// TextSource

namespace {
// Takes an int so that the negative value peek() gives at the end of the text simply counts as no
// digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

// Returns the next character without consuming it, or a negative value at the end of the text.
// Callers choose their branch by this result.
int TextSource::skip_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i_;
  }
  return peek();
}

void TextSource::set_position(size_t index) {
  size_t start_of_line = 0;
  size_t line = 1;
  for (size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  error.line = line;
  error.column = index - start_of_line;
}

// Sets message, position and path together, so a later fix_error finds nothing left to fill in.
bool TextSource::fail_at(size_t index, std::string_view message) {
  error = Error{std::string(message)};
  set_position(index);
  stamp_path();
  return false;
}

// Fills in only what is missing, so it can be called again at every level as a failure travels up.
// Syntax errors keep the exact place fail_at gave them; errors from fail() get the current index.
void TextSource::fix_error() {
  if (!error.has_position()) set_position(i_);
  if (!error.path_set) stamp_path();
}

// Checks the rest of a literal whose first letter the caller has consumed. What follows the
// literal is not looked at: in "nullx" the x is left for the next structural check to refuse.
bool TextSource::ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return here_fail("EOF while parsing a value");
    if (s_[i_++] != expected) return here_fail("expected ident");
  }
  return true;
}

// Reads any JSON number, fractions and exponents included. The caller has consumed the minus sign
// when `positive` is false. With `convert` false the form is checked but n stays untouched and the
// range is not tested, so a skipped 1e999 passes.
bool TextSource::parse_integer(bool positive, Number& n, bool convert) {
  // Steps back over the minus sign so that the text converted below includes it.
  const size_t start = positive ? i_ : i_ - 1;
  if (i_ >= s_.size()) return here_fail("EOF while parsing a value");
  const char c = s_[i_++];
  uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    // JSON allows no leading zeros: "0" and "0.5" go on, "01" stops here.
    if (is_digit(peek())) return peek_fail("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<uint64_t>(c - '0');
    while (is_digit(peek())) {
      const auto d = static_cast<uint64_t>(s_[i_] - '0');
      // Tests for overflow before multiplying. With sig 1844674407370955161, a next digit 5 still
      // fits as the largest uint64_t, while a 6 makes the limit 1844674407370955160 and turns the
      // number into a float. sig no longer matters after that, but the loop goes on to consume the
      // remaining digits.
      if (sig > (std::numeric_limits<uint64_t>::max() - d) / 10) is_float = true;
      else sig = sig * 10 + d;
      ++i_;
    }
  } else {
    return here_fail("invalid number");
  }
  if (peek() == '.') {
    ++i_;
    size_t digits = 0;
    while (is_digit(peek())) {
      ++i_;
      ++digits;
    }
    // At least one digit has to follow the point, so "1." is refused.
    if (digits == 0) return peek() < 0 ? peek_fail("EOF while parsing a value") : peek_fail("invalid number");
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (i_ >= s_.size()) return here_fail("EOF while parsing a value");
    if (!is_digit(s_[i_++])) return here_fail("invalid number");
    while (is_digit(peek())) ++i_;
    is_float = true;
  }
  // The number is fully consumed by now, so a caller that only skips it can go on from here.
  if (!convert) return true;
  if (!is_float) {
    if (positive) {
      n = {Number::Kind::U64, sig, 0, 0};
    } else if (sig == 0) {
      // An integer cannot hold the sign of -0, so it becomes a float.
      n = {Number::Kind::F64, 0, 0, -0.0};
    } else if (sig <= (uint64_t{1} << 63)) {
      // Negates in unsigned arithmetic, where wrapping is defined. For sig 2^63 the result is 2^63
      // again, which converts to the smallest int64_t; negating after the conversion would
      // overflow for that value.
      n = {Number::Kind::I64, 0, static_cast<int64_t>(0 - sig), 0};
    } else {
      // Below -2^63 no integer kind fits, so precision is given up for range.
      n = {Number::Kind::F64, 0, 0, -static_cast<double>(sig)};
    }
    return true;
  }
  const auto v = f64_from_text(s_.substr(start, i_ - start));
  // The form has been checked above, so an empty result here means the magnitude is too large for
  // a double. Tiny numbers come back as zero instead.
  if (!v) return here_fail("number out of range");
  n = {Number::Kind::F64, 0, 0, *v};
  return true;
}

// Reads exactly four hex digits of either case: "00e9" gives 14 * 16 + 9 = 233.
bool TextSource::parse_hex4(uint32_t& v) {
  if (i_ + 4 > s_.size()) {
    // Moves to the end of the text so that the error points there and not at the start of the
    // cut-off escape.
    i_ = s_.size();
    return here_fail("EOF while parsing a string");
  }
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s_[i_++];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return here_fail("invalid escape");
    v = v * 16 + d;
  }
  return true;
}

namespace {
// Encodes one code point in one to four bytes: 0xE9 becomes 0xC3 0xA9. Surrogates have to be
// combined or refused beforehand, since nothing here checks for them.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when invalid.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  uint32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; 0x80 to 0xBF
  // are continuation bytes and cannot start a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Has to come before the loop, which reads len - 1 bytes past the first.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range (F4 90
  // 80 80 gives 0x110000) and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}
}  // namespace

// Expects the opening quote to be consumed and consumes the closing one. Text is appended to
// `out`, so callers clear a reused string first; after a failure `out` holds the part read so far.
bool TextSource::parse_string(std::string& out) {
  for (;;) {
    // Runs of plain ASCII are found first and copied in one piece; anything else ends the run and
    // is handled below.
    const size_t run = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i_;
    }
    out.append(s_.data() + run, i_ - run);
    if (i_ >= s_.size()) return here_fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c >= 0x80) {
      const size_t len = utf8_sequence(s_, i_);
      if (len == 0) {
        // Consumes the bad byte before failing so that the reported position includes it.
        ++i_;
        return here_fail("invalid unicode code point");
      }
      out.append(s_.data() + i_, len);
      i_ += len;
      continue;
    }
    if (c < 0x20) {
      ++i_;
      return here_fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Escape.
    ++i_;
    if (i_ >= s_.size()) return here_fail("EOF while parsing a string");
    const char e = s_[i_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!parse_hex4(cp)) return false;
        // A low surrogate means something only after a high one, so it is refused when it comes
        // first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return here_fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (i_ >= s_.size()) return here_fail("EOF while parsing a string");
            if (s_[i_] != want) {
              ++i_;
              return here_fail("unexpected end of hex escape");
            }
            ++i_;
          }
          uint32_t lo;
          if (!parse_hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return here_fail("lone leading surrogate in hex escape");
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return here_fail("invalid escape");
    }
  }
}

// Reports a value of the wrong type and returns false in every case. Scalars are read in full so
// that the message can quote them, which means a malformed one yields its syntax error instead of
// the type error.
bool TextSource::peek_invalid_type(std::string_view exp) {
  std::string unexpected;
  switch (peek()) {
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = peek() != '-';
      if (!positive) ++i_;
      Number n;
      if (!parse_integer(positive, n)) return false;
      unexpected = describe(n);
      break;
    }
    case '"': {
      ++i_;
      std::string s;
      if (!parse_string(s)) return false;
      unexpected = describe_string(s);
      break;
    }
    // Containers are named from their bracket alone and not consumed, so the position stays in
    // front of their contents.
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: return peek_fail("expected value");
  }
  fail_invalid_type(unexpected, exp);
  fix_error();
  return false;
}

// Bounds the nesting, and with it the recursion of parse_value. Each successful enter is paired
// with a leave() once the container closes; failure paths skip it because reading stops there.
bool TextSource::enter() {
  if (--depth_left_ == 0) return peek_fail("recursion limit exceeded");
  return true;
}

bool TextSource::colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  return c >= 0 ? peek_fail("expected `:`") : peek_fail("EOF while parsing an object");
}

// Consumes the closing brace, which next_key leaves in place when it reports done.
bool TextSource::end_map_check() {
  const int c = skip_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  if (c == ',') return peek_fail("trailing comma");
  return c >= 0 ? peek_fail("trailing characters") : peek_fail("EOF while parsing an object");
}

// A record in array form stops after its last field, so more elements can still be waiting. For
// two fields, [1,2,3] fails with "trailing characters" and [1,2,] with "trailing comma".
bool TextSource::end_seq_check() {
  int c = skip_ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c == ',') {
    ++i_;
    c = skip_ws();
    return c == ']' ? peek_fail("trailing comma") : peek_fail("trailing characters");
  }
  return c >= 0 ? peek_fail("trailing characters") : peek_fail("EOF while parsing a list");
}

// Called after the outermost value: only white space may remain.
bool TextSource::finish() {
  if (skip_ws() >= 0) return peek_fail("trailing characters");
  return true;
}

bool TextSource::finish_read(bool ok) {
  if (!ok) fix_error();
  return ok;
}

bool TextSource::read_bool(bool& v) {
  const int c = skip_ws();
  if (c < 0) return peek_fail("EOF while parsing a value");
  if (c == 't') {
    ++i_;
    // Set before the rest of the literal is checked, so v can change even when the read fails.
    v = true;
    return ident("rue");
  }
  if (c == 'f') {
    ++i_;
    v = false;
    return ident("alse");
  }
  return peek_invalid_type("a boolean");
}

bool TextSource::read_number(Number& n, std::string_view exp) {
  const int c = skip_ws();
  if (c < 0) return peek_fail("EOF while parsing a value");
  if (c == '-') {
    ++i_;
    return parse_integer(false, n);
  }
  if (is_digit(c)) return parse_integer(true, n);
  return peek_invalid_type(exp);
}

bool TextSource::read_string(std::string& v) {
  const int c = skip_ws();
  if (c < 0) return peek_fail("EOF while parsing a value");
  if (c != '"') return peek_invalid_type("a string");
  ++i_;
  // Needed because parse_string appends.
  v.clear();
  return parse_string(v);
}

bool TextSource::read_null(bool& is_null) {
  // Only null starts with n, so that letter settles the choice. Otherwise nothing but white space
  // is consumed, and the end of the text counts as "not null", leaving the next read to report it.
  is_null = skip_ws() == 'n';
  if (!is_null) return true;
  ++i_;
  return ident("ull");
}

// Accepts a record as an object or as an array and tells the caller which through `form`. The
// caller passes the same form to end_struct, which picks the check for the closing bracket by it.
bool TextSource::begin_struct(std::string_view expecting, Form& form, Cursor& cur) {
  const int c = skip_ws();
  if (c < 0) return peek_fail("EOF while parsing a value");
  if (c != '[' && c != '{') return peek_invalid_type(expecting);
  if (!enter()) return false;
  ++i_;
  form = c == '[' ? Form::Seq : Form::Map;
  cur = Cursor{};
  return true;
}

// Moves past the separator before the next member or element of an object or array: `close`
// ends it (done), a comma must come between entries. Leaves `c` at the entry's first character.
bool TextSource::next_entry(Cursor& cur, char close, std::string_view missing_separator,
                            std::string_view eof, int& c, bool& done) {
  c = skip_ws();
  done = c == close;
  if (done) return true;
  // A comma before the first entry is not taken as a separator. In "[,1]" it falls to the next
  // branch and is returned as the entry's first character, which the caller then refuses.
  if (c == ',' && !cur.first) {
    ++i_;
    c = skip_ws();
  } else if (c >= 0) {
    if (!cur.first) return peek_fail(missing_separator);
    cur.first = false;
  } else {
    return peek_fail(eof);
  }
  // Reached after a comma as well, where a closing bracket is an error. If the text ends after the
  // comma, c is negative and the callers report it.
  if (c == close) return peek_fail("trailing comma");
  return true;
}

bool TextSource::next_key(Cursor& cur, std::string& key, bool& done) {
  int c = 0;
  if (!next_entry(cur, '}', "expected `,` or `}`", "EOF while parsing an object", c, done)) return false;
  if (done) return true;
  if (c == '"') {
    ++i_;
    key.clear();
    return parse_string(key);
  }
  return c >= 0 ? peek_fail("key must be a string") : peek_fail("EOF while parsing a value");
}

bool TextSource::begin_field_value(Cursor&) { return colon(); }

// Unknown fields still have to be valid JSON: a null target checks the syntax and builds nothing.
// The key goes on the path so that an error inside the skipped value names it.
bool TextSource::skip_field_value(Cursor&, std::string_view key) {
  if (!colon()) return false;
  push_key(key);
  if (!parse_value(nullptr)) return false;
  pop_path();
  return true;
}

bool TextSource::next_element(Cursor& cur, bool& done) {
  int c = 0;
  if (!next_entry(cur, ']', "expected `,` or `]`", "EOF while parsing a list", c, done)) return false;
  if (done) return true;
  if (c < 0) return peek_fail("EOF while parsing a value");
  // Counts the elements started, so the current one sits at index - 1; read_tagged relies on this.
  ++cur.index;
  return true;
}

// After a failure the closing bracket is not looked at, since the index is somewhere inside the
// broken value; the error only gets its missing parts.
bool TextSource::end_struct(Form form, Cursor&, bool ok) {
  if (!ok) return finish_read(false);
  const bool r = form == Form::Map ? end_map_check() : end_seq_check();
  leave();
  return r;
}

bool TextSource::begin_seq(Cursor& cur) {
  const int c = skip_ws();
  if (c < 0) return peek_fail("EOF while parsing a value");
  if (c != '[') return peek_invalid_type("a sequence");
  if (!enter()) return false;
  ++i_;
  cur = Cursor{};
  return true;
}

bool TextSource::end_seq(Cursor&, bool ok) {
  if (!ok) return finish_read(false);
  const bool r = end_seq_check();
  leave();
  return r;
}

// Reads a string and looks it up by exact comparison. `index` is written only on a match.
bool TextSource::read_identifier(std::span<const std::string_view> variants, size_t& index) {
  const int c = skip_ws();
  if (c < 0) return peek_fail("EOF while parsing a value");
  if (c != '"') return peek_invalid_type("variant identifier");
  ++i_;
  std::string name;
  if (!parse_string(name)) return false;
  for (size_t k = 0; k < variants.size(); ++k) {
    if (variants[k] == name) {
      index = k;
      return true;
    }
  }
  // The unknown name has been consumed, so finish_read puts the position just past its closing
  // quote.
  fail(unknown_variant_message(name, variants));
  return finish_read(false);
}

// Accepts a variant without data in two forms, "name" and {"name": null}.
bool TextSource::read_unit_variant(std::span<const std::string_view> variants, size_t& index) {
  const int c = skip_ws();
  if (c == '"') return read_identifier(variants, index);
  if (c == '{') {
    if (!enter()) return false;
    ++i_;
    if (!read_identifier(variants, index) || !colon()) return false;
    const int d = skip_ws();
    if (d < 0) return peek_fail("EOF while parsing a value");
    // The object form must carry null; any other value is reported as a type error against "unit".
    if (d != 'n') return peek_invalid_type("unit");
    ++i_;
    if (!ident("ull")) return false;
    leave();
    const int e = skip_ws();
    if (e == '}') {
      ++i_;
      return true;
    }
    return e >= 0 ? here_fail("expected value") : here_fail("EOF while parsing an object");
  }
  return c >= 0 ? peek_fail("expected value") : peek_fail("EOF while parsing a value");
}

// Splits a tagged variant into its index and the remaining content. Which fields belong to the
// variant is unknown until the tag is found, and the tag may stand anywhere in the object, so the
// other members are buffered in `rest` in document order for a later read.
bool TextSource::read_tagged(std::string_view tag, std::string_view expecting,
                             std::span<const std::string_view> variants, size_t& index,
                             Value& rest) {
  const int c = skip_ws();
  if (c < 0) return peek_fail("EOF while parsing a value");
  if (c == '{') {
    if (!enter()) return false;
    ++i_;
    rest = Value::object();
    Cursor cur;
    bool have_tag = false;
    std::string key;
    for (;;) {
      bool done;
      if (!next_key(cur, key, done)) return false;
      if (done) break;
      if (key == tag) {
        if (have_tag) {
          fail("duplicate field `" + std::string(tag) + "`");
          return finish_read(false);
        }
        if (!colon()) return false;
        push_key(key);
        if (!read_identifier(variants, index)) return false;
        pop_path();
        have_tag = true;
      } else {
        if (!colon()) return false;
        push_key(key);
        Value v;
        if (!parse_value(&v)) return false;
        pop_path();
        // Repeated keys are all kept, so reading `rest` as a record can still detect the
        // duplicates.
        rest.as_object().push_back({key, std::move(v)});
      }
    }
    if (!have_tag) {
      fail("missing field `" + std::string(tag) + "`");
      return finish_read(false);
    }
    if (!end_map_check()) return false;
    leave();
    return true;
  }
  if (c == '[') {
    if (!enter()) return false;
    ++i_;
    // In array form the tag has to be the first element, and `rest` becomes an array of those
    // after it.
    rest = Value::array();
    Cursor cur;
    bool done;
    if (!next_element(cur, done)) return false;
    if (done) {
      fail("missing field `" + std::string(tag) + "`");
      return finish_read(false);
    }
    push_index(0);
    if (!read_identifier(variants, index)) return false;
    pop_path();
    for (;;) {
      if (!next_element(cur, done)) return false;
      if (done) break;
      // Gives the element's place in the original array, not in `rest`: the tag is 0 and the first
      // buffered element is 1.
      push_index(cur.index - 1);
      rest.as_array().emplace_back();
      if (!parse_value(&rest.as_array().back())) return false;
      pop_path();
    }
    if (!end_seq_check()) return false;
    leave();
    return true;
  }
  // Neither an object nor an array: the scalar is read in full so that the message can describe
  // it.
  Value v;
  if (!parse_value(&v)) return false;
  fail_invalid_type(describe(v), expecting);
  return finish_read(false);
}

bool TextSource::read_any(Value& out) { return parse_value(&out); }

// Reads any value recursively; with a null `out` it only checks and skips. No path segments are
// pushed here, so an error deep inside carries the path of the value the caller asked for. On
// failure *out may hold a partly built tree.
bool TextSource::parse_value(Value* out) {
  const int c = skip_ws();
  if (c < 0) return peek_fail("EOF while parsing a value");
  switch (c) {
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      if (out) *out = Value::null();
      return true;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      if (out) *out = Value::boolean(true);
      return true;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      if (out) *out = Value::boolean(false);
      return true;
    case '"':
      ++i_;
      // One buffer serves all string values, and parse_string appends, so the previous text has to
      // go first.
      scratch_.clear();
      if (!parse_string(scratch_)) return false;
      if (out) *out = Value::string(scratch_);
      return true;
    case '[': {
      if (!enter()) return false;
      ++i_;
      if (out) *out = Value::array();
      Cursor cur;
      for (;;) {
        bool done;
        if (!next_element(cur, done)) return false;
        if (done) break;
        Value* elem = nullptr;
        // The pointer is used only until this element is read, before the next emplace_back can
        // move the elements.
        if (out) elem = &out->as_array().emplace_back();
        if (!parse_value(elem)) return false;
      }
      if (!end_seq_check()) return false;
      leave();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++i_;
      if (out) *out = Value::object();
      Cursor cur;
      std::string key;
      for (;;) {
        bool done;
        if (!next_key(cur, key, done)) return false;
        if (done) break;
        if (!colon()) return false;
        Value* member = nullptr;
        // The member is added with an empty value and then filled in place. Repeated keys are kept
        // as separate members.
        if (out) member = &out->as_object().emplace_back(Value::Member{key, Value()}).value;
        if (!parse_value(member)) return false;
      }
      if (!end_map_check()) return false;
      leave();
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        const bool positive = c != '-';
        if (!positive) ++i_;
        Number n;
        // Converts only when there is a target, so skipped numbers are checked for form and not
        // for range.
        if (!parse_integer(positive, n, out != nullptr)) return false;
        if (out) {
          switch (n.kind) {
            case Number::Kind::U64: *out = Value::u64(n.u); break;
            case Number::Kind::I64: *out = Value::i64(n.i); break;
            case Number::Kind::F64: *out = Value::f64(n.f); break;
          }
        }
        return true;
      }
      return peek_fail("expected value");
  }
}

// ---------------------------------------------------------------------------------------------
// ValueSource

bool ValueSource::read_bool(bool& v) {
  // cur_ is the value the next read looks at; begin_field_value and next_element move it.
  if (cur_->kind() != Value::Kind::Bool) return fail_invalid_type(describe(*cur_), "a boolean");
  v = cur_->as_bool();
  return true;
}

bool ValueSource::read_number(Number& n, std::string_view exp) {
  switch (cur_->kind()) {
    case Value::Kind::U64: n = {Number::Kind::U64, cur_->as_u64(), 0, 0}; return true;
    case Value::Kind::I64: n = {Number::Kind::I64, 0, cur_->as_i64(), 0}; return true;
    case Value::Kind::F64: n = {Number::Kind::F64, 0, 0, cur_->as_f64()}; return true;
    default: return fail_invalid_type(describe(*cur_), exp);
  }
}

bool ValueSource::read_string(std::string& v) {
  if (cur_->kind() != Value::Kind::String) return fail_invalid_type(describe(*cur_), "a string");
  v = cur_->as_string();
  return true;
}

// Only looks at the value: there is nothing to consume, and it cannot fail.
bool ValueSource::read_null(bool& is_null) {
  is_null = cur_->is_null();
  return true;
}

bool ValueSource::begin_struct(std::string_view expecting, Form& form, Cursor& cur) {
  if (cur_->kind() == Value::Kind::Array) {
    form = Form::Seq;
  } else if (cur_->kind() == Value::Kind::Object) {
    form = Form::Map;
  } else {
    return fail_invalid_type(describe(*cur_), expecting);
  }
  cur = Cursor{};
  // The cursor remembers the container because cur_ moves on to its children while they are read.
  cur.node = cur_;
  return true;
}

// Does not advance. After each key the caller has to call begin_field_value or skip_field_value,
// which move the index; otherwise the same key comes back.
bool ValueSource::next_key(Cursor& cur, std::string& key, bool& done) {
  const auto& members = cur.node->as_object();
  done = cur.index >= members.size();
  if (!done) key = members[cur.index].key;
  return true;
}

bool ValueSource::begin_field_value(Cursor& cur) {
  cur_ = &cur.node->as_object()[cur.index++].value;
  return true;
}

// The value is already parsed, so stepping over it is enough and no error is possible.
bool ValueSource::skip_field_value(Cursor& cur, std::string_view) {
  ++cur.index;
  return true;
}

bool ValueSource::next_element(Cursor& cur, bool& done) {
  const auto& elems = cur.node->as_array();
  done = cur.index >= elems.size();
  // Moves cur_ and the index together, unlike next_key, as there is no separate step for the
  // value.
  if (!done) cur_ = &elems[cur.index++];
  return true;
}

// Catches arrays with more elements than the record has fields: five elements for four fields give
// "invalid length 5, expected 4 elements in sequence".
bool ValueSource::check_rest_consumed(const Cursor& cur) {
  const size_t total = cur.node->kind() == Value::Kind::Array ? cur.node->as_array().size()
                                                              : cur.node->as_object().size();
  if (cur.index < total)
    return fail_invalid_length(total, elements_in(cur.index,
                                                  cur.node->kind() == Value::Kind::Array ? "sequence" : "map"));
  return true;
}

// With ok false the length check is skipped, as its own failure would replace the first error.
bool ValueSource::end_struct(Form, Cursor& cur, bool ok) { return ok && check_rest_consumed(cur); }

bool ValueSource::begin_seq(Cursor& cur) {
  if (cur_->kind() != Value::Kind::Array) return fail_invalid_type(describe(*cur_), "a sequence");
  cur = Cursor{};
  cur.node = cur_;
  return true;
}

bool ValueSource::end_seq(Cursor& cur, bool ok) { return ok && check_rest_consumed(cur); }

namespace {
bool find_variant(std::span<const std::string_view> variants, std::string_view name, size_t& index) {
  for (size_t k = 0; k < variants.size(); ++k) {
    if (variants[k] == name) {
      index = k;
      return true;
    }
  }
  return false;
}
}  // namespace

bool ValueSource::read_unit_variant(std::span<const std::string_view> variants, size_t& index) {
  const Value* name = cur_;
  if (cur_->kind() == Value::Kind::Object) {
    const auto& members = cur_->as_object();
    if (members.size() != 1) return fail_invalid_value("map", "map with a single key");
    // The content is checked before the name, so an unknown name with a non-null value gives the
    // type error; the text reader checks the name first.
    if (!members[0].value.is_null()) return fail_invalid_type(describe(members[0].value), "unit");
    if (!find_variant(variants, members[0].key, index))
      return fail(unknown_variant_message(members[0].key, variants));
    return true;
  }
  if (name->kind() != Value::Kind::String) return fail_invalid_type(describe(*name), "string or map");
  if (!find_variant(variants, name->as_string(), index))
    return fail(unknown_variant_message(name->as_string(), variants));
  return true;
}

bool ValueSource::read_tagged(std::string_view tag, std::string_view expecting,
                              std::span<const std::string_view> variants, size_t& index,
                              Value& rest) {
  // Shared by the object and array forms. Writes `index` only when the tag is a string that names
  // a known variant.
  auto read_tag = [&](const Value& v) {
    if (v.kind() != Value::Kind::String) return fail_invalid_type(describe(v), "variant identifier");
    if (!find_variant(variants, v.as_string(), index))
      return fail(unknown_variant_message(v.as_string(), variants));
    return true;
  };
  if (cur_->kind() == Value::Kind::Object) {
    rest = Value::object();
    bool have_tag = false;
    for (const auto& m : cur_->as_object()) {
      if (m.key == tag) {
        if (have_tag) return fail("duplicate field `" + std::string(tag) + "`");
        if (!read_tag(m.value)) return false;
        have_tag = true;
      } else {
        // Members are copied, so the source tree stays as it was and `rest` does not depend on it.
        rest.as_object().push_back(m);
      }
    }
    if (!have_tag) return fail("missing field `" + std::string(tag) + "`");
    return true;
  }
  if (cur_->kind() == Value::Kind::Array) {
    const auto& elems = cur_->as_array();
    if (elems.empty()) return fail("missing field `" + std::string(tag) + "`");
    if (!read_tag(elems[0])) return false;
    rest = Value::array();
    // Everything after the tag: ["gain", 1, 2] leaves [1, 2].
    rest.as_array().assign(elems.begin() + 1, elems.end());
    return true;
  }
  return fail_invalid_type(describe(*cur_), expecting);
}

bool ValueSource::read_any(Value& out) {
  // Copies the whole subtree, so `out` can outlive the tree it came from.
  out = *cur_;
  return true;
}

}  // namespace nusk_core::json
