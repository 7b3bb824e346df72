#pragma once
// The running audio engine on one input and one output device: a capture unit whose input
// callback feeds the input triple buffer, and a playback unit whose render callback runs the
// render cycle. Starting builds everything the callbacks need, starts both units and hands back
// the server's ends of the rings; releasing the stream stops and disposes both units.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_engine/click.hpp"
#include "audio_engine/control.hpp"
#include "audio_engine/input.hpp"
#include "audio_engine/mixer.hpp"
#include "audio_engine/playback.hpp"
#include "audio_engine/recording.hpp"
#include "audio_engine/render.hpp"
#include "core/audio_types.hpp"
#include "core/result.hpp"
#include "platform/audio/hal.hpp"

namespace nusk_audio_engine::stream {

// Limits on stream settings, checked before anything is built.
inline constexpr double kMinSampleRate = 8000;
inline constexpr double kMaxSampleRate = 384000;
inline constexpr uint32_t kMinBufferSize = 16;
inline constexpr uint32_t kMaxBufferSize = 8192;
inline constexpr uint64_t kMaxChannels = 256;

// Refuses settings outside the limits above: sample rate, buffer size, channel counts and the
// device channels a mapping reaches.
nusk_core::Status check_stream_config(const nusk_core::audio_types::StreamConfig& config);

// Channels a side opens: with an empty mapping `fallback`, otherwise the highest device channel
// reached by an entry plus one (a stereo entry reaches one channel further).
uint64_t requested_channels(const std::vector<nusk_core::audio_types::ChannelMapping>& mapping,
                            uint32_t fallback);

// The rate a stream for `config` runs at: the nominal rate of the output device it would open
// (the configured one, else the default) when that can be read, else the configured rate. Reads
// the device without opening it and logs nothing. The first step of every engine start: it looks
// at the devices afresh, so a start tries the devices there are now (a sound server that has
// just come back among them), not those of a look a moment ago.
double device_sample_rate(const nusk_core::audio_types::StreamConfig& config);

// The input callback's one-time diagnostic: stored by the first capture cycle, logged by
// `flush` on a thread that may log.
struct InputDiagnostic {
  std::atomic<bool> logged{false};
  std::atomic<bool> ready{false};
  std::atomic<uint64_t> buf_len{0}, stride{0}, num_frames{0}, channels{0}, block_buf_size{0};

  bool flush();
};

// What the capture unit's input callback owns.
struct InputCallbackContext {
  std::shared_ptr<SharedInputBuffer> input_buffer;
  std::shared_ptr<InputDiagnostic> diag;
  uint64_t stride = 0;    // input channels the capture unit accepted: the interleave stride
  uint64_t channels = 0;  // input channels requested: how many are de-interleaved
  nusk_platform::audio::Unit unit = nullptr;
  std::vector<float> capture;       // the cycle's interleaved samples
  uint32_t capture_channels = 0;    // channels per frame of `capture`: the unit's format, read at start
  uint32_t capture_frames = 0;      // frame count `capture` was last sized for
};

// One I/O unit and the callback context installed on it. Releasing it stops, uninitialises and
// disposes the unit, then frees the context.
class HalUnit {
 public:
  HalUnit() = default;
  explicit HalUnit(nusk_platform::audio::Unit unit) : unit_(unit) {}
  HalUnit(HalUnit&& o) noexcept;
  HalUnit& operator=(HalUnit&& o) noexcept;
  HalUnit(const HalUnit&) = delete;
  HalUnit& operator=(const HalUnit&) = delete;
  ~HalUnit() { release(); }

  nusk_platform::audio::Unit get() const { return unit_; }
  // Takes ownership of the context the unit's callback receives.
  template <class T>
  T* own_context(std::unique_ptr<T> context) {
    free_context();
    T* raw = context.release();
    context_ = raw;
    deleter_ = [](void* p) { delete static_cast<T*>(p); };
    return raw;
  }
  void release();

 private:
  void free_context();
  nusk_platform::audio::Unit unit_ = nullptr;
  void* context_ = nullptr;
  void (*deleter_)(void*) = nullptr;
};

// Whether the devices of a stream are known to have stopped serving it, for any thread and for as
// long as it is held (the stream may be released meanwhile): what its units learn at once (a sound
// server's shutdown notice, a device error, libjack freeing the stream's JACK client). The stall
// rule (no cycle for a while) is the stream's own lost().
class StreamWatch {
 public:
  // Thread-safe; does not wait.
  bool lost(std::string& reason) const;

 private:
  friend class AudioStream;
  std::vector<std::shared_ptr<nusk_platform::audio::UnitLoss>> units_;
};

class AudioStream {
 public:
  struct Started;

  // Opens the configured (else the default) input and output devices and starts the engine.
  // Everything given is taken; on error it has all been released and no unit runs.
  static nusk_core::Result<Started> start(
      nusk_core::audio_types::StreamConfig config, mixer::Mixer mixer,
      std::vector<playback::FileTrackBuffer> file_tracks,
      std::shared_ptr<playback::PlaybackState> playback,
      std::shared_ptr<recording::RecordingState> recording,
      std::optional<recording::AudioRingPair> recording_ring,
      std::optional<click::ClickGenerator> click);

  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;
  // Clears `running`, logs, then releases the capture unit and the playback unit.
  ~AudioStream();

  // Writes the callbacks' one-time diagnostic lines once the first cycles have stored them.
  // Call from a thread that may log (the audio-management loop).
  void flush_diagnostics();

  // True once a device stopped serving the stream (a sound server that went away, a device
  // error, a device that ran no cycle for a while); `reason` then says why. The stream renders
  // nothing more; release it. For the stream's owner.
  bool lost(std::string& reason) const;
  // What other threads may ask instead (StreamWatch).
  std::shared_ptr<const StreamWatch> watch() const { return watch_; }

  // The devices the stream opened, and the audio system that runs them ("JACK", "ALSA",
  // "PulseAudio", "virtual device"; "JACK and virtual device" when the two differ).
  nusk_platform::audio::DeviceId input_device = nusk_platform::audio::kNoDevice;
  nusk_platform::audio::DeviceId output_device = nusk_platform::audio::kNoDevice;
  std::string backend;

  // Released in this order.
  std::optional<HalUnit> input_unit;
  HalUnit output_unit;
  std::shared_ptr<std::atomic<bool>> running;
  MeterConsumer meter_consumer;

 private:
  AudioStream() = default;
  std::shared_ptr<InputDiagnostic> input_diag_;
  std::shared_ptr<render::RenderDiagnostic> render_diag_;
  std::shared_ptr<StreamWatch> watch_ = std::make_shared<StreamWatch>();
};

struct AudioStream::Started {
  std::unique_ptr<AudioStream> stream;
  ControlProducer control;
  double sample_rate = 0;  // Hz, the rate the stream runs at
};

// The callbacks as installed on the units (exposed for tests).
nusk_platform::audio::OsStatus input_callback(void* context, nusk_platform::audio::RenderFlags* flags,
                                              const nusk_platform::audio::TimeStamp* time,
                                              uint32_t bus, uint32_t frames);
nusk_platform::audio::OsStatus render_callback(void* context, nusk_platform::audio::RenderFlags* flags,
                                               const nusk_platform::audio::TimeStamp* time,
                                               uint32_t bus, uint32_t frames,
                                               nusk_platform::audio::AudioBuffer* out);

}  // namespace nusk_audio_engine::stream
