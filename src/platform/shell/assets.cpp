/*
 * Answers page requests from brotli-compressed files held in memory. serve normalises the
 * requested path and tries up to four keys through lookup, which finds the entry by binary search
 * and unpacks it; a content type is then picked from the bytes or the path. uri_path cuts a full
 * address down to the path form that serve expects. No function keeps state between calls, and
 * each answer is decompressed afresh into bytes the caller owns.
 */
#include "platform/shell/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include "core/log.hpp"

namespace nusk_platform::shell {

namespace {
constexpr std::string_view kTarget = "nusk_platform::shell::assets";

bool ends_with_ascii(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-8 sequence at s[i]: its length when valid; otherwise, negated, the length of its longest
// valid beginning (at least 1), which becomes one replacement character.
long utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  // Bounds for the second byte only. The narrowed cases shut out overlong forms (0xE0, 0xF0),
  // surrogates (0xED) and values above U+10FFFF (0xF4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return -1;
  size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
    if (b(i + k) < lo_k || b(i + k) > hi_k) break;
  }
  // For the bytes E2 82 41 the loop stops at k = 2, so -2 is returned and the 41 is left to be
  // read as a character of its own.
  return k == n ? static_cast<long>(n) : -static_cast<long>(k);
}

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const uint8_t> stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = stream.size();
  const uint8_t* next_in = stream.data();
  std::array<uint8_t, 16384> buf;
  BrotliDecoderResult r;
  do {
    size_t avail_out = buf.size();
    uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // The whole stream was supplied at once, so a request for more input means it is cut short and
  // counts as failure.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::vector<uint8_t> brotli_compress(std::string_view bytes, int quality) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size, out.data()))
    return {};
  out.resize(size);
  return out;
}

std::optional<std::string> lookup(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.files.begin(), table.files.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.path < k; });
  if (it == table.files.end() || it->path != key) return std::nullopt;
  return brotli_decompress(it->brotli);
}

std::string_view uri_path(std::string_view uri) {
  size_t end = uri.find_first_of("?#");
  if (end != std::string_view::npos) uri = uri.substr(0, end);
  size_t scheme = uri.find("://");
  if (scheme != std::string_view::npos) {
    uri = uri.substr(scheme + 3);
    size_t slash = uri.find('/');
    return slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  }
  return uri;
}

// Works in two passes because one character may be spread over several escapes: "%C3%A9" first
// becomes the bytes C3 A9 and only then is checked as one sequence. Each escape is decoded once,
// so "%2541" gives "%41".
std::string percent_decode_lossy(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so "100%" is unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    long n = utf8_sequence(bytes, i);
    if (n < 0) {
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-n);
    } else {
      out.append(bytes, i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    }
  }
  return out;
}

std::optional<std::string_view> sniff_content_type(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.starts_with(sig); };
  using namespace std::string_view_literals;
  if (starts("wOF2"sv) || starts("wOFF"sv)) return "application/font-woff";
  // The sv suffix keeps the zero bytes in the signatures; as C strings, those starting with \x00
  // would be empty and match everything.
  if (starts("\x00\x01\x00\x00\x00"sv) || starts("OTTO"sv)) return "application/font-sfnt";
  if (starts("\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, so the format name is read from byte 8; the length test also
  // keeps substr within range.
  if (b.size() >= 12 && starts("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
  if (starts("BM"sv) && b.size() >= 14) return "image/bmp";
  if (starts("\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (b.size() >= 12 && b.substr(4, 8) == "ftypavif"sv) return "image/avif";
  return std::nullopt;
}

std::string_view extension_content_type(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  // A dot in a folder name counts too: "/a.b/c" gives "b/c", which matches no kind and ends as
  // "text/html".
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
      {"avif", "image/avif"},       {"bmp", "image/bmp"},          {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"txt", "text/plain"},         {"csv", "text/csv"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},        {"wasm", "application/wasm"},
  };
  for (const Kind& k : kinds)
    if (k.ext == ext) return k.type;
  return "text/html";
}

std::string content_type_for(std::string_view requested_path, std::string_view bytes) {
  if (!ends_with_ascii(requested_path, ".svg")) {
    if (auto t = sniff_content_type(bytes); t && *t != "text/plain") return std::string(*t);
  }
  return std::string(extension_content_type(requested_path));
}

std::optional<Asset> serve(const AssetTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  // Removed before decoding, and only one: "/docs/" ends up as "docs", while "/" becomes empty and
  // so index.html.
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode_lossy(p);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // The keys start with "/", which was taken off above and is put back here. For "docs" the tries
  // are "/docs", "/docs.html", "/docs/index.html" and "/index.html"; a damaged stream counts as a
  // miss and moves on as well.
  std::optional<std::string> bytes = lookup(table, "/" + path);
  if (!bytes) {
    nusk_core::logf(nusk_core::LogLevel::Debug, kTarget, "Asset `{}` not found; fallback to {}.html",
                    path, path);
    bytes = lookup(table, "/" + path + ".html");
  }
  if (!bytes) {
    nusk_core::logf(nusk_core::LogLevel::Debug, kTarget,
                    "Asset `{}` not found; fallback to {}/index.html", path, path);
    bytes = lookup(table, "/" + path + "/index.html");
  }
  if (!bytes) {
    nusk_core::logf(nusk_core::LogLevel::Debug, kTarget,
                    "Asset `{}` not found; fallback to index.html", path);
    bytes = lookup(table, "/index.html");
  }
  if (!bytes) return std::nullopt;
  Asset a;
  // Must come before the move, which leaves the string's contents unspecified. The path passed is
  // the requested one, not the key that was found.
  a.content_type = content_type_for(path, *bytes);
  a.bytes = std::move(*bytes);
  return a;
}

}  // namespace nusk_platform::shell
