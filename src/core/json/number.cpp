#include "core/json/number.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace nusk_core::json {
namespace {

// Whole numbers below this magnitude are exact at the float's width and no shorter digit string
// reads back as them (neighbouring values are at most 1 apart), so their shortest digits are the
// integer's own: 2^24 for a 32-bit float, 2^53 for a 64-bit one.
template <class F>
constexpr F kExactWhole = static_cast<F>(uint64_t{1} << (std::numeric_limits<F>::digits));

// Lays out the shortest digits of `v` (from std::to_chars) with plain notation for decimal
// exponents of the first digit in [min_exp, max_exp], exponent notation otherwise. The text is
// built on the stack and appended at once.
template <class F>
void append_float(std::string& out, F v, int min_exp, int max_exp) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  char text[64];
  char* p = text;
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  // Whole numbers (gains in dB, frequencies, zero): the integer's digits and ".0". Their decimal
  // exponent is at most 15, inside the plain range of both widths.
  static_assert(std::numeric_limits<F>::digits <= 53);
  if (v < kExactWhole<F>) {
    const auto whole = static_cast<uint64_t>(v);
    if (static_cast<F>(whole) == v) {
      p = std::to_chars(p, text + sizeof text, whole).ptr;
      *p++ = '.';
      *p++ = '0';
      out.append(text, static_cast<size_t>(p - text));
      return;
    }
  }
  // Scientific text: one digit, optionally a point and more digits, 'e', a sign, two or three
  // exponent digits.
  char sci[48];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* e = end - 1;
  while (*e != 'e') --e;
  int exp = 0;
  for (const char* c = e + 2; c < end; ++c) exp = exp * 10 + (*c - '0');
  if (e[1] == '-') exp = -exp;
  char digits[32];
  int n = 0;
  digits[n++] = sci[0];
  for (const char* c = sci + 2; c < e; ++c) digits[n++] = *c;
  if (n == 1 && digits[0] == '0') exp = 0;
  if (exp >= min_exp && exp <= max_exp) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      *p++ = '0';
      *p++ = '.';
      std::memset(p, '0', static_cast<size_t>(-point));
      p += -point;
      std::memcpy(p, digits, static_cast<size_t>(n));
      p += n;
    } else if (point >= n) {
      std::memcpy(p, digits, static_cast<size_t>(n));
      p += n;
      std::memset(p, '0', static_cast<size_t>(point - n));
      p += point - n;
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, digits, static_cast<size_t>(point));
      p += point;
      *p++ = '.';
      std::memcpy(p, digits + point, static_cast<size_t>(n - point));
      p += n - point;
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    p = std::to_chars(p, text + sizeof text, std::abs(exp)).ptr;
  }
  out.append(text, static_cast<size_t>(p - text));
}

// For decimal text whose value is out of range of a double: true when its magnitude is too large,
// false when too small. The decimal exponent of the first non-zero digit decides; out-of-range
// text has one far from zero either way.
bool magnitude_too_large(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const size_t e = std::min(text.find_first_of("eE"), text.size());
  const std::string_view mantissa = text.substr(0, e);
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = mantissa.substr(std::min(point + 1, mantissa.size()));
  int64_t lead;  // decimal exponent of the first non-zero digit
  if (const size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos)
    lead = static_cast<int64_t>(whole.size() - nz) - 1;
  else
    lead = -static_cast<int64_t>(std::min(fraction.find_first_not_of('0'), fraction.size())) - 1;
  int64_t exp = 0;
  if (e < text.size()) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) exp = std::min<int64_t>(exp * 10 + (c - '0'), int64_t{1} << 40);
    if (negative) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace

std::optional<double> f64_from_text(std::string_view text) {
  double v = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, v);
  if (r.ptr != end) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_too_large(text)) return std::nullopt;
    return text.starts_with('-') ? -0.0 : 0.0;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

void append_f32(std::string& out, float v) { append_float(out, v, -6, 12); }
void append_f64(std::string& out, double v) { append_float(out, v, -5, 15); }

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

namespace {
// Bytes a string literal carries as they are: not a control character, quote or backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 256; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return t;
}();
}  // namespace

void append_string(std::string& out, std::string_view s, std::string_view after) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto plain = [](unsigned char c) { return kPlain[c]; };
  size_t i = 0;
  while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
  if (i == s.size()) {
    // Nothing to escape (keys, names): a short literal and what follows it are laid out on the
    // stack and appended in one piece.
    char text[128];
    if (s.size() + after.size() + 2 <= sizeof text) {
      char* d = text;
      *d++ = '"';
      if (!s.empty()) std::memcpy(d, s.data(), s.size());
      d += s.size();
      *d++ = '"';
      if (!after.empty()) std::memcpy(d, after.data(), after.size());
      d += after.size();
      out.append(text, static_cast<size_t>(d - text));
    } else {
      out += '"';
      out.append(s);
      out += '"';
      out.append(after);
    }
    return;
  }
  out += '"';
  size_t start = 0;
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain(c)) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
  out.append(after);
}

}  // namespace nusk_core::json
