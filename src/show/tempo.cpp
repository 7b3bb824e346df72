/*
 * Resolves the song's tempo map and regions from the settings and stores each in the shared state,
 * where the position report reads the map back. Both loads take the configuration's read lock
 * first and let it go before storing their result. Regions and bar positions depend on whichever
 * map is stored at that moment, so the map has to be loaded before them.
 */
#include "show/tempo.hpp"

#include "core/log.hpp"
#include "core/regions.hpp"
#include "core/tempo.hpp"

namespace nusk_ws_server {

using nusk_core::LogLevel;
using nusk_core::logf;

namespace {

// The settings, held under the read lock, and the song their relative paths belong to: `song_name`,
// else the active song.
struct SongSettings {
  kit::RwLock<ServerConfig>::ReadGuard cfg;
  std::string song;
};

kit::Task<SongSettings> read_song_settings(ServerState& state, std::optional<std::string> song_name) {
  auto cfg = co_await state.config.read();
  std::string song;
  if (song_name)
    song = std::move(*song_name);
  else
    song = co_await state.active_song_name();
  // The guard moves out with the result, so the configuration stays locked for as long as the
  // caller keeps the returned value.
  SongSettings out{std::move(cfg), std::move(song)};
  co_return out;
}

}  // namespace

kit::Task<void> load_tempo_map(ServerState& state, std::optional<std::string> song_name) {
  // Stays empty when resolving fails, so the store below clears the previous song's map instead of
  // leaving it in force.
  std::optional<ParsedTempoMap> map;
  {
    SongSettings settings = co_await read_song_settings(state, std::move(song_name));
    auto r = co_await kit::run_blocking(
        [&] { return nusk_core::tempo::resolve_tempo_map(settings.cfg->tempo_source, settings.song); });
    if (r)
      map = std::move(*r);
    else
      logf(LogLevel::Warn, "nusk_ws_server::tempo", "Failed to parse MIDI tempo map: {}",
           r.error().message);
  }
  co_await state.tempo_map.set(std::move(map));
}

kit::Task<std::vector<Region>> load_regions_for_song(ServerState& state, std::optional<std::string> song_name) {
  std::vector<Region> regions;
  {
    SongSettings settings = co_await read_song_settings(state, std::move(song_name));
    // Taken after the configuration lock, the same order as in transport_position. The pointer
    // passed below refers into this guarded map and is valid only while the guard is held.
    auto map = co_await state.tempo_map.read();
    regions = co_await kit::run_blocking([&] {
      return nusk_core::tempo::resolve_regions(settings.cfg->regions_file, settings.cfg->tempo_source,
                                               map->has_value() ? &**map : nullptr, settings.song);
    });
    map.unlock();
    settings.cfg.unlock();
  }
  // Passed without a move because the same list is returned to the caller.
  co_await state.regions.set(regions);
  co_return regions;
}

kit::Task<ServerMessage::TransportPosition> transport_position(ServerState& state, double position_secs,
                                                               uint64_t length_frames, uint32_t rate) {
  ServerMessage::TransportPosition tp;
  tp.position_secs = position_secs;
  // For example, 96000 frames at 48000 Hz give 2.0 seconds; a length of 0 gives 0.
  tp.duration_secs = static_cast<double>(length_frames) / static_cast<double>(rate);
  auto cfg = co_await state.config.read();
  auto map = co_await state.tempo_map.read();
  const auto bb = nusk_core::tempo::compute_bar_beat(cfg->tempo_source, map->has_value() ? &**map : nullptr,
                                                     position_secs);
  tp.bar = bb.bar;
  tp.beat = bb.beat;
  tp.time_sig_num = bb.time_sig_num;
  tp.time_sig_den = bb.time_sig_den;
  tp.bpm = bb.bpm;
  co_return tp;
}

}  // namespace nusk_ws_server
