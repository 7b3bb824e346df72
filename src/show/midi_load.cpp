// The active song's MIDI file tracks, parsed into ready-to-send events for playback and kept in
// the server state.
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "show/engine_state.hpp"
#include "show/midi/midi_parse.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

using nusk_core::LogLevel;
using nusk_core::logf;
using nusk_core::types::MidiChannelMode;

kit::Task<void> ServerState::parse_midi_tracks(std::optional<std::string> song_name) {
  std::vector<nusk_core::types::MidiTrackConfig> tracks = co_await config.get(&ServerConfig::midi_tracks);
  std::string song;
  if (song_name)
    song = std::move(*song_name);
  else
    song = co_await active_song_name();
  // Every file is read and parsed on the blocking pool, one after the other in track order.
  auto parsed = co_await kit::run_blocking([&] {
    std::vector<ParsedMidiTrackData> out;
    for (const auto& t : tracks) {
      if (t.file_path.empty() || t.output_port_name.empty()) continue;
      const auto path = nusk_core::paths::resolve_song_path(song, t.file_path);
      const uint8_t channel = t.midi_channel == 0 ? 0 : static_cast<uint8_t>(t.midi_channel - 1);
      const bool passthrough = t.channel_mode == MidiChannelMode::Passthrough;
      auto r = midi::parse_midi_file(path, channel, passthrough);
      if (!r) {
        logf(LogLevel::Error, kHandlersLogTarget, "Failed to parse MIDI track '{}': {}",
             t.name, r.error().message);
        continue;
      }
      logf(LogLevel::Info, kHandlersLogTarget, "Parsed MIDI track '{}': {} events, {}s (mode: {})",
           t.name, r->events ? r->events->size() : 0,
           fmt::format("{:.1f}", static_cast<double>(r->duration_us) / 1000000.0),
           nusk_core::types::display(t.channel_mode));
      out.push_back(ParsedMidiTrackData{t.output_port_name, r->events, r->duration_us, channel});
    }
    return out;
  });
  co_await midi_tracks.set(std::move(parsed));
  co_await update_song_length(*this);
}

}  // namespace nusk_ws_server
