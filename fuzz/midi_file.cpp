// Fuzzes the Standard MIDI File reader and the tempo map built from what it accepts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/midi_file.hpp"
#include "core/tempo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = nusk_core::midi_file::parse(std::span(data, size));
  if (!file) return 0;
  // Every parsed file has a usable time base and no zero tempo.
  if (file->timing.quarter_ticks() == 0) std::abort();
  auto map = nusk_core::tempo::ParsedTempoMap::from_midi(*file);
  if (!map) return 0;
  for (double x : {-1.0, 0.0, 0.5, 3.7, 1e3, 1e9, 1e300}) {
    const double secs = map->bar_beat_ticks_to_secs(x, x, 0.25);
    if (std::isnan(secs) || secs < 0) std::abort();
    const auto info = map->transport_info_at_secs(x);
    if (info.bar == 0 || info.beat == 0 || info.beat > 256) std::abort();
  }
  return 0;
}
