#pragma once
// One mixer channel: level, pan, sends, peaks and the state of its three effects.
#include <cstdint>
#include <string>
#include <vector>

#include "core/audio_types.hpp"
#include "effects/compressor.hpp"
#include "effects/eq.hpp"
#include "effects/reverb.hpp"

namespace nusk_audio_engine::channel {

// Constant-power pan gain at the centre: the float nearest sqrt(1/2).
inline constexpr float kCentrePanGain = 0.70710677f;

struct Channel {
  uint64_t id = 0;
  std::string name;
  float volume = 1.0f;  // 0..1
  float pan = 0.0f;     // -1 (left) .. +1 (right)
  bool mute = false;
  bool solo = false;
  bool stereo = false;  // the source has its own right side; the pan is then a balance
  bool is_click = false;
  std::vector<nusk_core::audio_types::BusSend> sends;  // one per bus, in bus order
  float peak_l = 0.0f;
  float peak_r = 0.0f;
  float pan_cache = 0.0f;  // the pan for which the pan gains were last computed
  float pan_gain_l = kCentrePanGain;
  float pan_gain_r = kCentrePanGain;
  nusk_core::audio_types::EffectsConfig effects;  // clients' form; reported, never read here
  nusk_effects::eq::EqState eq;
  nusk_effects::compressor::CompressorState compressor;
  nusk_effects::reverb::ReverbState reverb;
  std::vector<float> work_l;  // this cycle's processed signal
  std::vector<float> work_r;
};

// A send to `bus_id` with the defaults of a new send: volume 1, pan 0, gains 1, shown, unmuted.
nusk_core::audio_types::BusSend default_send(uint64_t bus_id);

}  // namespace nusk_audio_engine::channel
