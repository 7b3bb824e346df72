#pragma once
// Regions lists: a song's named sections read from a CSV file whose positions are bars and beats
// (M.B or M.B.hh), turned into seconds with the song's manual tempo or its MIDI tempo map.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fwd.hpp"
#include "core/result.hpp"
#include "core/tempo.hpp"
#include "core/types.hpp"

namespace nusk_core::regions {

struct Region {
  std::string name;
  double start_secs = 0.0;
  double end_secs = 0.0;
  std::string color;

  bool operator==(const Region&) const = default;
};

// JSON form (sent to clients): "name", "start_secs", "end_secs", "color".
bool json_read(json::Source& s, Region& v);
void json_write(json::Writer& w, const Region& v);

// Reads the CSV text. Lines with fewer than six fields are skipped; the first position that
// cannot be read fails the whole list. The result is sorted by start, stably.
Result<std::vector<Region>> parse_regions_csv(std::string_view text, const types::TempoSource& source,
                                              const tempo::ParsedTempoMap* map);

// Seconds of a position at a fixed tempo: (60 / bpm) * (beats_per_bar * (M - 1) + (B - 1) + hh / 100).
Result<double> bar_position_to_secs(std::string_view position, double bpm, double beats_per_bar);

// Seconds of a position through a tempo map; positions before 1.1 give 0.
Result<double> bar_position_to_secs_midi(std::string_view position, const tempo::ParsedTempoMap& map);

}  // namespace nusk_core::regions

namespace nusk_core::tempo {

// The regions of a song: its regions file in the song's `regions` folder, read with the song's
// tempo. Every failure (no file name or tempo source, a file that cannot be read or parsed, a name
// leading out of the song folder) gives an empty list; nothing is logged.
std::vector<regions::Region> resolve_regions(const std::optional<std::string>& regions_file,
                                             const std::optional<types::TempoSource>& source,
                                             const ParsedTempoMap* map, std::string_view song_name);

}  // namespace nusk_core::tempo
