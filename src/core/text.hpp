#pragma once
// Text: UTF-8 checks, Unicode white space and letters, and the one filter that turns a name into
// the characters a file name may hold (song, setlist and template names, uploaded file names).
// Nothing here depends on the process locale.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nusk_core::paths {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_ws(std::string_view s);

// True for a scalar value with the Unicode Alphabetic property or of a number category (Nd, Nl,
// No); false for a negative value (a malformed sequence).
bool is_unicode_alphanumeric(int32_t c);

// The name's characters that may stand in a file name: letters and numbers (is_unicode_alphanumeric)
// and the ASCII characters listed in `punctuation` stay as they are; every other character becomes
// one '_'. A malformed byte sequence counts as one character (as far as the UTF-8 decoder reads
// it as one) and, being neither, becomes one '_' too. Nothing is trimmed: the result has as many
// characters as the name, and '/' stays out unless listed.
std::string keep_name_characters(std::string_view name, std::string_view punctuation);

// The file-name form of a song, setlist or template name: Unicode letters and numbers, space,
// "-" and "_" stay, every other character (scalar value) becomes "_", spaces at both ends go, and
// an empty result is "Untitled".
std::string sanitize_name(std::string_view name);

// The path as UTF-8 text, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace nusk_core::paths
