#pragma once
// Tempo maps read from Standard MIDI Files, and the bar/beat position of a song time for either
// kind of tempo source. All map arithmetic is on integer ticks and microseconds, divisions
// truncating; where a product or a float conversion would leave the 64-bit range it saturates.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/fwd.hpp"
#include "core/midi_file.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace nusk_core::tempo {

struct TempoChange {
  uint64_t tick = 0;
  uint64_t us_per_quarter = 0;
};

struct TimeSignatureChange {
  uint64_t tick = 0;
  uint8_t numerator = 0;
  uint8_t denominator_power = 0;  // the denominator is 2 to this power
};

// Bar, beat, metre and tempo at one song time.
struct TransportInfo {
  uint32_t bar = 1;
  uint32_t beat = 1;
  uint8_t time_sig_num = 4;
  uint8_t time_sig_den = 4;
  double bpm = 120.0;
};

// JSON form (the tempo tool's output): the fields above, in their order.
bool json_read(json::Source& s, TransportInfo& v);
void json_write(json::Writer& w, const TransportInfo& v);

// The tempo and time-signature changes of a MIDI file. Before the first tempo change the tempo is
// 500000 us per quarter note (120 bpm); before the first time signature the metre is 4/4.
struct ParsedTempoMap {
  std::vector<TempoChange> tempo_changes;           // sorted by tick, stably
  std::vector<TimeSignatureChange> time_signatures;  // sorted by tick, stably
  uint64_t ticks_per_quarter = 0;
  uint64_t length_us = 0;  // time of the latest event of any track

  // Seconds from the song start of a bar (from 1), beat (from 1) and fraction of a beat.
  double bar_beat_ticks_to_secs(double bar, double beat, double fraction) const;
  // Bar, beat, metre and tempo in force at a song time.
  TransportInfo transport_info_at_secs(double secs) const;

  // Builds the map of a parsed file. Fails for a time signature whose beat or bar would be 0
  // ticks long, which no bar arithmetic can use.
  static Result<ParsedTempoMap> from_midi(const midi_file::MidiFile& file);
};

// Reads a MIDI file and builds its tempo map.
Result<ParsedTempoMap> load_tempo_map(const std::filesystem::path& path);

// The file a song's tempo map is read from: the MIDI tempo source's file in the song's `midi`
// folder; nothing for an absent or manual source or an empty file path.
std::optional<std::filesystem::path> tempo_map_file(const std::optional<types::TempoSource>& source,
                                                    std::string_view song_name);

// The tempo map of a song whose tempo source is a MIDI file in its `midi` folder; nothing (and no
// file read) for an absent or manual source or an empty file path. Fails with the read or parse
// error; a relative path that leads out of the song's folder reads as a missing file.
Result<std::optional<ParsedTempoMap>> resolve_tempo_map(const std::optional<types::TempoSource>& source,
                                                        std::string_view song_name);

// Bar, beat, metre and tempo as the transport reports them: all present or all absent.
struct BarBeatInfo {
  std::optional<double> bpm;
  std::optional<uint32_t> bar;
  std::optional<uint32_t> beat;
  std::optional<uint8_t> time_sig_num;
  std::optional<uint8_t> time_sig_den;
};

BarBeatInfo compute_bar_beat(const std::optional<types::TempoSource>& source, const ParsedTempoMap* map,
                             double secs);

}  // namespace nusk_core::tempo

namespace nusk_core::midi {
using tempo::ParsedTempoMap;
}
