#pragma once
// The running state written into a stored song: the auto-save, and the save route's snapshot.
// Both run under the show-operations lock, so the song is written where it was read.
#include "core/songs.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// The running mix (meter peaks 0) and settings as the song `stored`, which keeps its id, name and
// creation time; updated now. Writes nothing.
kit::Task<Song> running_state_as(ServerState& state, const Song& stored);

// Auto-save under the show-operations lock the caller holds (a load saves the song it leaves this
// way): the running mix and settings written into the active song, when it is the song they are
// the running state of (`show`). Every outcome is reported only in the log.
kit::Task<void> auto_save_held(ServerState& state, const ShowRecord& show);

}  // namespace nusk_ws_server
