// Feeds arbitrary bytes to the token check: once as a whole token, and once as claims that carry a
// good signature, so the claims reader is reached. A token must be refused or give claims, never
// crash; claims that are accepted must survive being issued again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "protocol/auth.hpp"

namespace {

using namespace nusk_ws_server::auth;

AuthConfig::Secret fixed_secret() {
  AuthConfig::Secret s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 1);
  return s;
}

std::string signed_token(const AuthConfig::Secret& secret, std::string_view claims) {
  std::string payload =
      base64url_encode({reinterpret_cast<const uint8_t*>(claims.data()), claims.size()});
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), mac, &len);
  return payload + "." + base64url_encode({mac, len});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const AuthConfig auth(fixed_secret());
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)auth.validate_token_at(text, 0);
  if (auto bytes = base64url_decode(text)) {
    if (base64url_encode(*bytes) != text) __builtin_trap();  // one encoding per byte string
  }

  const auto check = auth.validate_token_at(signed_token(fixed_secret(), text), 0);
  if (const auto* claims = std::get_if<TokenClaims>(&check)) {
    if (claims->iat == UINT64_MAX) return 0;
    const std::string again =
        auth.create_token_at(claims->id, claims->scope, claims->bus_id, 1, claims->iat);
    const auto reread = auth.validate_token_at(again, claims->iat);
    const auto* same = std::get_if<TokenClaims>(&reread);
    if (!same || same->id != claims->id || same->scope != claims->scope ||
        same->bus_id != claims->bus_id || same->exp <= claims->iat)
      __builtin_trap();
  } else {
    // The signature is good and the payload our own encoding: only the claims or the clock refuse.
    const auto kind = std::get<AuthError>(check).kind;
    if (kind != AuthError::Kind::InvalidClaims && kind != AuthError::Kind::Expired) __builtin_trap();
  }
  return 0;
}
