#pragma once
// The engine's model of the mix: channels, buses and one pair of sample buffers per bus. Built on
// the server side, then moved into the render callback, which alone reads and changes it.
#include <cstdint>
#include <string>
#include <vector>

#include "audio_engine/channel.hpp"
#include "core/audio_types.hpp"

namespace nusk_audio_engine::mixer {

struct BusBuffers {
  std::vector<float> left;
  std::vector<float> right;
};

class Mixer {
 public:
  // An empty mixer; `silence` holds `buffer_size` zeros.
  Mixer(float sample_rate, uint64_t buffer_size);

  // Appends a bus (volume 1, unmuted) with its buffer pair, and a default send to it on every
  // existing channel.
  void add_bus(const std::string& name);
  // Appends a channel with the defaults (flat EQ, default compressor and reverb, one default send
  // per bus) and returns its index.
  uint64_t add_channel(const std::string& name);
  // The mix as the shared record reports it.
  nusk_core::audio_types::MixerState state() const;

  std::vector<channel::Channel> channels;
  std::vector<nusk_core::audio_types::Bus> buses;
  std::vector<BusBuffers> bus_buffers;
  std::vector<float> silence;
  uint64_t buffer_size = 0;
  float sample_rate = 0.0f;
  bool panic = false;
  bool any_solo = false;
};

}  // namespace nusk_audio_engine::mixer
