// The library's song changes under the show-operations lock: create, save the running state,
// rename, delete, duplicate, and the write-back of a song read with old absolute paths.
#include "show/song_changes.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/song_settings.hpp"
#include "show/autosave.hpp"
#include "show/handed_out.hpp"
#include "show/tempo.hpp"

namespace nusk_ws_server {

namespace {

namespace fs = std::filesystem;
namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
using nusk_core::Error;
using nusk_core::LogLevel;
using nusk_core::Status;
using nusk_core::logf;

// The lines of these changes keep the song routes' log target, the one they are known by in the logs.
constexpr std::string_view kTarget = "nusk_ws_server::api::songs";

ShowError not_found(const Error& e) { return ShowError{ShowError::Kind::NotFound, e}; }
ShowError library_failure(const Error& e) { return ShowError{ShowError::Kind::Library, e}; }
ShowError failure(const Error& e) { return ShowError{ShowError::Kind::Failed, e}; }

// Registers a new song (stored under the show-operations lock the caller holds) and appends it to
// the current setlist. The song is in the library from then on: a setlist file that cannot be
// written is logged, and the current setlist stays as it was.
kit::Task<void> register_new_song(ServerState& state, const Song& song) {
  auto index = co_await state.song_index.lock();
  index->register_song(song);
  Setlist next = index->setlist;
  next.song_ids.push_back(song.id);
  auto st = co_await kit::run_blocking([&] { return songs::save_named_setlist(next); });
  if (st)
    index->setlist = std::move(next);
  else
    logf(LogLevel::Warn, kTarget, "Song '{}' was stored, but the setlist '{}' could not be saved with it: {}",
         song.name, next.name, st.error().message);
}

Song song_from_template(std::string id, const std::string& name, const nusk_core::templates::SessionTemplate& t,
                        const ServerConfig& config) {
  Song song;
  song.id = std::move(id);
  song.name = name;
  song.created_at = nusk_core::ids::rfc3339_utc_now();
  song.updated_at = song.created_at;
  song.mixer_state = t.mixer_state;
  songs::settings_from_template(song, t, config);
  return song;
}

// Saves a new song (save_song: its folder must hold no song yet, and a failed save removes the
// folders it made); the caller holds the show-operations lock.
kit::Task<ShowResult<Song>> store_new_song(ServerState& state, Song song) {
  auto stored = co_await kit::run_blocking([&] { return songs::save_song(song); });
  if (!stored) co_return library_failure(stored.error());
  co_await register_new_song(state, song);
  co_return song;
}

}  // namespace

kit::Task<nusk_core::Result<songs::FoundSong>> find_song(ServerState& state, const std::string& id) {
  auto index = co_await state.song_index.lock();
  co_return co_await kit::run_blocking([&] { return index->find_song(id); });
}

kit::Task<ShowResult<Song>> reread_migrated_song(ServerState& state, std::string id) {
  auto show = co_await state.show_ops.lock();
  auto index = co_await state.song_index.lock();
  auto song = co_await kit::run_blocking([&] { return index->load_song(id); });
  index.unlock();
  if (!song) co_return not_found(song.error());
  co_return std::move(*song);
}

kit::Task<ShowResult<Song>> create_new_song(ServerState& state, std::string name,
                                            std::optional<nusk_core::templates::SessionTemplate> from) {
  auto show = co_await state.show_ops.lock();
  auto id = nusk_core::ids::new_uuid_v4();
  if (!id) co_return failure(id.error());
  if (!from) {
    MixerState mix = co_await state.mixer_state.get();
    ServerConfig config = co_await state.config.get();
    co_return co_await store_new_song(state, songs::song_from_state(std::move(*id), name, mix, config));
  }
  ServerConfig config = co_await state.config.get();
  co_return co_await store_new_song(state, song_from_template(std::move(*id), name, *from, config));
}

kit::Task<ShowResult<Song>> save_running_state_into(ServerState& state, std::string id) {
  auto show = co_await state.show_ops.lock();
  auto stored = co_await find_song(state, id);
  if (!stored) co_return not_found(stored.error());
  // A snapshot of the running state that keeps the stored song's identity, written where the song
  // was read.
  const Song song = co_await running_state_as(state, stored->song);
  const fs::path file = stored->file;
  auto written = co_await kit::run_blocking([&]() -> Status {
    if (auto st = paths::create_song_subdirs(file.parent_path()); !st) return st;
    return songs::write_song_back(song, file);
  });
  if (!written) co_return library_failure(written.error());
  {
    auto index = co_await state.song_index.lock();
    index->register_song(song, file);
  }
  co_return song;
}

kit::Task<ShowResult<Song>> rename_stored_song(ServerState& state, std::string id, std::string name) {
  auto show = co_await state.show_ops.lock();
  auto found = co_await find_song(state, id);
  if (!found) co_return not_found(found.error());
  Song song = std::move(found->song);
  song.name = name;
  song.updated_at = nusk_core::ids::rfc3339_utc_now();
  const fs::path from = found->file;
  // The checks and the new file, written and flushed, come before the song-index lock, which a
  // Record takes to choose its folder: it waits for the moves only. Every step that fails is undone
  // by the library: an error means nothing has changed.
  auto renaming = co_await kit::run_blocking([&] { return songs::SongRename::prepare(song, from); });
  if (!renaming) co_return library_failure(renaming.error());
  bool active = false, runs = false;
  {
    // The folder moves and the index takes the new name in one step under the song-index lock: a
    // Record choosing the active song's folder under the same lock finds the song's name and its
    // folder in agreement, never the old name after its folder has gone. The new name's folder is
    // looked at again there, so one a Record has just made (the default song's) is never taken.
    auto index = co_await state.song_index.lock();
    auto moved = co_await kit::run_blocking([&] { return renaming->commit(); });
    if (!moved) co_return library_failure(moved.error());
    index->register_song(song);
    active = index->setlist.active_song_id && *index->setlist.active_song_id == id;
    runs = show->settings_song() == id;
  }
  co_await kit::run_blocking([&] { renaming->finish(); });
  if (active || runs) {
    ServerConfig copy;
    {
      // What followed the folder comes into the running settings only when they are this song's:
      // when the setlist named it active without a load, they are another song's, which its
      // auto-save stores, and they stay as they are.
      auto config = co_await state.config.write();
      if (runs) songs::apply_song_settings(*config, song, songs::SongApply::RenameActive);
      copy = *config;
    }
    // The tempo map and the regions are read where the running settings' files are.
    const std::string running = co_await state.running_song_name(*show);
    co_await load_tempo_map(state, running);
    auto regions = co_await load_regions_for_song(state, running);
    TaggedConfig told = settings_as_handed_out(std::move(copy), show->settings_song());
    state.broadcast(ServerMessage{ServerMessage::ConfigChanged{std::move(told)}});
    state.broadcast(ServerMessage{ServerMessage::RegionsLoaded{std::move(regions)}});
  }
  co_return song;
}

kit::Task<ShowResult<kit::Unit>> delete_stored_song(ServerState& state, std::string id, bool delete_files) {
  auto show = co_await state.show_ops.lock();
  // The song's files, found by a scan of the library before the index is locked: no song file
  // changes without the show-operations lock.
  auto files = co_await kit::run_blocking([&] { return songs::find_song_files(id); });
  if (!files) co_return failure(files.error());
  // The setlist files are rewritten under the song-index lock, like every setlist change, so a
  // setlist saved by another request at the same moment cannot lose either change.
  auto index = co_await state.song_index.lock();
  // All or nothing: the setlists first, then the song out of the library in one rename per file
  // or folder. An error means nothing has changed.
  auto deleted = co_await kit::run_blocking(
      [&] { return songs::delete_song(std::move(*files), delete_files, index->setlist); });
  if (!deleted) co_return failure(deleted.error());
  // The running settings were this song's: from now on no auto-save writes them anywhere.
  if (show->settings_song() == id)
    show->running_song = ShowRecord::Deleted{index->name_of(id).value_or(std::string())};
  index->song_paths.erase(id);
  index->song_metas.erase(id);
  index->setlist = std::move(deleted->current);
  index.unlock();
  show.unlock();
  // The song is gone from the library; what was set aside goes now, or at the next start.
  co_await kit::run_blocking([&] { songs::remove_set_aside(*deleted); });
  co_return kit::Unit{};
}

kit::Task<ShowResult<Song>> duplicate_stored_song(ServerState& state, std::string id, std::string name) {
  auto show = co_await state.show_ops.lock();
  auto source = co_await find_song(state, id);
  if (!source) co_return not_found(source.error());
  auto new_id = nusk_core::ids::new_uuid_v4();
  if (!new_id) co_return failure(new_id.error());

  Song copy = source->song;
  copy.id = std::move(*new_id);
  copy.name = name;
  copy.created_at = nusk_core::ids::rfc3339_utc_now();
  copy.updated_at = copy.created_at;
  for (auto& ch : copy.mixer_state.channels) ch.peak_l = ch.peak_r = 0.0f;
  // The media come from the folder the source is stored in; the copy is built aside and renamed
  // into place, so a failure (or a crash) leaves nothing under the new name.
  const fs::path from = source->file.parent_path();
  auto stored = co_await kit::run_blocking([&] { return songs::store_song_copy(copy, from); });
  if (!stored) co_return library_failure(stored.error());
  co_await register_new_song(state, copy);
  co_return copy;
}

}  // namespace nusk_ws_server
