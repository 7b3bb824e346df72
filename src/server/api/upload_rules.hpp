#pragma once
// The rules the three upload routes share: the stored file name and the check of audio content by
// its first bytes.
#include <optional>
#include <string>
#include <string_view>

namespace nusk_ws_server::api {

// The upload file-name filter: the name filter of song names (keep_name_characters) with the
// space, '-', '.' and '_' kept: letters and numbers stay, every other character (a malformed byte
// sequence counts as one) becomes one '_'. Nothing is trimmed, so the name keeps its number of
// characters; '/' and '\' never survive.
std::string sanitize_upload_filename(std::string_view name);

// The name an upload is stored under: the part's file name filtered, or `default_name` when the
// part has none or the filtered name is empty, "." or "..".
std::string stored_upload_name(const std::optional<std::string>& filename, std::string_view default_name);

// True when the content starts like a WAV or MP3 file: "RIFF", "ID3", or an MPEG audio frame sync
// (0xFF, then a byte with its three highest bits set). `head` is the content's first bytes (at
// least four of them when the content has four).
bool looks_like_wav_or_mp3(std::string_view head);

}  // namespace nusk_ws_server::api
