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

// What the header of a WAV file of 32-bit float samples says: its rate, its channels and the
// frames its data chunk holds.
struct WavInfo {
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint64_t frames = 0;
};
inline WavInfo read_float_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  WavInfo w;
  if (b.size() < 44) return w;
  auto le = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(b[at + i])) << (8 * i);
    return v;
  };
  w.channels = uint16_t(le(22, 2));
  w.rate = uint32_t(le(24, 4));
  const size_t data = b.find("data", 36);
  if (data != std::string::npos && w.channels != 0 && data + 8 <= b.size()) w.frames = le(data + 4, 4) / (4u * w.channels);
  return w;
}

}  // namespace nusk_test
