// Auto-save: the running mix and settings written back into the file of the song they belong to
// while nothing plays (transport stop, panic, before another song or setlist is loaded).
#include "show/autosave.hpp"

#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/paths.hpp"

namespace nusk_ws_server {

namespace songs = nusk_core::songs;
using nusk_core::LogLevel;
using nusk_core::logf;

namespace {
constexpr std::string_view kTarget = "nusk_ws_server::handlers";

// Every client hears that the song's running changes were not stored, and why; the show goes on.
void tell_not_saved(ServerState& state, std::string_view song, std::string_view cause) {
  state.broadcast(ServerMessage{ServerMessage::Error{auto_save_failed_text(song, cause)}});
}
}  // namespace

std::string auto_save_failed_text(std::string_view song, std::string_view cause) {
  return fmt::format("The changes to song '{}' were not saved: {}", song, cause);
}

kit::Task<Song> running_state_as(ServerState& state, const Song& stored) {
  MixerState mix = co_await state.mixer_state.get();
  ServerConfig cfg = co_await state.config.get();
  Song song = songs::song_from_state(stored.id, stored.name, mix, cfg);
  song.created_at = stored.created_at;
  co_return song;
}

kit::Task<void> ServerState::auto_save_active_song() {
  auto show = co_await show_ops.lock_unless_engine_waits();
  if (!show) {
    logf(LogLevel::Info, kTarget, "Auto-save skipped: a song load or a settings change is in progress");
    co_return;
  }
  co_await auto_save_held(*this, **show);
}

kit::Task<void> auto_save_held(ServerState& state, ShowRecord& show) {
  // Start-up's own settings are no song's: written into none (least of all the setlist's active
  // song, whose file may have been repaired by hand since), and said once.
  if (std::holds_alternative<ShowRecord::NotKnownYet>(show.running_song)) {
    if (!std::exchange(show.told_not_known, true)) {
      logf(LogLevel::Warn, kTarget,
           "Auto-save: the running settings belong to no song (the active song could not be read at start); "
           "nothing is saved until a song is loaded");
      state.broadcast(ServerMessage{ServerMessage::Error{std::string(kNoRunningSongText)}});
    }
    co_return;
  }
  // Into the song whose settings run, whatever the setlist's active song is now; nothing when that
  // song was deleted (its settings are nobody's).
  const std::optional<std::string> running = show.settings_song();
  if (!running) co_return;
  const std::string& id = *running;
  songs::FoundSong loaded;
  {
    auto index = co_await state.song_index.lock();
    // The file is read on the blocking pool while the index stays locked.
    auto r = co_await kit::run_blocking([&] { return index->find_song(id); });
    if (!r) {
      logf(LogLevel::Warn, kTarget, "Auto-save: could not load song {}: {}", id, r.error().message);
      tell_not_saved(state, index->name_of(id).value_or(id), r.error().message);
      co_return;
    }
    loaded = std::move(*r);
  }
  Song song = co_await running_state_as(state, loaded.song);
  // Stream settings no engine runs with (a rebuild that failed, a lost device) are not the song's:
  // it keeps the ones it has, so the next start does not run headless on them.
  const std::optional<EngineBuild> built = co_await state.engine.get(&RunningEngine::build);
  if (!built) song.stream_config = loaded.song.stream_config;

  // Written where the song was read, which the show-operations lock keeps in place.
  const std::filesystem::path folder = loaded.file.parent_path();
  auto dirs = co_await kit::run_blocking([&] { return nusk_core::paths::create_song_subdirs(folder); });
  if (!dirs) {
    logf(LogLevel::Error, kTarget, "Auto-save: failed to create snapshot for '{}': {}", song.name,
         dirs.error().message);
    tell_not_saved(state, song.name, dirs.error().message);
    co_return;
  }
  auto saved = co_await kit::run_blocking([&] { return songs::write_song_back(song, loaded.file); });
  if (!saved) {
    logf(LogLevel::Error, kTarget, "Auto-save failed for '{}': {}", song.name, saved.error().message);
    tell_not_saved(state, song.name, saved.error().message);
    co_return;
  }
  {
    auto index = co_await state.song_index.lock();
    index->register_song(song, loaded.file);
  }
  logf(LogLevel::Info, kTarget, "Auto-saved song '{}'", song.name);
}

}  // namespace nusk_ws_server
