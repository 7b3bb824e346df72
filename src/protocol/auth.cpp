/*
 * Issues and checks signed access tokens and manages the secret behind them.
 * AuthConfig::load_or_create supplies the secret; create_token_at turns claims into JSON, encodes
 * them and appends a MAC, and validate_token_at walks the same path backwards, checking the MAC
 * before it decodes the claims. The helpers come in matching pairs (base64url, hexadecimal, scope
 * names, JSON records), so a change to one direction needs the same change in the other. The
 * variants without a time argument just supply the system clock.
 */
#include "protocol/auth.hpp"

#include <chrono>
#include <cstdlib>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/hex.hpp"
#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/auth_settings.hpp"

namespace nusk_ws_server::auth {

namespace json = nusk_core::json;
using nusk_core::LogLevel;

namespace {

constexpr std::string_view kTarget = "nusk_ws_server::auth";

// Indexed by the numeric value of ClientScope, so the order here must match the enumerators:
// reordering one side alone would silently give clients another role.
constexpr std::array<std::string_view, 3> kScopeNames = {"musician", "stage", "engineer"};

// One table drives both reading and writing of the claims. Only bus_id is marked optional. The
// element count in the text is written by hand and must follow the number of fields.
const auto kClaimsRecord = json::record<TokenClaims>(
    "struct TokenClaims", "struct TokenClaims with 5 elements",
    json::field("id", &TokenClaims::id), json::field("scope", &TokenClaims::scope),
    json::field_with<json::OptionalCodec<uint64_t, json::UsizeCodec>>("bus_id", &TokenClaims::bus_id)
        .optional(),
    json::field("iat", &TokenClaims::iat), json::field("exp", &TokenClaims::exp));

// A character's position is its 6-bit value; b64_value is the hand-written inverse and must agree
// with it.
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for anything outside the alphabet, including '=', '+' and '/'.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Mac = std::array<uint8_t, 32>;

// Nothing when the library cannot compute the MAC (out of memory): a MAC left at zero would let
// a forged all-zero signature through.
std::optional<Mac> hmac_sha256(const AuthConfig::Secret& key, std::string_view data) {
  Mac out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size())
    return std::nullopt;
  return out;
}

// Either returns 32 random bytes or ends the process, so callers have no failure to handle.
AuthConfig::Secret random_secret() {
  AuthConfig::Secret s{};
  if (RAND_bytes(s.data(), static_cast<int>(s.size())) != 1) {
    // Without a working random source no secret can be trusted; signing with a guessable key
    // would admit anyone.
    nusk_core::log(LogLevel::Error, kTarget, "The cryptographic random source failed");
    std::abort();
  }
  return s;
}

AuthError error(AuthError::Kind k, std::string message = {}) { return AuthError{k, std::move(message)}; }

}  // namespace

std::string_view to_string(ClientScope s) { return kScopeNames[static_cast<size_t>(s)]; }

// The matching index becomes the enumerator: "stage" is at index 1 and gives Stage, while "Stage"
// matches nothing.
std::optional<ClientScope> scope_from_string(std::string_view text) {
  for (size_t i = 0; i < kScopeNames.size(); ++i)
    if (kScopeNames[i] == text) return static_cast<ClientScope>(i);
  return std::nullopt;
}

bool json_read(json::Source& s, ClientScope& v) { return json::read_enum(s, v, kScopeNames); }
void json_write(json::Writer& w, ClientScope v) { json::write_enum(w, v, kScopeNames); }
bool json_read(json::Source& s, TokenClaims& v) { return json::read_record(s, v, kClaimsRecord); }
void json_write(json::Writer& w, const TokenClaims& v) { json::write_record(w, v, kClaimsRecord); }

std::string AuthError::to_string() const {
  switch (kind) {
    case Kind::InvalidFormat: return "invalid token format";
    case Kind::InvalidSignature: return "invalid signature";
    case Kind::Expired: return "token expired";
    case Kind::InvalidClaims: return "invalid claims: " + message;
  }
  return {};
}

// Packs three bytes into 24 bits and emits four characters, highest six bits first. One or two
// left-over bytes give two or three characters, with the unused low bits zero: the single byte
// 0xFF splits into 63 and 48, giving "_w".
std::string base64url_encode(std::span<const uint8_t> bytes) {
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 32 bytes give 130 / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kB64Alphabet[(n >> 18) & 63];
    out += kB64Alphabet[(n >> 12) & 63];
    out += kB64Alphabet[(n >> 6) & 63];
    out += kB64Alphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t{bytes[i]} << 16;
    out += kB64Alphabet[(n >> 18) & 63];
    out += kB64Alphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kB64Alphabet[(n >> 18) & 63];
    out += kB64Alphabet[(n >> 12) & 63];
    out += kB64Alphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  // A single left-over character carries six bits, too few for a byte, so no encoder output has
  // this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    // At most six bits are pending before this step, so the accumulator holds no more than twelve
    // and cannot overflow.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Drops the bits just written out, leaving only the pending ones for the final zero check.
      // "_w" yields 0xFF with 0000 left over and passes; "_x" leaves 0001 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // The bits left over after the last whole byte must be zero, so every byte string has exactly
  // one encoding.
  if (acc != 0) return std::nullopt;
  return out;
}

