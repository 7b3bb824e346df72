#include "show/song_load.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/setlists.hpp"
#include "show/apply_song.hpp"
#include "show/autosave.hpp"
#include "show/midi/midi_playback.hpp"
#include "show/tempo.hpp"

namespace nusk_ws_server {

namespace songs = nusk_core::songs;
namespace types = nusk_core::types;
using nusk_core::LogLevel;
using nusk_core::logf;

namespace {

// The lines of a song load keep the REST handlers' log target, the one they are known by in the logs.
constexpr std::string_view kTarget = "nusk_ws_server::api";

}  // namespace

kit::Task<nusk_core::Result<LoadedSong>> internal_load_song(ServerState& state, std::string id) {
  // The whole switch runs under the show-operations lock: no auto-save, save or rename sees the
  // new song's settings before it is the active one.
  auto show = co_await state.show_ops.lock_waiting_on_engine();
  // The song left keeps its running changes; loading the running song again drops them.
  if (show->settings_song() != id) co_await auto_save_held(state, *show);

  nusk_core::Result<songs::Song> read = nusk_core::Error("");
  {
    auto index = co_await state.song_index.lock();
    read = co_await kit::run_blocking([&] { return index->load_song(id); });
  }
  if (!read) co_return read.take_error();
  const songs::Song& song = *read;

  // Its tracks, tempo file and regions are the song's own, in its folder, for the rebuild as for
  // everything after it.
  const RebuildNeed need = co_await song_rebuild_need(state, song);
  logf(LogLevel::Info, kTarget, "Loading song '{}' (topology {}, tracks {}, click {})", song.name,
       need.topology ? "changed" : "same", need.tracks ? "changed" : "same", need.click ? "changed" : "same");

  const bool rebuild = need.any();
  nusk_core::Status engine = co_await apply_loaded_song(state, song, rebuild);

  {
    auto index = co_await state.song_index.lock();
    songs::Setlist next = index->setlist;
    next.active_song_id = id;
    auto st = co_await kit::run_blocking([&] { return songs::save_named_setlist(next); });
    if (!st) logf(LogLevel::Warn, kTarget, "Failed to save setlist after song load: {}", st.error().message);
    // The loaded song is the running one even when its setlist file could not be written: the
    // next auto-save writes the running settings into this song, never into the one before it.
    index->setlist = std::move(next);
  }
  show->running_song = id;

  co_await settle_loaded_song(state, song, rebuild);
  show.unlock();

  if (!song.midi_tracks.empty()) {
    auto ports = co_await kit::run_blocking([] { return enumerate_midi_ports(); });
    check_midi_port_availability(state, song, ports);
  }
  if (!engine.ok()) logf(LogLevel::Warn, kTarget, "Song '{}' loaded, but the audio engine did not restart: {}",
                         song.name, engine.error().message);
  co_return LoadedSong{std::move(*read), std::move(engine)};
}

void check_midi_port_availability(ServerState& state, const songs::Song& song,
                                  const std::vector<MidiPortInfo>& ports) {
  std::vector<std::string> reported;
  for (const auto& track : song.midi_tracks) {
    const std::string& port = track.output_port_name;
    if (port.empty()) continue;
    if (std::any_of(ports.begin(), ports.end(), [&](const MidiPortInfo& p) { return p.name == port; }))
      continue;
    if (std::find(reported.begin(), reported.end(), port) != reported.end()) continue;
    logf(LogLevel::Warn, kTarget, "MIDI port '{}' (track '{}') not available", port, track.name);
    state.broadcast(ServerMessage{ServerMessage::Error{
        fmt::format("MIDI port '{}' not found — track '{}' will be silent", port, track.name)}});
    reported.push_back(port);
  }
}

}  // namespace nusk_ws_server
