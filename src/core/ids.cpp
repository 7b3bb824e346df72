/*
 * Builds record ids and UTC time stamps as text. In each pair a formatter works only from its
 * arguments, and a thin wrapper feeds it OpenSSL random bytes or the system clock.
 */
#include "core/ids.hpp"

#include <cstdio>

#include <openssl/rand.h>

namespace nusk_core::ids {

std::string uuid_v4_from_bytes(const uint8_t (&in)[16]) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = in[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and forces the top two to 10: 0xFF becomes 0xBF, so this byte's first
  // digit is 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

Result<std::string> new_uuid_v4() {
  uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Error("Failed to draw random bytes for a new id");
  return uuid_v4_from_bytes(b);
}

std::string rfc3339_utc(std::time_t secs, uint32_t nanos) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Copied out now because the fraction reuses buf.
  std::string out(buf, static_cast<size_t>(n));
  if (nanos != 0) {
    // Tests the coarsest unit first: 120000000 gives ".120", 123456000 gives ".123456", 500 gives
    // ".000000500". nanos must stay below 1000000000, or the fraction gains a digit.
    if (nanos % 1000000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
    else if (nanos % 1000 == 0)
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    else
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    out.append(buf, static_cast<size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return rfc3339_utc(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

}  // namespace nusk_core::ids
