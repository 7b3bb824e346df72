// Auto-save: the running mix and settings written back into the active song's file while
// nothing plays (transport stop, panic, before another song or setlist is loaded).
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/songs.hpp"
#include "ws_server/state.hpp"

namespace nusk_ws_server {

namespace songs = nusk_core::songs;
using nusk_core::LogLevel;
using nusk_core::logf;

namespace {
constexpr std::string_view kTarget = "nusk_ws_server::handlers";
}

kit::Task<void> ServerState::auto_save_active_song() {
  std::optional<Song> loaded;
  {
    auto index = co_await song_index.lock();
    if (!index->setlist.active_song_id) co_return;
    const std::string id = *index->setlist.active_song_id;
    // The file is read on the blocking pool while the index stays locked.
    auto r = co_await kit::run_blocking([&] { return index->load_song(id); });
    if (!r) {
      logf(LogLevel::Warn, kTarget, "Auto-save: could not load song {}: {}", id, r.error().message);
      co_return;
    }
    loaded = std::move(*r);
  }
  MixerState mix;
  {
    auto m = co_await mixer_state.read();
    mix.channels = m->channels;
    mix.buses = m->buses;
  }
  const ServerConfig cfg = *co_await config.read();

  // The snapshot keeps the stored song's identity: built with its id (so its own folder does
  // not count as taken by another song) and its creation time.
  auto dirs = co_await kit::run_blocking([&] { return nusk_core::paths::create_song_dirs(loaded->name); });
  if (!dirs) {
    logf(LogLevel::Error, kTarget, "Auto-save: failed to create snapshot for '{}': {}", loaded->name,
         dirs.error().message);
    co_return;
  }
  Song song = songs::song_from_state(loaded->id, loaded->name, mix, cfg);
  song.created_at = loaded->created_at;
  // Stream settings no engine runs with (a rebuild that failed, a lost device) are not the song's:
  // it keeps the ones it has, so the next start does not run headless on them.
  if (!(co_await engine.lock())->build.has_value()) song.stream_config = loaded->stream_config;

  auto saved = co_await kit::run_blocking([&] { return songs::save_song(song); });
  if (!saved) {
    logf(LogLevel::Error, kTarget, "Auto-save failed for '{}': {}", song.name, saved.error().message);
    co_return;
  }
  {
    auto index = co_await song_index.lock();
    index->register_song(song);
  }
  logf(LogLevel::Info, kTarget, "Auto-saved song '{}'", song.name);
}

}  // namespace nusk_ws_server
