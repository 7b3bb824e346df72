/*
 * Stateless helpers that reduce a client's file name to a single path component and recognise
 * audio by its leading bytes.
 */
#include "server/api/upload_rules.hpp"

#include "core/text.hpp"

namespace nusk_ws_server::api {

std::string sanitize_upload_filename(std::string_view name) {
  return nusk_core::paths::keep_name_characters(name, " -._");
}

std::string stored_upload_name(const std::optional<std::string>& filename, std::string_view default_name) {
  if (!filename) return std::string(default_name);
  std::string name = sanitize_upload_filename(*filename);
  // Tested after filtering because dots are kept: ".." passes through unchanged, while "../a" has
  // already become ".._a".
  if (name.empty() || name == "." || name == "..") return std::string(default_name);
  return name;
}

bool looks_like_wav_or_mp3(std::string_view head) {
  if (head.size() >= 4 && head.substr(0, 4) == "RIFF") return true;
  if (head.size() >= 3 && head.substr(0, 3) == "ID3") return true;
  // Without the casts, a signed char holding 0xFF compares as -1 and never matches.
  if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xFF &&
      (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0)
    return true;
  return false;
}

}  // namespace nusk_ws_server::api
