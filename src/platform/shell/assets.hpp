#pragma once
// The embedded UI files: a read-only table of brotli streams keyed by path ("/index.html"), the
// lookup with its fall-backs and the content type of an answer.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nusk_platform::shell {

struct EmbeddedFile {
  std::string_view path;  // "/" then the path below the UI folder
  std::span<const uint8_t> brotli;
};

// Sorted by path (byte order).
struct AssetTable {
  std::span<const EmbeddedFile> files;
};

// The decompressed bytes of `key`, or nothing when the table holds no such key (or its stream is
// damaged).
std::optional<std::string> lookup(const AssetTable& table, std::string_view key);

struct Asset {
  std::string bytes;
  std::string content_type;
};

// Serves a requested path (the address's path, without query and fragment): trailing "/" removed,
// percent-decoded, "" meaning index.html, then the file, "<path>.html", "<path>/index.html" and
// "index.html" in turn. Nothing when even index.html is missing.
std::optional<Asset> serve(const AssetTable& table, std::string_view request_path);

// The path part of an address ("nusk://localhost/a/b.js?x#y" gives "/a/b.js").
std::string_view uri_path(std::string_view uri);

// Percent-decoding; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s);

// The type a file's signature shows (fonts and images), or nothing.
std::optional<std::string_view> sniff_content_type(std::string_view bytes);
// The type by the text after the last "." of `path`; "text/html" when none or unknown.
std::string_view extension_content_type(std::string_view path);
// The answer's type: ".svg" paths by extension; otherwise a recognised signature (not
// "text/plain"), else the extension of the requested path.
std::string content_type_for(std::string_view requested_path, std::string_view bytes);

// Brotli helpers (the build-time generator and tests).
std::vector<uint8_t> brotli_compress(std::string_view bytes, int quality = 11);
std::optional<std::string> brotli_decompress(std::span<const uint8_t> stream);

}  // namespace nusk_platform::shell