std::optional<uint64_t> unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge value in the unsigned cast below.
  if (since.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Both limits are tested by division and subtraction before the arithmetic, so nothing wraps: 1000
// and 24 hours give 87400, while an enormous hour count gives the maximum.
uint64_t expiry_secs(uint64_t iat, uint64_t hours) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t lifetime = hours > kMax / 3600 ? kMax : hours * 3600;
  return lifetime > kMax - iat ? kMax : iat + lifetime;
}

std::string secret_to_hex(const AuthConfig::Secret& secret) { return nusk_core::to_hex(secret); }

std::optional<AuthConfig::Secret> secret_from_hex(std::string_view text) {
  AuthConfig::Secret s{};
  // The loop reads two characters per byte without further bounds checks and relies on this exact
  // length.
  if (text.size() != s.size() * 2) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    const int hi = hex_value(static_cast<unsigned char>(text[2 * i]));
    const int lo = hex_value(static_cast<unsigned char>(text[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    s[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return s;
}

AuthConfig AuthConfig::load_or_create() {
  namespace paths = nusk_core::paths;
  paths::AuthFile file = paths::load_auth_file();
  if (file.damaged) {
    // A file that exists but cannot be read or parsed is never replaced (the reader has said so
    // in the log): a secret is made for this run only, and access control stays on.
    AuthConfig cfg(random_secret());
    cfg.settings_unreadable_ = true;
    return cfg;
  }
  // Secret text that is not exactly 64 hexadecimal digits counts as no secret and leads to a new
  // one, after which tokens signed with an earlier secret no longer validate.
  if (auto s = secret_from_hex(file.settings.secret)) return AuthConfig(*s);

  AuthConfig cfg(random_secret());
  // Only the secret changes in the loaded settings, so the other values are written back as read.
  file.settings.secret = secret_to_hex(cfg.secret_);
  // A failed write leaves the new secret in force for this run; the next start makes another.
  (void)paths::write_auth_settings(file.settings);
  return cfg;
}

std::string AuthConfig::create_token(std::string_view connection_id, ClientScope scope,
                                     std::optional<uint64_t> bus_id, uint64_t ttl_hours) const {
  // A clock before the epoch becomes issue time 0 here, whereas validate_token passes the missing
  // time on and the token is refused.
  return create_token_at(connection_id, scope, bus_id, ttl_hours, unix_now_secs().value_or(0));
}

std::string AuthConfig::create_token_at(std::string_view connection_id, ClientScope scope,
                                        std::optional<uint64_t> bus_id, uint64_t ttl_hours,
                                        uint64_t now_secs) const {
  TokenClaims claims{std::string(connection_id), scope, bus_id, now_secs,
                     expiry_secs(now_secs, ttl_hours)};
  const std::string claims_json = json::to_string(claims);
  std::string token = base64url_encode(
      {reinterpret_cast<const uint8_t*>(claims_json.data()), claims_json.size()});
  // The MAC covers the encoded payload text, not the JSON, and is taken before the dot is
  // appended; validate_token_at hashes the same characters.
  const auto mac = hmac_sha256(secret_, token);
  // The return type has no room for an error, so a token that cannot be signed ends the process.
  if (!mac) {
    nusk_core::log(LogLevel::Error, kTarget, "Could not sign an access token");
    std::abort();
  }
  token += '.';
  token += base64url_encode(*mac);
  return token;
}

TokenCheck AuthConfig::validate_token(std::string_view token) const {
  return validate_token_at(token, unix_now_secs());
}

// The order of the checks matters: the payload is decoded and parsed only after its signature
// matches, so the JSON reader sees only text signed with this secret. Expiry comes last because it
// needs the parsed claims.
TokenCheck AuthConfig::validate_token_at(std::string_view token,
                                         std::optional<uint64_t> now_secs) const {
  using K = AuthError::Kind;
  // Splits at the first dot. A second dot would fall into the signature part, where the decoder
  // refuses it as InvalidFormat.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return error(K::InvalidFormat);
  const std::string_view payload = token.substr(0, dot);
  const auto signature = base64url_decode(token.substr(dot + 1));
  if (!signature) return error(K::InvalidFormat);
  const auto expected = hmac_sha256(secret_, payload);
  // The comparison below reads 32 bytes from both buffers, so a shorter signature must be turned
  // away first. A MAC that could not be computed also refuses the token.
  if (!expected || signature->size() != expected->size()) return error(K::InvalidSignature);
  // Every byte is compared whatever the earlier ones gave, so the time taken tells nothing
  // about how much of a forged signature was right.
  if (CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0)
    return error(K::InvalidSignature);

  const auto claims_bytes = base64url_decode(payload);
  if (!claims_bytes) return error(K::InvalidFormat);
  TokenClaims claims;
  const std::string_view claims_text(reinterpret_cast<const char*>(claims_bytes->data()),
                                     claims_bytes->size());
  if (auto err = json::read_text(claims_text, claims)) return error(K::InvalidClaims, err->to_string());

  // The expiry second itself is already too late: with exp 87400, 87399 passes and 87400 is
  // refused.
  if (!now_secs || *now_secs >= claims.exp) return error(K::Expired);
  return claims;
}

}  // namespace nusk_ws_server::auth
