// Text: UTF-8 checks, Unicode white space and letters, and the one filter that turns a name into
// the characters a file name may hold.
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace nusk_core::paths {
namespace {

// Appends one scalar value as UTF-8.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
  if (!err) out.append(buf, static_cast<size_t>(n));
}

}  // namespace

// Trims Unicode white space (the White_Space property) at both ends of valid UTF-8 text.
std::string_view trim_unicode_ws(std::string_view s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(b, i, len, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(b, start, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool is_unicode_alphanumeric(int32_t c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

namespace {

// Calls `fn` with each code point of `bytes` in turn (a malformed byte sequence reads as a negative
// value) until it returns false; true when it went through all of them.
template <class F>
bool each_code_point(std::string_view bytes, F fn) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t len = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(b, i, len, c);
    if (!fn(c)) return false;
  }
  return true;
}

}  // namespace

std::string keep_name_characters(std::string_view name, std::string_view punctuation) {
  std::string out;
  out.reserve(name.size());
  each_code_point(name, [&](UChar32 c) {
    // A malformed sequence is kept by neither test.
    const bool listed = c >= 0 && c < 0x80 && punctuation.find(static_cast<char>(c)) != std::string_view::npos;
    if (listed || is_unicode_alphanumeric(c))
      append_utf8(out, c);
    else
      out.push_back('_');
    return true;
  });
  return out;
}

std::string sanitize_name(std::string_view name) {
  const std::string out = keep_name_characters(name, " -_");
  // Only spaces can be white space now.
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "Untitled";
  const size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

bool is_valid_utf8(std::string_view bytes) {
  return each_code_point(bytes, [](UChar32 c) { return c >= 0; });
}

std::string path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (is_valid_utf8(s)) return s;
  std::string out;
  each_code_point(s, [&](UChar32 c) {
    append_utf8(out, c < 0 ? 0xFFFD : c);
    return true;
  });
  return out;
}

}  // namespace nusk_core::paths
