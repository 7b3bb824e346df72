#pragma once
// Helpers of the server-state tests: run a coroutine to its end, and build a ServerState over a
// real control ring whose consumer end the test keeps.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "audio_engine/control.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "show/state/server_state.hpp"

namespace nusk_test {

// Runs the task on a fresh single-thread io_context until it and everything it started ends.
template <class T>
T run_task(nusk_ws_server::kit::Task<T> task) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

// Runs the task on a fresh single-thread io_context, calling `between()` after every pass of the
// context until the task has ended (to move a manual clock on, or play the engine's part).
template <class T, class Between>
T run_task_with(nusk_ws_server::kit::Task<T> task, Between between) {
  boost::asio::io_context ctx;
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ctx.restart();
    ctx.poll();
    if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    between();
  }
  return fut.get();
}

struct StateRig {
  nusk_audio_engine::stream::ControlConsumer consumer;
  std::shared_ptr<nusk_ws_server::ServerState> state;
};

inline nusk_core::types::ServerConfig test_config() {
  auto cfg = nusk_core::types::ServerConfig::default_config();
  cfg.stream_config.sample_rate = 48000;
  return cfg;
}

// Stores a song named `name` (id "active-song", with its folders) as the active song of a setlist
// "Gig" marked as the last used one, for a state made after it. The song.
inline nusk_core::songs::Song store_active_song(const std::string& name = "My Song") {
  nusk_core::songs::Song song;
  song.id = "active-song";
  song.name = name;
  song.created_at = song.updated_at = "2025-01-01T00:00:00+00:00";
  if (!nusk_core::paths::ensure_nusk_dir().ok() || !nusk_core::songs::save_song(song).ok() ||
      !nusk_core::songs::save_named_setlist({"Gig", {song.id}, song.id}).ok() ||
      !nusk_core::paths::write_last_setlist("Gig").ok())
    std::abort();
  return song;
}

inline StateRig make_state(nusk_core::types::ServerConfig cfg = test_config(),
                           nusk_core::audio_types::MixerState mix = {}) {
  auto [producer, consumer] = nusk_audio_engine::stream::make_control_ring();
  StateRig rig{std::move(consumer), nullptr};
  rig.state = std::make_shared<nusk_ws_server::ServerState>(
      std::move(producer), std::move(mix), std::move(cfg),
      std::make_shared<nusk_audio_engine::playback::PlaybackState>(),
      std::make_shared<nusk_audio_engine::recording::RecordingState>(), std::nullopt, 0,
      std::make_shared<nusk_ws_server::auth::AuthConfig>(nusk_ws_server::auth::AuthConfig::Secret{}));
  // As if an engine had been built from the settings for the default song (the consumer end
  // stands for it).
  auto built = rig.state->config.read_blocking();
  rig.state->engine.lock_blocking()->build = nusk_ws_server::EngineBuild{
      *built, "My Song", nusk_ws_server::engine_files(*built, "My Song"), 0, built->stream_config.sample_rate};
  built.unlock();
  // As start-up leaves the show: the setlist's active song, when the library lists it, is the one
  // whose settings run; without one they are nobody's (nothing is auto-saved and nobody told, as
  // after the running song's delete). A test of start-up itself puts back a new ShowRecord.
  std::optional<nusk_ws_server::ActiveSong> active = rig.state->song_index.lock_blocking()->active_song();
  auto& show = rig.state->show_ops;
  run_task([&show, &active]() -> nusk_ws_server::kit::Task<void> {
    auto record = co_await show.lock();
    if (active)
      record->running_song = active->id;
    else
      record->running_song = nusk_ws_server::ShowRecord::Deleted{};
  }());
  return rig;
}

}  // namespace nusk_test
