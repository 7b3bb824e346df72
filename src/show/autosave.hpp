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
// way): the running mix and settings written into the song they belong to (`show`: the running
// song, found through the index and written where it was read). Every outcome is logged; a
// failure (the song cannot be found, its file read, its folders made or the file written) is also
// told to every client with an Error naming the song and the cause, while the caller's operation
// goes on. Nothing is saved or told when the running song was deleted. While it is not known yet
// (start-up applied no song) nothing is saved either, and the first such auto-save logs a WARN
// and tells every client (noted in `show`).
kit::Task<void> auto_save_held(ServerState& state, ShowRecord& show);

// The Error of a failed auto-save: "The changes to song '<name>' were not saved: <cause>".
std::string auto_save_failed_text(std::string_view song, std::string_view cause);

// The Error of the first auto-save while the running settings belong to no song.
inline constexpr std::string_view kNoRunningSongText =
    "The running settings belong to no song (the active song could not be read at start): load a song to keep "
    "changes";

}  // namespace nusk_ws_server
