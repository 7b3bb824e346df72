#pragma once
// The mix of a full band show, shared by the benchmarks that write or broadcast mixer states.
#include <cstdint>
#include <iterator>
#include <utility>

#include "core/audio_types.hpp"

namespace nusk_bench {

// The mix of a full band show: 24 channels, each with a send to six buses, EQ and compressor,
// reverb on the vocals and a few instruments, and the click channel.
inline nusk_core::audio_types::MixerState show_mix() {
  using namespace nusk_core::audio_types;
  static const char* const kChannels[] = {
      "Kick In",   "Kick Out",  "Snare Top", "Snare Bottom", "Hi-Hat",    "Rack Tom",
      "Floor Tom", "OH Left",   "OH Right",  "Bass DI",      "Bass Amp",  "Guitar L",
      "Guitar R",  "Acoustic",  "Keys L",    "Keys R",       "Synth Pad", "Lead Vocal",
      "BV 1",      "BV 2",      "BV 3",      "Tracks L",     "Tracks R",  "Click"};
  static const char* const kBuses[] = {"FOH", "Drummer IEM", "Bass IEM", "Guitar IEM", "Keys IEM", "Vocal IEM"};
  MixerState m;
  for (uint64_t b = 0; b < std::size(kBuses); ++b) m.buses.push_back(Bus{b, kBuses[b], 0.85f, false});
  for (uint64_t c = 0; c < std::size(kChannels); ++c) {
    ChannelState ch;
    ch.id = c;
    ch.name = kChannels[c];
    ch.volume = 0.75f - 0.01f * static_cast<float>(c);
    ch.pan = (c % 3 == 0) ? 0.0f : (c % 3 == 1 ? -0.35f : 0.35f);
    ch.is_click = c + 1 == std::size(kChannels);
    ch.peak_l = 0.12f;
    ch.peak_r = 0.1f;
    for (uint64_t b = 0; b < std::size(kBuses); ++b) {
      BusSend s;
      s.bus_id = b;
      s.volume = 0.5f + 0.05f * static_cast<float>((c + b) % 8);
      s.pan = b == 0 ? ch.pan : 0.0f;
      s.mute = ch.is_click && b == 0;
      ch.sends.push_back(s);
    }
    ch.effects.eq = EqConfig{true, 80.0f, -2.5f, 0.707f, 1200.0f, 1.5f, 1.4f, 9000.0f, 2.0f, 0.707f};
    ch.effects.compressor = CompressorConfig{true, -18.0f, 3.0f, 8.0f, 120.0f, 6.0f, 2.0f};
    if (c >= 11 && c <= 20) ch.effects.reverb = ReverbConfig{true, 0.55f, 0.4f, 0.22f, 1.0f, 1.0f};
    m.channels.push_back(std::move(ch));
  }
  return m;
}

}  // namespace nusk_bench
