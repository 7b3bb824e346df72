#pragma once
// Identifiers and time stamps of library records: random UUIDs version 4 and RFC 3339 UTC times.
#include <cstdint>
#include <ctime>
#include <string>

#include "core/result.hpp"

namespace nusk_core::ids {

// A new random UUID version 4 (RFC 4122 variant) in lower-case hyphenated form, from the
// cryptographic random source; fails only when that source cannot deliver.
Result<std::string> new_uuid_v4();

// The UUID text of 16 given bytes with the version and variant bits set (the form new_uuid_v4 uses).
std::string uuid_v4_from_bytes(const uint8_t (&bytes)[16]);

// The current UTC time as RFC 3339 text, e.g. "2025-03-14T19:30:05.123+00:00": the offset as
// +00:00 and the fraction with as few of 3, 6 or 9 digits as hold its non-zero digits (none when
// it is zero).
std::string rfc3339_utc_now();
std::string rfc3339_utc(std::time_t secs, uint32_t nanos);

}  // namespace nusk_core::ids
