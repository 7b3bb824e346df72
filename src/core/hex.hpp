#pragma once
// Bytes as lower-case hexadecimal text, two digits a byte.
#include <cstdint>
#include <span>
#include <string>

namespace nusk_core {

inline std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace nusk_core
