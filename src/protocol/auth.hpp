#pragma once
// Signed, time-limited access tokens for remote clients and the secret that signs them.
//
// A token is "<payload>.<signature>": the payload is the claims as compact JSON in unpadded
// URL-safe base64, the signature the HMAC-SHA-256 of the payload text keyed with the 32 secret
// bytes, also in unpadded URL-safe base64 (43 characters). The server keeps no record of the
// tokens it issues: a token is good until its expiry passes or the secret changes.
//
// Neither tokens nor the secret are ever written to a log line.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/fwd.hpp"

namespace nusk_ws_server::auth {

// The role a client holds.
enum class ClientScope : uint8_t { Musician, Stage, Engineer };

// "musician", "stage" or "engineer": the JSON form and the text of log lines.
std::string_view to_string(ClientScope s);
// The exact, case-sensitive reverse of to_string.
std::optional<ClientScope> scope_from_string(std::string_view text);

// What a token certifies.
struct TokenClaims {
  std::string id;                 // the approved connection's id
  ClientScope scope = ClientScope::Musician;
  std::optional<uint64_t> bus_id;  // the monitor bus the client is tied to
  uint64_t iat = 0;                // issue time, whole seconds since the Unix epoch
  uint64_t exp = 0;                // expiry time, same unit
  bool operator==(const TokenClaims&) const = default;
};

bool json_read(nusk_core::json::Source& s, ClientScope& v);
void json_write(nusk_core::json::Writer& w, ClientScope v);
bool json_read(nusk_core::json::Source& s, TokenClaims& v);
void json_write(nusk_core::json::Writer& w, const TokenClaims& v);

// Why a token is refused.
struct AuthError {
  enum class Kind { InvalidFormat, InvalidSignature, Expired, InvalidClaims };
  Kind kind = Kind::InvalidFormat;
  std::string message;  // the JSON reader's message, for InvalidClaims only

  // "invalid token format", "invalid signature", "token expired", "invalid claims: <message>".
  std::string to_string() const;
  bool operator==(const AuthError&) const = default;
};

// The outcome of checking a token: the claims, or why it was refused.
using TokenCheck = std::variant<TokenClaims, AuthError>;

// Unpadded URL-safe base64 (A-Z a-z 0-9 - _).
std::string base64url_encode(std::span<const uint8_t> bytes);
// The strict reverse: refuses padding, characters outside the alphabet, a length of one more than
// a multiple of four and non-zero unused bits in the last character.
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

// The current system time in whole seconds since the Unix epoch; nothing when the clock reads
// earlier than the epoch.
std::optional<uint64_t> unix_now_secs();

// `iat` + `hours` × 3600, saturating at the largest 64-bit value instead of wrapping.
uint64_t expiry_secs(uint64_t iat, uint64_t hours);

class AuthConfig {
 public:
  static constexpr size_t kSecretSize = 32;
  using Secret = std::array<uint8_t, kSecretSize>;

  explicit AuthConfig(const Secret& secret) : secret_(secret) {}

  // Loads the signing secret from the auth settings file of the data folder, or makes a new one
  // and stores it there. Never fails. When the file exists but cannot be read or parsed it is left
  // untouched: the new secret serves this run only and `settings_unreadable()` is true, so the
  // caller keeps access control on.
  static AuthConfig load_or_create();

  // A new token for an approved connection, valid for `ttl_hours` from now.
  std::string create_token(std::string_view connection_id, ClientScope scope,
                           std::optional<uint64_t> bus_id, uint64_t ttl_hours) const;
  // The same with the issue time given (whole seconds since the Unix epoch).
  std::string create_token_at(std::string_view connection_id, ClientScope scope,
                              std::optional<uint64_t> bus_id, uint64_t ttl_hours,
                              uint64_t now_secs) const;

  // Checks a token against the secret and the current time. A clock earlier than the epoch
  // refuses every otherwise good token as expired.
  TokenCheck validate_token(std::string_view token) const;
  // The same at a given time: `now_secs` equal to or past the expiry is `Expired`.
  TokenCheck validate_token_at(std::string_view token, std::optional<uint64_t> now_secs) const;

  const Secret& secret() const { return secret_; }
  bool settings_unreadable() const { return settings_unreadable_; }

 private:
  Secret secret_;
  bool settings_unreadable_ = false;
};

// The secret as stored: 64 lower-case hexadecimal digits, high digit first.
std::string secret_to_hex(const AuthConfig::Secret& secret);
// The stored text back to bytes: exactly 64 hexadecimal digits of either case, else nothing.
std::optional<AuthConfig::Secret> secret_from_hex(std::string_view text);

}  // namespace nusk_ws_server::auth
