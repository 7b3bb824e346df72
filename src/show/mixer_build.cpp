/*
 * Turns server settings into a mixer and one channel's effect settings into control messages added
 * to the caller's list.
 */
#include "show/mixer_build.hpp"

namespace nusk_ws_server::audio {

nusk_audio_engine::mixer::Mixer build_mixer(const nusk_core::types::ServerConfig& config) {
  const auto& sc = config.stream_config;
  nusk_audio_engine::mixer::Mixer mixer(static_cast<float>(sc.sample_rate), sc.buffer_size);
  mixer.buses.reserve(config.bus_names.size());
  mixer.bus_buffers.reserve(config.bus_names.size());
  for (const auto& name : config.bus_names) mixer.add_bus(name);
  // Room for the click is counted in only when it is on: 2 inputs, 3 file tracks and the click
  // reserve 6.
  mixer.channels.reserve(config.channel_names.size() + config.file_tracks.size() +
                         (config.click_enabled ? 1 : 0));
  for (const auto& name : config.channel_names) mixer.add_channel(name);
  for (const auto& track : config.file_tracks) mixer.add_channel(track.name);
  // The index that add_channel returns is used to reach the new entry, so the click is marked
  // without computing its position.
  if (config.click_enabled) mixer.channels[mixer.add_channel("CLICK")].is_click = true;
  return mixer;
}

void collect_effects_msgs(std::vector<nusk_audio_engine::stream::ControlMessage>& msgs,
                          uint64_t channel, const nusk_core::audio_types::EffectsConfig& effects,
                          float sample_rate) {
  const auto four = nusk_audio_engine::stream::effect_messages(channel, effects, sample_rate);
  msgs.insert(msgs.end(), four.begin(), four.end());
}

}  // namespace nusk_ws_server::audio
