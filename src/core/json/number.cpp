#include "core/json/number.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace nusk_core::json {
namespace {

// Lays out the shortest digits of `v` (from std::to_chars) with plain notation for decimal
// exponents of the first digit in [min_exp, max_exp], exponent notation otherwise.
template <class F>
void append_float(std::string& out, F v, int min_exp, int max_exp) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  char digits[32];
  int n = 0;
  for (size_t i = 0; i < epos; ++i)
    if (sci[i] != '.') digits[n++] = sci[i];
  if (n == 1 && digits[0] == '0') exp = 0;
  if (exp >= min_exp && exp <= max_exp) {
    const int point = exp + 1;  // digits before the decimal point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out.append(digits, static_cast<size_t>(n));
    } else if (point >= n) {
      out.append(digits, static_cast<size_t>(n));
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(point));
      out += '.';
      out.append(digits + point, static_cast<size_t>(n - point));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits + 1, static_cast<size_t>(n - 1));
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, std::abs(exp));
  out.append(eb, er.ptr);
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

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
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
}

}  // namespace nusk_core::json
