#pragma once
// The changes of the library's songs that the show runs under its show-operations lock (saving the
// running state into a song, creating, duplicating, renaming and deleting songs, writing back a
// song whose old absolute paths were rewritten when it was read): each runs whole under the lock,
// so two changes at the same time can never both take one folder, and a song is written only
// where it was read (one renamed or deleted meanwhile is never brought back). Names come trimmed
// and not empty. Errors are returned (show_result.hpp), never answered here.
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/songs.hpp"
#include "core/templates.hpp"
#include "show/show_result.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// The song as stored and the file it is in, read under the song-index lock; nothing is written.
kit::Task<nusk_core::Result<nusk_core::songs::FoundSong>> find_song(ServerState& state, const std::string& id);

// Reads song `id` again under the show-operations lock, writing it back when its old absolute
// paths were rewritten (a library write like any other). NotFound when it cannot be read.
kit::Task<ShowResult<Song>> reread_migrated_song(ServerState& state, std::string id);

// A new song named `name`, from the template when one is given, else from the running mix and
// settings; stored in a folder that holds no song yet, then added to the current setlist.
kit::Task<ShowResult<Song>> create_new_song(ServerState& state, std::string name,
                                            std::optional<nusk_core::templates::SessionTemplate> from);

// The running mix and settings written into song `id`, which keeps its identity, where it was read.
kit::Task<ShowResult<Song>> save_running_state_into(ServerState& state, std::string id);

// Song `id` renamed `name` (its folder and file with it); the running settings follow when it is
// the active song. Every step that fails is undone: an error means nothing has changed.
kit::Task<ShowResult<Song>> rename_stored_song(ServerState& state, std::string id, std::string name);

// Song `id` deleted (with its media when `delete_files`) and taken out of every setlist. When its
// settings are the running ones, the show record says so (deleted): no auto-save writes them.
kit::Task<ShowResult<kit::Unit>> delete_stored_song(ServerState& state, std::string id, bool delete_files);

// A copy of song `id` named `name`, its media copied from the folder the source is stored in.
kit::Task<ShowResult<Song>> duplicate_stored_song(ServerState& state, std::string id, std::string name);

}  // namespace nusk_ws_server
