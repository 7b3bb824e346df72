#pragma once
// Control messages: the only way the rest of the system changes the running mix and the
// transport. The server pushes them into a ring of 1024 slots; the render cycle applies every
// waiting message at the start of each cycle. Each message is a fixed-size value with no pointer.
// Its kind number is the variant's index.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

#include "audio_engine/mixer.hpp"
#include "audio_engine/playback.hpp"
#include "audio_engine/recording.hpp"
#include "audio_engine/ring.hpp"
#include "effects/eq.hpp"

namespace nusk_audio_engine::stream {

inline constexpr size_t kControlRingSlots = 1024;
inline constexpr size_t kMeterRingSlots = 1024;

// A count-in start: the transport starts at `start`, the pre-roll runs until `target`. It travels
// inside the Play and Record messages so that applying the message cannot undo it.
struct CountIn {
  bool enabled = false;
  uint64_t start = 0;
  uint64_t target = 0;
};

using playback::next_start_id;
using playback::StartId;

struct ControlMessage {
  struct SendVolume { uint64_t channel; uint64_t bus_id; float volume; };
  struct SendPan { uint64_t channel; uint64_t bus_id; float pan; };
  struct ChannelVolume { uint64_t channel; float volume; };
  struct ChannelPan { uint64_t channel; float pan; };
  struct ChannelMute { uint64_t channel; bool mute; };
  struct ChannelSolo { uint64_t channel; bool solo; };
  struct SendMute { uint64_t channel; uint64_t bus_id; bool mute; };
  // `start_id` names this start (StartId). `seq` numbers the messages that move the position
  // (these and Panic) in the order they went into the ring, from 1 for each ring (0: not
  // numbered); the engine stores the number of the last one it applied in the transport record
  // (PlaybackState::applied_seq).
  struct Play { CountIn count_in; StartId start_id; uint64_t seq = 0; };
  struct Stop { uint64_t seq = 0; };
  struct Record { CountIn count_in; StartId start_id; uint64_t seq = 0; };
  struct StopRecording { uint64_t seq = 0; };
  struct Seek { uint64_t position; uint64_t seq = 0; };
  struct EqLowMid {
    uint64_t channel;
    bool enabled;
    nusk_effects::eq::BiquadCoeffs low, mid;
  };
  struct EqHigh {
    uint64_t channel;
    nusk_effects::eq::BiquadCoeffs high;
  };
  struct Compressor {
    uint64_t channel;
    bool enabled;
    float threshold_db, ratio, knee_db, attack_coef, release_coef, makeup_gain;
  };
  struct Reverb {
    uint64_t channel;
    bool enabled;
    float room_size, damping, wet, dry, width;
  };
  struct Panic { uint64_t seq = 0; };
  struct ClearPanic {};
  struct SendHidden { uint64_t channel; uint64_t bus_id; bool hidden; };
  struct BusMute { uint64_t bus; bool mute; };
  struct BusVolume { uint64_t bus; float volume; };

  using Body = std::variant<SendVolume, SendPan, ChannelVolume, ChannelPan, ChannelMute,
                            ChannelSolo, SendMute, Play, Stop, Record, StopRecording, Seek,
                            EqLowMid, EqHigh, Compressor, Reverb, Panic, ClearPanic, SendHidden,
                            BusMute, BusVolume>;
  Body body = Stop{};

  ControlMessage() = default;
  template <class M, class = std::enable_if_t<!std::is_same_v<std::decay_t<M>, ControlMessage>>>
  ControlMessage(M m) : body(std::move(m)) {}

  // The kind number, 0 to 20.
  uint8_t kind() const { return static_cast<uint8_t>(body.index()); }
};

static_assert(std::is_trivially_copyable_v<ControlMessage>);

// One channel's meter for one cycle.
struct MeterData {
  uint64_t channel_id = 0;
  float peak_l = 0.0f;
  float peak_r = 0.0f;
};

using ControlProducer = ring::Producer<ControlMessage>;
using ControlConsumer = ring::Consumer<ControlMessage>;
using MeterProducer = ring::Producer<MeterData>;
using MeterConsumer = ring::Consumer<MeterData>;

// A new control ring (1024 slots) and meter ring (1024 slots).
inline std::pair<ControlProducer, ControlConsumer> make_control_ring() {
  return ring::make_ring<ControlMessage>(kControlRingSlots);
}
inline std::pair<MeterProducer, MeterConsumer> make_meter_ring() {
  return ring::make_ring<MeterData>(kMeterRingSlots);
}

// For a message that moves the transport's position (Seek, Play, Record, Stop, StopRecording,
// Panic): gives it the number `seq` and returns the position the transport has right after the
// engine applies it (a Play or Record starts at its count-in's start, else at 0). Nothing for any
// other message, which is left as it is.
std::optional<uint64_t> number_position_move(ControlMessage& msg, uint64_t seq);

// Applies one message to the mixer, the transport and the recording state (which may be absent).
// Targets that do not exist are ignored; levels and pans are clamped. Allocates nothing.
void apply_message(const ControlMessage& msg, mixer::Mixer& mixer,
                   playback::PlaybackState& playback, recording::RecordingState* recording);
// The same, with `step` run after each store to the transport record (write_jump's steps
// included), so a test can run a reader of the record between any two of them. Not for the
// render cycle (std::function).
void apply_message_in_steps(const ControlMessage& msg, mixer::Mixer& mixer,
                            playback::PlaybackState& playback, recording::RecordingState* recording,
                            const std::function<void()>& step);

// The four messages that set a channel's effects from the clients' settings at `sample_rate`:
// EQ low and mid with the enabled flag, EQ high, compressor, reverb. The one conversion of effect
// settings to engine values (effect_messages.cpp); every value it gives is finite.
std::array<ControlMessage, 4> effect_messages(uint64_t channel,
                                              const nusk_core::audio_types::EffectsConfig& fx,
                                              float sample_rate);

// Clamps to [lo, hi]; NaN becomes lo.
inline float clamp_level(float v, float lo, float hi) {
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace nusk_audio_engine::stream
