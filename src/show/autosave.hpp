#pragma once
// The running state written into a stored song: the auto-save, and the save route's snapshot.
// Both run under the show-operations lock, so the song is written where it was read.
#include <string>
#include <string_view>

#include "core/songs.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// The running mix (meter peaks 0) and settings as the song `stored`, which keeps its id, name and
// creation time; updated now. Writes nothing.
kit::Task<Song> running_state_as(ServerState& state, const Song& stored);

// Auto-save under the show-operations lock the caller holds (a load saves the song it leaves this
// way): the running mix and settings written into the active song, when it is the song they are
// the running state of (`show`). Every outcome is logged; a failure (the song's file cannot be
// read, its folders made or the file written) is also told to every client with an Error naming
// the song and the cause, while the caller's operation goes on. Nothing is told when there is
// nothing to save (no active song) or the running settings are another song's.
kit::Task<void> auto_save_held(ServerState& state, const ShowRecord& show);

// The Error of a failed auto-save: "The changes to song '<name>' were not saved: <cause>".
std::string auto_save_failed_text(std::string_view song, std::string_view cause);

}  // namespace nusk_ws_server
