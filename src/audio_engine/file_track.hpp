#pragma once
// Backing-track decoding: one audio file becomes two channels of 32-bit float samples at the
// engine's rate. Blocking work for the data-parallel pool, never for an audio thread.
//
// Containers read: WAV (RIFF), Ogg, MP4, Matroska, and the bare MP3 and FLAC streams; codecs:
// PCM, IMA and Microsoft ADPCM, MP3, FLAC, Vorbis. Everything else is refused before any of its
// code runs on the file's bytes.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace nusk_audio_engine::file_track {

struct DecodedAudio {
  std::vector<float> left;   // left channel, or the only one, at the target rate
  std::vector<float> right;  // right channel at the target rate; empty for a one-channel file
  double duration_secs = 0.0;  // left.size() / target rate; 0.0 when the target rate is 0
  bool stereo = false;         // the file's audio track declares more than one channel
};

// Decodes the whole file. Fails with "Failed to open audio file: {}", "Failed to probe audio
// format: {}", "No audio track found in file" or "Failed to create audio decoder"; once decoding
// has started, damaged packets are skipped and a read error ends the file early, each with a WARN
// line, and the call returns what was decoded. Logs one INFO line on success.
nusk_core::Result<DecodedAudio> decode_file(const std::filesystem::path& path,
                                            std::uint32_t target_rate);

// What a file would decode to, read from its container's header without decoding.
struct ProbedAudio {
  // Samples per channel at the target rate as the header announces them (the container's own
  // precision); when the header does not say, the most that the file's size could hold.
  std::uint64_t frames = 0;
  bool stereo = false;  // as DecodedAudio::stereo
};

// Opens the file as decode_file does and reads its header, failing with the same errors that
// decode_file gives before it decodes anything.
nusk_core::Result<ProbedAudio> probe_file(const std::filesystem::path& path,
                                          std::uint32_t target_rate);

// Linear-interpolation resampling; the output has ceil(size / (source / target)) samples.
// Equal rates give a copy; a source or target rate of 0 gives an empty list.
std::vector<float> resample(std::span<const float> samples, std::uint32_t source_rate,
                            std::uint32_t target_rate);

}  // namespace nusk_audio_engine::file_track
