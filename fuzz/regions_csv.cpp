// Fuzzes the regions CSV reader with a manual tempo and with a tempo map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/regions.hpp"

// Parses the same bytes once per tempo source against one shared map, and aborts if an accepted
// list is not in order of start time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nusk_core::types::TempoSource;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const nusk_core::tempo::ParsedTempoMap map = [] {
    nusk_core::tempo::ParsedTempoMap m;
    m.ticks_per_quarter = 480;
    m.tempo_changes = {{0, 600000}, {1920, 250000}};
    // At 480 ticks per quarter the tempo changes after 1920 / 480 = 4 quarters and the meter after
    // 6, so the two never change together.
    m.time_signatures = {{0, 4, 2}, {2880, 7, 3}};
    return m;
  }();

  const TempoSource manual{TempoSource::Manual{97.5, 3, 4}};
  const TempoSource midi{TempoSource::MidiFile{"t.mid"}};
  for (const auto* src : {&manual, &midi}) {
    auto list = nusk_core::regions::parse_regions_csv(text, *src, &map);
    if (!list) continue;
    // Starting at 1 leaves empty and one-region lists uncompared; equal starts pass.
    for (size_t i = 1; i < list->size(); ++i)
      if ((*list)[i - 1].start_secs > (*list)[i].start_secs) std::abort();
  }
  return 0;
}
