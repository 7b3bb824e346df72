#pragma once
// The remote-access settings file ~/NUSK/.auth.json: access control flag, token lifetime and the
// token-signing secret. The file is readable and writable by its owner only.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/fwd.hpp"
#include "core/result.hpp"

namespace nusk_core::paths {

struct AuthSettings {
  bool access_control = false;
  uint64_t token_ttl_hours = 8;
  std::string secret;
  bool operator==(const AuthSettings&) const = default;
};

// What reading the file found.
struct AuthFile {
  AuthSettings settings;
  // The file exists but cannot be read or parsed, or belongs to another user. Access control is
  // then on (fail closed), the secret empty, and write_auth_settings refuses to replace the file.
  bool damaged = false;
};

// Reads the file. A file that others may read or write is first restricted to mode 0600 (logged
// at WARN); a file owned by another user is not used.
AuthFile load_auth_file();

// The stored settings; the defaults (off, 8 hours, no secret) when there is no file, access
// control on when the file is damaged. Never fails.
AuthSettings read_auth_settings();

// Writes the five-line file atomically with mode 0600. Does not create the data folder; refuses
// to replace a file that exists but cannot be parsed.
Status write_auth_settings(const AuthSettings& settings);

Result<AuthSettings> auth_settings_from_json(std::string_view text);
Result<std::string> auth_settings_to_json_pretty(const AuthSettings& s);

bool json_read(json::Source& s, AuthSettings& v);
void json_write(json::Writer& w, const AuthSettings& v);

}  // namespace nusk_core::paths
