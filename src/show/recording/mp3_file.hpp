#pragma once
// MP3 files through LAME: the encoder of one file and the file of a take it feeds.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "show/recording/audio_file.hpp"

struct lame_global_struct;

namespace nusk_ws_server {

// LAME's name for one of its error codes: "Generic", "NoMem", "BadBRate", "BadSampleFreq",
// "InternalError", else "Other(<code>)".
std::string lame_error_name(int code);

// A LAME encoder set up for one file (variable bit rate, best quality); closed when dropped.
class Mp3Encoder {
 public:
  // The encoder, or LAME's error name.
  static nusk_core::Result<Mp3Encoder> make(uint16_t channels, uint32_t rate);
  Mp3Encoder(Mp3Encoder&& o) noexcept;
  Mp3Encoder& operator=(Mp3Encoder&& o) noexcept;
  Mp3Encoder(const Mp3Encoder&) = delete;
  Mp3Encoder& operator=(const Mp3Encoder&) = delete;
  ~Mp3Encoder();

  lame_global_struct* get() const { return lame_; }
  void close();

 private:
  explicit Mp3Encoder(lame_global_struct* l) : lame_(l) {}
  lame_global_struct* lame_;
};

// An MP3 file of a take: the samples go through its encoder into the file; finishing it encodes
// what the encoder still holds.
class Mp3File final : public AudioFile {
 public:
  Mp3File(uint16_t channels, uint32_t rate, std::filesystem::path path, std::unique_ptr<RecordingTarget> target,
          Mp3Encoder encoder);

  // At least one byte.
  bool readable() const override { return committed() >= 1; }
  // What was taken before a failure.
  uint64_t frames_kept() const override { return frames_; }
  uint64_t frames_on_disk() const override { return frames_; }
  // An MP3 file has no size limit of its own.
  uint64_t samples_room(uint64_t) const override;
  void write_samples(std::span<const float> samples) override;

 protected:
  nusk_core::Status complete() override;

 private:
  Mp3Encoder encoder_;
  std::vector<unsigned char> out_;
  uint64_t frames_ = 0;  // frames encoded into bytes that were taken
};

}  // namespace nusk_ws_server
