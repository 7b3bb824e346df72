#pragma once
// Building the engine's parts from the server settings: the mixer (buses, then input channels,
// file-track channels and the click channel) and the effect messages of a channel.
#include <cstdint>
#include <vector>

#include "audio_engine/control.hpp"
#include "audio_engine/mixer.hpp"
#include "core/audio_types.hpp"
#include "core/types.hpp"

namespace nusk_ws_server::audio {

// A mixer for the settings' sample rate and buffer size: one bus per bus name (id = position,
// volume 1, unmuted), then one channel per input channel name, one per file track (named after
// the track) and, with the click on, a last channel "CLICK" marked as the click channel.
nusk_audio_engine::mixer::Mixer build_mixer(const nusk_core::types::ServerConfig& config);

// Appends the four messages that set channel `channel`'s EQ, compressor and reverb from
// `effects` at `sample_rate` (Hz): EqLowMid, EqHigh, Compressor, Reverb. Empty slots are sent as
// the defaults, disabled.
void collect_effects_msgs(std::vector<nusk_audio_engine::stream::ControlMessage>& msgs,
                          uint64_t channel, const nusk_core::audio_types::EffectsConfig& effects,
                          float sample_rate);

}  // namespace nusk_ws_server::audio
