#pragma once
// WAV files with 32-bit float samples: the 68-byte header and the file of a take that keeps it
// true to what the file holds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "show/recording/audio_file.hpp"

namespace nusk_ws_server {

inline constexpr size_t kWavHeaderBytes = 68;
// The most data bytes one WAV file can describe: its RIFF size (60 + data bytes) is 32 bits wide.
inline constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 60;

// The 68-byte header (RIFF, an extensible float "fmt " chunk of 40 bytes, "data") for a file of
// `channels` channels (1 or 2) holding `data_bytes` bytes of samples.
std::array<uint8_t, kWavHeaderBytes> wav_header(uint16_t channels, uint32_t sample_rate,
                                                uint32_t data_bytes);

// A WAV file of a take. Its header is written at once, so a file that cannot take it is known at
// the start; every checkpoint rewrites it for the whole frames on the disk, and the finished file
// always ends with a header that describes exactly the whole frames it holds.
class WavFile final : public AudioFile {
 public:
  WavFile(uint16_t channels, uint32_t rate, std::filesystem::path path, std::unique_ptr<RecordingTarget> target);

  bool readable() const override { return committed() >= kWavHeaderBytes; }
  // What its size fields describe.
  uint64_t frames_kept() const override { return described_frames_; }
  uint64_t frames_on_disk() const override { return whole_frame_bytes() / (4ull * channels()); }
  uint64_t samples_room(uint64_t max_data_bytes) const override;
  void write_samples(std::span<const float> samples) override;

 protected:
  nusk_core::Status update_description() override { return write_header(); }
  nusk_core::Status complete() override;

 private:
  uint64_t whole_frame_bytes() const;
  nusk_core::Status write_header();

  uint64_t data_bytes_ = 0;        // sample bytes taken
  uint64_t described_frames_ = 0;  // frames the header on the disk describes
};

}  // namespace nusk_ws_server
