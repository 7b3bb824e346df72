#pragma once
// Mixer state, effect settings, stream settings and channel mappings: the records the mix, the
// library and the network pass around. Each record has one JSON reader (json_read) and one JSON
// writer (json_write) generated from its field table in audio_types.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fwd.hpp"

namespace nusk_core::audio_types {

struct EqConfig {
  bool enabled = false;
  float low_freq = 0, low_gain_db = 0, low_q = 0;
  float mid_freq = 0, mid_gain_db = 0, mid_q = 0;
  float high_freq = 0, high_gain_db = 0, high_q = 0;
  bool operator==(const EqConfig&) const = default;
};

struct CompressorConfig {
  bool enabled = false;
  float threshold_db = 0, ratio = 0, attack_ms = 0, release_ms = 0, knee_db = 0, makeup_db = 0;
  bool operator==(const CompressorConfig&) const = default;
};

struct ReverbConfig {
  bool enabled = false;
  float room_size = 0, damping = 0, wet = 0, dry = 0, width = 0;
  bool operator==(const ReverbConfig&) const = default;
};

struct EffectsConfig {
  std::optional<EqConfig> eq;
  std::optional<CompressorConfig> compressor;
  std::optional<ReverbConfig> reverb;
  bool operator==(const EffectsConfig&) const = default;
};

// The balance gain a send read from JSON carries: the float nearest sqrt(1/2) (bits 3F3504F3).
inline constexpr float kReadSendGain = 0.70710677f;

struct BusSend {
  uint64_t bus_id = 0;
  float volume = 0;
  float pan = 0;
  bool mute = false;
  bool hidden = false;
  // Left and right balance gains of the send's pan; no JSON form carries them.
  float gain_l = kReadSendGain;
  float gain_r = kReadSendGain;
  bool operator==(const BusSend&) const = default;
};

struct Bus {
  uint64_t id = 0;
  std::string name;
  float volume = 0;
  bool mute = false;
  bool operator==(const Bus&) const = default;
};

struct ChannelState {
  uint64_t id = 0;
  std::string name;
  float volume = 0;
  float pan = 0;
  bool mute = false;
  bool solo = false;
  std::vector<BusSend> sends;
  float peak_l = 0;
  float peak_r = 0;
  EffectsConfig effects;
  bool is_click = false;
  bool operator==(const ChannelState&) const = default;
};

struct MixerState {
  std::vector<ChannelState> channels;
  std::vector<Bus> buses;
  bool operator==(const MixerState&) const = default;
};

struct ChannelMapping {
  uint64_t device_channel = 0;  // a machine word ("usize" in error texts)
  bool stereo = false;
  bool operator==(const ChannelMapping&) const = default;
};

struct StreamConfig {
  double sample_rate = 0;
  uint32_t buffer_size = 0;
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
  std::optional<uint32_t> input_device_id;
  std::optional<uint32_t> output_device_id;
  std::vector<ChannelMapping> input_mapping;
  std::vector<ChannelMapping> output_mapping;
  bool operator==(const StreamConfig&) const = default;
};

// Copies: records are plain values, so a copy is already deep. These name the operations the
// rest of the system calls.
inline MixerState clone(const MixerState& m) { return m; }
inline std::vector<ChannelState> clone_channel_states(const std::vector<ChannelState>& c) { return c; }
inline std::vector<Bus> clone_buses(const std::vector<Bus>& b) { return b; }

bool json_read(json::Source& s, EqConfig& v);
bool json_read(json::Source& s, CompressorConfig& v);
bool json_read(json::Source& s, ReverbConfig& v);
bool json_read(json::Source& s, EffectsConfig& v);
bool json_read(json::Source& s, BusSend& v);
bool json_read(json::Source& s, Bus& v);
bool json_read(json::Source& s, ChannelState& v);
bool json_read(json::Source& s, MixerState& v);
bool json_read(json::Source& s, ChannelMapping& v);
bool json_read(json::Source& s, StreamConfig& v);

void json_write(json::Writer& w, const EqConfig& v);
void json_write(json::Writer& w, const CompressorConfig& v);
void json_write(json::Writer& w, const ReverbConfig& v);
void json_write(json::Writer& w, const EffectsConfig& v);
void json_write(json::Writer& w, const BusSend& v);
void json_write(json::Writer& w, const Bus& v);
void json_write(json::Writer& w, const ChannelState& v);
void json_write(json::Writer& w, const MixerState& v);
void json_write(json::Writer& w, const ChannelMapping& v);
void json_write(json::Writer& w, const StreamConfig& v);

// The in-memory value of a mixer state as the desktop command returns it: keys sorted bytewise,
// 32-bit numbers widened to 64-bit floats, non-finite numbers as null.
json::Value to_value(const MixerState& m);

}  // namespace nusk_core::audio_types
