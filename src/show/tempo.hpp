#pragma once
// The active song's tempo map and regions, rebuilt from the running configuration. The song's
// files are read on the blocking pool while the configuration stays read-locked.
#include <optional>
#include <string>
#include <vector>

#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// Replaces `tempo_map` with the map of the tempo source's MIDI file, or nothing (a manual or
// absent source, or a file that cannot be read, which is logged at WARN). The file is looked for
// in the folder of `song`, else of the active song.
kit::Task<void> load_tempo_map(ServerState& state, std::optional<std::string> song = std::nullopt);

// Replaces `regions` with the regions file's list, converted through the stored tempo map (empty
// on any failure), and returns it. The file is looked for as the tempo map's is. Call
// load_tempo_map first after a tempo change.
kit::Task<std::vector<Region>> load_regions_for_song(ServerState& state,
                                                      std::optional<std::string> song = std::nullopt);

// The transport position `position_secs` into a song of `length_frames` at `rate` Hz (not 0), with
// its bar, beat, metre and tempo from the running tempo source and tempo map; no count-in.
kit::Task<ServerMessage::TransportPosition> transport_position(ServerState& state, double position_secs,
                                                               uint64_t length_frames, uint32_t rate);

}  // namespace nusk_ws_server
