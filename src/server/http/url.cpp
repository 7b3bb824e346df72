/*
 * Turns the raw text of a request target into checked values, with refusals returned as message
 * structs instead of thrown. Path parameters go through percent_decode, then a UTF-8 check, then
 * optionally a number parse. Query text is first re-escaped so that Boost.URL accepts it, then
 * decoded as form data and filtered by the route's declared fields into a QueryValues. The two
 * sides treat bad bytes differently: a path parameter is refused, a query key or value is
 * repaired.
 */
#include "server/http/url.hpp"

#include <charconv>
#include <filesystem>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/param.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "core/text.hpp"

namespace nusk_ws_server::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bound counts both digits: in "%41" at index 0, 2 < 3 holds, while "%4" fails and its '%'
// counts as stray.
bool is_escape(std::string_view s, size_t i) {
  return i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0;
}

// Characters a query may hold unescaped (RFC 3986 pchar, '/' and '?'), plus the '%' of a
// well-formed escape.
bool query_char_ok(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

// Makes any query text acceptable to the strict URL parser without changing what it decodes to:
// a stray '%' and every character outside the query alphabet are escaped.
std::string escape_for_parser(std::string_view q) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    // Unsigned, so that a byte of 0x80 or more gives a table index of 0 to 15 from the shift
    // below.
    unsigned char c = static_cast<unsigned char>(q[i]);
    // A well-formed escape is copied whole, as escaping its '%' again would change what it decodes
    // to. "50%" becomes "50%25", but "%41" stays.
    if (c == '%' && is_escape(q, i)) {
      out.append(q.substr(i, 3));
      i += 2;
    } else if (query_char_ok(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Bytes that are not UTF-8 become U+FFFD, as in a lossy conversion.
std::string utf8_lossy(std::string bytes) {
  if (nusk_core::paths::is_valid_utf8(bytes)) return bytes;
  return nusk_core::paths::path_text(std::filesystem::path(std::move(bytes)));
}

}  // namespace

// One pass, so decoded output is not decoded again: "%2541" gives "%41". A '+' stays a plus here,
// unlike in a query.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && is_escape(text, i)) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::variant<std::string, ParamError> decode_path_param(std::string_view raw, std::string_view name) {
  std::string decoded = percent_decode(raw);
  if (!nusk_core::paths::is_valid_utf8(decoded)) {
    return ParamError{"Invalid UTF-8 in `" + std::string(name) + "`"};
  }
  return decoded;
}

std::variant<uint32_t, ParamError> decode_path_param_u32(std::string_view raw, std::string_view name) {
  auto text = decode_path_param(raw, name);
  if (auto* e = std::get_if<ParamError>(&text)) return *e;
  const std::string& s = std::get<std::string>(text);
  // An optional leading '+' is part of the number's written form.
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be digits: "12x" stops early, "4294967296" is out of range, and both are
  // refused. A second sign, as in "+-5", is refused too.
  if (digits.empty() || digits.front() == '-' || ec != std::errc() || end != digits.data() + digits.size()) {
    return ParamError{"Cannot parse `" + s + "` to a `u32`"};
  }
  return v;
}

std::optional<std::string> QueryValues::text(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return e.value;
  }
  return std::nullopt;
}

// An absent key gives nothing rather than false, so a caller can tell the two apart.
std::optional<bool> QueryValues::flag(std::string_view key) const {
  auto t = text(key);
  if (!t) return std::nullopt;
  return *t == "true";
}

std::variant<QueryValues, QueryError> read_query(std::optional<std::string_view> query,
                                                 std::span<const QueryField> fields) {
  QueryValues out;
  if (!query || fields.empty()) return out;
  const std::string escaped = escape_for_parser(*query);
  auto parsed = boost::urls::parse_query(escaped);
  if (!parsed) return out;  // not reached: the escaped text always parses
  // The view points into `escaped`, which must outlive the loop. The option set to true makes '+'
  // decode to a space.
  boost::urls::params_view params(escaped, boost::urls::encoding_opts(true));
  for (auto p : params) {
    // Keys are compared after decoding, so "%74oken" matches "token" and also counts as its
    // duplicate.
    std::string key = utf8_lossy(std::move(p.key));
    const QueryField* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) field = &f;
    }
    if (!field) continue;
    // Checked before the value: a repeated boolean key reports the duplicate even when its second
    // value is malformed. Undeclared keys were skipped above and may repeat.
    if (out.text(key)) return QueryError{"duplicate field `" + key + "`"};
    std::string value = p.has_value ? utf8_lossy(std::move(p.value)) : std::string();
    // A bare key has the empty value, so it is refused for a boolean field.
    if (field->kind == QueryKind::Bool && value != "true" && value != "false") {
      return QueryError{"provided string was not `true` or `false`"};
    }
    out.add(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace nusk_ws_server::http
