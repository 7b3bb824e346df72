#pragma once
// Loading a stored song as the running song (POST /api/songs/:id/load, a song of a setlist).
#include <string>

#include "core/result.hpp"
#include "core/songs.hpp"
#include "show/midi/midi_playback.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// A song a load read and made the active one.
struct LoadedSong {
  nusk_core::songs::Song song;
  // What its engine rebuild came to (restart_status): the reason when the engine the song needs
  // does not run. The song is the active one all the same, its settings in force, and the next
  // load or settings post tries the device again.
  nusk_core::Status engine;
};

// Auto-saves the running song, reads song `id`, applies it on the hot road or through an engine
// rebuild, makes it the setlist's active song, reloads the tempo map and regions (broadcasting
// RegionsLoaded) and reports MIDI output ports that are not present. The error is the read
// error, unchanged; nothing after the auto-save has happened then.
kit::Task<nusk_core::Result<LoadedSong>> internal_load_song(ServerState& state, std::string id);

// Logs and broadcasts an Error for each MIDI output port the song's tracks name that is not
// present, once per port name, naming the first track that uses it.
// `ports` is what enumerate_midi_ports() found.
void check_midi_port_availability(ServerState& state, const nusk_core::songs::Song& song,
                                  const std::vector<MidiPortInfo>& ports);

}  // namespace nusk_ws_server
