/*
 * Builds the mix and copies it out as a plain record. Buses and channels may be added in either
 * order: each call fills in the sends that pair the new item with those already there. So every
 * channel's sends stay in bus order, and a bus's id is its index in buses, bus_buffers and each
 * channel's sends.
 */
#include "audio_engine/mixer.hpp"

namespace nusk_audio_engine {

namespace channel {
nusk_core::audio_types::BusSend default_send(uint64_t bus_id) {
  nusk_core::audio_types::BusSend s;
  s.bus_id = bus_id;
  s.volume = 1.0f;
  s.pan = 0.0f;
  s.mute = false;
  s.hidden = false;
  s.gain_l = 1.0f;
  s.gain_r = 1.0f;
  return s;
}
}  // namespace channel

namespace mixer {

using nusk_core::audio_types::Bus;

// Sized from the parameter because silence is declared, and so initialised, before buffer_size.
Mixer::Mixer(float rate, uint64_t buffer_frames)
    : silence(buffer_frames, 0.0f), buffer_size(buffer_frames), sample_rate(rate) {}

void Mixer::add_bus(const std::string& name) {
  const uint64_t id = buses.size();
  Bus b;
  b.id = id;
  b.name = name;
  b.volume = 1.0f;
  b.mute = false;
  buses.push_back(std::move(b));
  bus_buffers.push_back(
      BusBuffers{std::vector<float>(buffer_size, 0.0f), std::vector<float>(buffer_size, 0.0f)});
  // With one bus and two channels present, the new bus gets id 1 and both channels gain sends[1].
  for (auto& ch : channels) ch.sends.push_back(channel::default_send(id));
}

uint64_t Mixer::add_channel(const std::string& name) {
  const uint64_t index = channels.size();
  channel::Channel ch;
  ch.id = index;
  ch.name = name;
  ch.sends.reserve(buses.size());
  for (uint64_t b = 0; b < buses.size(); ++b) ch.sends.push_back(channel::default_send(b));
  ch.eq = nusk_effects::eq::make_eq_state(sample_rate);
  ch.compressor = nusk_effects::compressor::make_compressor_state(sample_rate);
  channels.push_back(std::move(ch));
  return index;
}

// Copies names, sends and effects, so it allocates; sample buffers, EQ and compressor state stay
// behind.
nusk_core::audio_types::MixerState Mixer::state() const {
  nusk_core::audio_types::MixerState s;
  s.channels.reserve(channels.size());
  for (const auto& ch : channels) {
    nusk_core::audio_types::ChannelState c;
    c.id = ch.id;
    c.name = ch.name;
    c.volume = ch.volume;
    c.pan = ch.pan;
    c.mute = ch.mute;
    c.solo = ch.solo;
    c.sends = ch.sends;
    c.peak_l = ch.peak_l;
    c.peak_r = ch.peak_r;
    c.effects = ch.effects;
    c.is_click = ch.is_click;
    s.channels.push_back(std::move(c));
  }
  s.buses = buses;
  return s;
}

}  // namespace mixer
}  // namespace nusk_audio_engine
