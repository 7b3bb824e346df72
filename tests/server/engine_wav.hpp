#pragma once
// Writes small 16-bit PCM WAV files for the engine-rebuild tests and benchmark: a 440 Hz tone
// whose level differs per channel, so every file decodes to known, non-silent samples.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nusk_test {

inline bool write_test_wav(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                           uint64_t frames) {
  std::filesystem::create_directories(path.parent_path());
  const uint32_t data_bytes = static_cast<uint32_t>(frames * channels * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  auto u16 = [&](uint16_t v) { out.push_back(char(v & 0xFF)), out.push_back(char(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(uint16_t(v & 0xFFFF)), u16(uint16_t(v >> 16)); };
  out += "RIFF";
  u32(36 + data_bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(uint16_t(channels * 2));
  u16(16);
  out += "data";
  u32(data_bytes);
  for (uint64_t i = 0; i < frames; ++i) {
    const double s = std::sin(2 * 3.141592653589793 * 440.0 * double(i) / rate);
    for (uint16_t c = 0; c < channels; ++c) u16(uint16_t(int16_t(s * 8000.0 / (c + 1))));
  }
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  return bool(f);
}

}  // namespace nusk_test
