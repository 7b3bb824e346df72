/*
 * Encodes the float samples of one take file with LAME and passes the bytes to the buffered file
 * underneath. A configured encoder is made first and moved into the file, which then owns it. Each
 * write encodes into a reused scratch buffer and counts its frames only if the file has not
 * failed. Completion drains the encoder, then the write buffer, and only then closes the encoder.
 */
#include "show/recording/mp3_file.hpp"

#include <lame.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace nusk_ws_server {

using nusk_core::Error;
using nusk_core::Status;

namespace {

// Size of the scratch buffer for the final flush, and the fixed slack added to each encode call's
// buffer.
constexpr size_t kMp3FlushBytes = 7200;

}  // namespace

std::string lame_error_name(int code) {
  switch (code) {
    case -1: return "Generic";
    case -10: return "NoMem";
    case -11: return "BadBRate";
    case -12: return "BadSampleFreq";
    case -13: return "InternalError";
    default: return "Other(" + std::to_string(code) + ")";
  }
}

// Set up with the calls in this order.
nusk_core::Result<Mp3Encoder> Mp3Encoder::make(uint16_t channels, uint32_t rate) {
  lame_t l = lame_init();
  if (l == nullptr) return Error("LAME encoder init failed");
  int rc = lame_set_num_channels(l, channels);
  // LAME takes the rate as a signed int, so a larger value is capped rather than turning negative.
  if (rc >= 0) rc = lame_set_in_samplerate(l, static_cast<int>(std::min<uint32_t>(rate, INT32_MAX)));
  if (rc >= 0) rc = lame_set_quality(l, 0);
  if (rc >= 0) rc = lame_set_VBR(l, vbr_mtrh);
  if (rc >= 0) rc = lame_set_VBR_q(l, 0);
  if (rc >= 0) rc = lame_init_params(l);
  // The first negative code skips the remaining calls and lands here; no Mp3Encoder owns the
  // handle yet, so it must be closed by hand.
  if (rc < 0) {
    lame_close(l);
    return Error(lame_error_name(rc));
  }
  return Mp3Encoder(l);
}

Mp3Encoder::Mp3Encoder(Mp3Encoder&& o) noexcept : lame_(std::exchange(o.lame_, nullptr)) {}

Mp3Encoder& Mp3Encoder::operator=(Mp3Encoder&& o) noexcept {
  if (this != &o) {
    close();
    lame_ = std::exchange(o.lame_, nullptr);
  }
  return *this;
}

Mp3Encoder::~Mp3Encoder() { close(); }

// Nulls the handle as it closes it, so a second call, such as the destructor's after complete(),
// does nothing.
void Mp3Encoder::close() {
  if (lame_ != nullptr) lame_close(std::exchange(lame_, nullptr));
}

Mp3File::Mp3File(uint16_t channels, uint32_t rate, std::filesystem::path path, std::unique_ptr<RecordingTarget> target,
                 Mp3Encoder encoder)
    : AudioFile(channels, rate, std::move(path), std::move(target)), encoder_(std::move(encoder)) {}

// Never 0, so the take writer never rolls an MP3 file over into a numbered part.
uint64_t Mp3File::samples_room(uint64_t) const { return std::numeric_limits<uint64_t>::max(); }

void Mp3File::write_samples(std::span<const float> samples) {
  if (failed() || samples.empty()) return;
  const uint16_t ch = channels();
  const size_t frames = ch == 1 ? samples.size() : samples.size() / ch;
  // Room for 1.25 bytes per frame, rounded up, plus the slack: 1001 frames give 1001 + 251 + 7200
  // = 8452 bytes.
  out_.resize(frames + (frames + 3) / 4 + kMp3FlushBytes);
  const int size = static_cast<int>(out_.size());
  const int rc = ch == 1 ? lame_encode_buffer_ieee_float(encoder_.get(), samples.data(), nullptr,
                                                         static_cast<int>(frames), out_.data(), size)
                         : lame_encode_buffer_interleaved_ieee_float(encoder_.get(), samples.data(),
                                                                     static_cast<int>(frames), out_.data(), size);
  if (rc < 0) {
    fail(Error("MP3 encoding failed (LAME code " + std::to_string(rc) + ")"));
    return;
  }
  // A result of 0 is normal: LAME holds samples back until it can emit a whole MP3 frame.
  append_bytes(std::as_bytes(std::span(out_.data(), static_cast<size_t>(rc))));
  if (!failed()) frames_ += frames;
}

Status Mp3File::complete() {
  if (!failed()) {
    // The full flush encodes the samples still inside the encoder, padded to a whole frame.
    // The no-gap flush would only complete the frame in progress and leave the samples still
    // inside the encoder (about 2200) out of the file: the end of every take would be lost.
    out_.resize(kMp3FlushBytes);
    const int rc = lame_encode_flush(encoder_.get(), out_.data(), static_cast<int>(out_.size()));
    if (rc > 0) append_bytes(std::as_bytes(std::span(out_.data(), static_cast<size_t>(rc))));
    flush();
  }
  // Runs after a failure too, when the encoder's remaining samples are dropped. Write errors are
  // kept by fail(), not returned in the status.
  encoder_.close();
  return {};
}

}  // namespace nusk_ws_server
