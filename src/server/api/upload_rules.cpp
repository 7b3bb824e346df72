#include "server/api/upload_rules.hpp"

#include <unicode/utf8.h>

#include "core/paths.hpp"

namespace nusk_ws_server::api {

std::string sanitize_upload_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* b = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t len = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(b, i, len, c);
    if (c == ' ' || c == '-' || c == '.' || c == '_' || nusk_core::paths::is_unicode_alphanumeric(c))
      out.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    else
      out.push_back('_');
  }
  return out;
}

std::string stored_upload_name(const std::optional<std::string>& filename, std::string_view default_name) {
  if (!filename) return std::string(default_name);
  std::string name = sanitize_upload_filename(*filename);
  if (name.empty() || name == "." || name == "..") return std::string(default_name);
  return name;
}

bool looks_like_wav_or_mp3(std::string_view head) {
  if (head.size() >= 4 && head.substr(0, 4) == "RIFF") return true;
  if (head.size() >= 3 && head.substr(0, 3) == "ID3") return true;
  if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xFF &&
      (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0)
    return true;
  return false;
}

}  // namespace nusk_ws_server::api
