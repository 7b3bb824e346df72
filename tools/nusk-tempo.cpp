// nusk-tempo: the tempo map of a MIDI file and the regions of a CSV file, as JSON.
//
//   nusk-tempo MIDIFILE SECONDS...
//       one line per time: {"bar":..,"beat":..,"time_sig_num":..,"time_sig_den":..,"bpm":..}
//   nusk-tempo --regions CSVFILE (--bpm BPM --num N | --midi MIDIFILE)
//       the regions as one compact JSON array
//
// On failure the error text goes to standard error and the exit status is 1; bad arguments give
// the usage and status 2.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/files.hpp"
#include "core/regions.hpp"
#include "core/tempo.hpp"

namespace {

using nusk_core::types::TempoSource;

int usage() {
  std::cerr << "usage: nusk-tempo MIDIFILE SECONDS...\n"
               "       nusk-tempo --regions CSVFILE (--bpm BPM --num N | --midi MIDIFILE)\n";
  return 2;
}

int fail(const nusk_core::Error& e) {
  std::cerr << e.message << "\n";
  return 1;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int transport(const std::string& midi_path, const std::vector<std::string_view>& times) {
  std::vector<double> secs;
  for (auto t : times) {
    auto v = number<double>(t);
    if (!v) return usage();
    secs.push_back(*v);
  }
  auto map = nusk_core::tempo::load_tempo_map(midi_path);
  if (!map) return fail(map.error());
  for (double s : secs) std::cout << nusk_core::json::to_string(map->transport_info_at_secs(s)) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view first = argv[1];
  if (first != "--regions") {
    if (argc < 3 || first.starts_with("--")) return usage();
    return transport(argv[1], std::vector<std::string_view>(argv + 2, argv + argc));
  }

  // --regions CSVFILE followed by the tempo options.
  if (argc < 3) return usage();
  const std::string csv_path = argv[2];
  std::optional<double> bpm;
  std::optional<uint8_t> num;
  std::optional<std::string> midi_path;
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string_view opt = argv[i], val = argv[i + 1];
    if (opt == "--bpm" && !bpm) {
      if (!(bpm = number<double>(val))) return usage();
    } else if (opt == "--num" && !num) {
      if (!(num = number<uint8_t>(val))) return usage();
    } else if (opt == "--midi" && !midi_path) {
      midi_path = std::string(val);
    } else {
      return usage();
    }
  }
  const bool manual = bpm && num && !midi_path;
  if (!manual && !(midi_path && !bpm && !num)) return usage();

  std::optional<nusk_core::tempo::ParsedTempoMap> map;
  TempoSource source;
  if (manual) {
    source.v = TempoSource::Manual{*bpm, *num, 4};
  } else {
    auto m = nusk_core::tempo::load_tempo_map(*midi_path);
    if (!m) return fail(m.error());
    map = std::move(*m);
    source.v = TempoSource::MidiFile{*midi_path};
  }
  auto text = nusk_core::paths::read_text_file(csv_path);
  if (!text) return fail(text.error());
  auto list = nusk_core::regions::parse_regions_csv(*text, source, map ? &*map : nullptr);
  if (!list) return fail(list.error());
  std::cout << nusk_core::json::to_string(*list) << "\n";
  return 0;
}
