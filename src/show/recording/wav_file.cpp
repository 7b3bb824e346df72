/*
 * Turns float samples into the bytes of a WAV file and keeps its header in step with them. The
 * constructor puts down a header for zero bytes, write_samples appends data behind it, and
 * write_header later overwrites those first 68 bytes in place. Two counts are kept apart:
 * data_bytes_ follows the samples accepted and limits further room, while the header sizes come
 * from committed(), cut down to whole frames.
 */
#include "show/recording/wav_file.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace nusk_ws_server {

using nusk_core::Status;

namespace {

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

WavFile::WavFile(uint16_t channels, uint32_t rate, std::filesystem::path path, std::unique_ptr<RecordingTarget> target)
    : AudioFile(channels, rate, std::move(path), std::move(target)) {
  const auto h = wav_header(channels, rate, 0);
  direct(std::as_bytes(std::span(h)));
}

// Counts single samples, not frames. The limit is rounded down to whole frames but never below
// one: in stereo (8 bytes a frame) a maximum of 20 gives 16, so with 8 bytes taken there is room
// for 2 samples.
uint64_t WavFile::samples_room(uint64_t max_data_bytes) const {
  const uint64_t align = 4ull * channels();
  const uint64_t most = std::min(max_data_bytes, kMaxWavDataBytes);
  const uint64_t limit = std::max(align, most / align * align);
  return limit > data_bytes_ ? (limit - data_bytes_) / 4 : 0;
}

void WavFile::write_samples(std::span<const float> samples) {
  if (failed() || samples.empty()) return;
  if constexpr (std::endian::native == std::endian::little) {
    append_bytes(std::as_bytes(samples));
  } else {
    for (float s : samples) {
      uint8_t b[4];
      put_u32(b, std::bit_cast<uint32_t>(s));
      append_bytes(std::as_bytes(std::span(b)));
    }
  }
  if (!failed()) data_bytes_ += 4 * samples.size();
}

Status WavFile::complete() {
  Status st;
  if (!readable()) return st;
  if (!failed()) flush();
  // A part of a frame left by a failed write is cut off; should that fail, the header still
  // describes the whole frames, so readers stop before the part.
  const uint64_t data = whole_frame_bytes();
  if (committed() > kWavHeaderBytes + data) st = target().truncate(kWavHeaderBytes + data);
  Status header = write_header();
  if (st.ok()) st = std::move(header);
  return st;
}

// Anything at or below the header length counts as no data, which keeps the unsigned subtraction
// from wrapping. In stereo, 20 bytes after the header give 16.
uint64_t WavFile::whole_frame_bytes() const {
  const uint64_t block_align = 4ull * channels();
  const uint64_t data = committed() > kWavHeaderBytes ? committed() - kWavHeaderBytes : 0;
  return data - data % block_align;
}

Status WavFile::write_header() {
  const uint64_t data = whole_frame_bytes();
  const auto h = wav_header(channels(), rate(), static_cast<uint32_t>(data));
  Status st = target().write_at(0, std::as_bytes(std::span(h)));
  // Moves only after a successful write, so frames_kept() never runs ahead of the header.
  if (st.ok()) described_frames_ = data / (4ull * channels());
  return st;
}

std::array<uint8_t, kWavHeaderBytes> wav_header(uint16_t channels, uint32_t sample_rate,
                                                uint32_t data_bytes) {
  std::array<uint8_t, kWavHeaderBytes> h{};
  uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 68 - 8 = 60, plus the data.
  put_u32(p + 4, data_bytes + 60);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put_u32(p + 16, 40);
  put_u16(p + 20, 0xFFFE);
  put_u16(p + 22, channels);
  put_u32(p + 24, sample_rate);
  put_u32(p + 28, sample_rate * channels * 4u);
  put_u16(p + 32, static_cast<uint16_t>(channels * 4));
  put_u16(p + 34, 32);
  put_u16(p + 36, 22);
  put_u16(p + 38, 32);
  // One speaker bit per channel: 1 gives 1, 2 gives 3. Shifting a 32-bit value by 32 or more is
  // undefined, hence the separate case.
  put_u32(p + 40, channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1);
  static constexpr uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(p + 44, kFloatGuid, 16);
  std::memcpy(p + 60, "data", 4);
  put_u32(p + 64, data_bytes);
  return h;
}

}  // namespace nusk_ws_server
