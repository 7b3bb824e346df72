// Recording start and stop, and MIDI playback start, stop and seek, on the shared server state.
#include "ws_server/transport_ops.hpp"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/json/number.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/recording_paths.hpp"
#include "ws_server/midi_playback.hpp"
#include "ws_server/server.hpp"

namespace nusk_ws_server {

namespace fs = std::filesystem;
using nusk_audio_engine::stream::CountIn;
using nusk_core::LogLevel;
using nusk_core::logf;

namespace {

constexpr std::string_view kTarget = "nusk_ws_server::handlers";

// Waits at most `bound` on the state's clock for the writer to end, then takes its result.
kit::Task<std::optional<WriterResult>> wait_writer(ServerState& state, WriterHandle& handle,
                                                   kit::Clock::duration bound) {
  auto [tx, rx] = kit::signal();
  auto sender = std::make_shared<std::optional<kit::SignalSender>>(std::move(tx));
  auto sender_m = std::make_shared<std::mutex>();
  handle.on_finished([sender, sender_m] {
    std::lock_guard l(*sender_m);
    if (*sender) std::move(**sender).send(kit::Unit{});
    sender->reset();
  });
  if (!handle.finished()) co_await rx.wait_for(*state.clock, bound);
  co_return handle.try_take();
}

// Takes the writer out of `writer_handle` and finishes the take: bounded wait, the active flag
// cleared when the engine never cleared it, the ring back, the completion line and broadcast.
kit::Task<void> finish_writer(ServerState& state) {
  std::optional<WriterHandle> handle;
  {
    auto g = co_await state.writer_handle.lock();
    handle = std::move(*g);
    g->reset();
  }
  if (!handle || !handle->valid()) co_return;

  std::optional<WriterResult> result = co_await wait_writer(state, *handle, kWriterStopBound);
  if (!result) {
    // The engine has not ended the recording (a lost StopRecording, or no engine running):
    // end it here so the writer drains the ring and finalises its files.
    {
      auto g = co_await state.recording_state.lock();
      if (*g) (*g)->active.store(false, std::memory_order_relaxed);
    }
    result = co_await wait_writer(state, *handle, kWriterStopBound);
  }
  if (!result) {
    logf(LogLevel::Error, kTarget, "Writer thread failed: {}",
         fmt::format("the writer did not finish within {} s", 2 * kWriterStopBound.count()));
    // Kept for a later stop or restart, which can still collect the files and the ring.
    auto g = co_await state.writer_handle.lock();
    if (!*g) *g = std::move(*handle);
    co_return;
  }
  {
    auto g = co_await state.writer_ring.lock();
    *g = std::move(result->rings);
  }
  logf(LogLevel::Info, kTarget, "Recording completed: {}", quoted_path_list(result->files));
  state.broadcast(ServerMessage{ServerMessage::RecordingCompleted{std::move(result->files)}});
}

}  // namespace

std::string quoted_path_list(const std::vector<std::string>& files) {
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += ", ";
    nusk_core::json::append_string(out, files[i]);
  }
  out += ']';
  return out;
}

kit::Task<void> start_recording(ServerState& state, std::string song_name, CountIn count_in) {
  // 1. The settings, copied once.
  const ServerConfig cfg = *co_await state.config.read();
  const bool multitrack = cfg.multitrack_recording;
  // The take is stamped with the rate the engine runs at, whatever the settings say.
  const uint32_t rate = *co_await state.sample_rate.lock();
  const std::string format = cfg.recording_format;

  // 2. Files, selected inputs and block width.
  std::vector<fs::path> paths = co_await kit::run_blocking([&] {
    return nusk_core::songs::generate_recording_paths(song_name, cfg.channel_names, multitrack,
                                                      format);
  });
  const size_t n = cfg.channel_names.size();
  std::vector<uint64_t> selected;
  size_t mono_count = 0;
  if (multitrack) {
    for (uint64_t i = 0; i < n; ++i) selected.push_back(i);
    mono_count = n;
  } else {
    selected = {0, 1};
  }
  const size_t block_channels = multitrack ? n + 2 : 2;

  // 3. The recordings folder.
  const fs::path dir = nusk_core::paths::song_recordings_dir(song_name);
  std::error_code ec = co_await kit::run_blocking([&] {
    std::error_code e;
    fs::create_directories(dir, e);
    return e;
  });
  if (ec) {
    logf(LogLevel::Error, kTarget, "Failed to create recordings directory: {}", ec.message());
    co_return;
  }

  // The ring is taken before the recording state is touched: a start while a writer still owns
  // the ring must not change the layout of the recording that is running.
  std::optional<WriterRingPair> rings;
  {
    auto g = co_await state.writer_ring.lock();
    rings = std::move(*g);
    g->reset();
  }
  if (!rings) {
    logf(LogLevel::Error, kTarget, "No writer ring available for recording");
    co_return;
  }

  // 4. What the render cycle records, then the active flag (the writer ends at once without it).
  std::shared_ptr<RecordingState> rec;
  {
    auto g = co_await state.recording_state.lock();
    rec = *g;
    if (rec) {
      rec->multitrack.store(multitrack, std::memory_order_relaxed);
      rec->set_selected_inputs(selected);
      rec->active.store(true, std::memory_order_relaxed);
    }
  }

  // 6.-7. The writer, on a thread of its own.
  WriterJob job;
  job.paths = paths;
  job.format = format;
  job.rings = std::move(*rings);
  job.state = rec ? rec : std::make_shared<RecordingState>();
  job.mono_count = mono_count;
  job.sample_rate = rate;
  WriterHandle handle = start_recording_writer(std::move(job));

  // 8. A handle still stored belongs to a writer that runs on detached.
  {
    auto g = co_await state.writer_handle.lock();
    *g = std::move(handle);
  }

  // 9.-10. The engine starts playing (with its count-in) and recording; the clients hear of it.
  ControlMessage record{ControlMessage::Record{count_in}};
  co_await state.send_control(record);
  state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{true}});
  state.broadcast(ServerMessage{ServerMessage::RecordingStateChanged{true}});

  // 11.
  logf(LogLevel::Info, kTarget, "Recording started: {} mode, {} channels, {} files",
       multitrack ? "multitrack" : "stereo", block_channels, paths.size());
}

kit::Task<std::optional<std::string>> recording_refusal(ServerState& state) {
  const bool engine = (co_await state.engine_build.lock())->has_value();
  if (engine) co_return std::nullopt;
  // The same words as when the recording ring is missing: without an engine there is none.
  co_return std::string("No writer ring available for recording");
}

kit::Task<void> stop_recording(ServerState& state) {
  ControlMessage stop{ControlMessage::StopRecording{}};
  co_await state.send_control(stop);
  state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
  state.broadcast(ServerMessage{ServerMessage::RecordingStateChanged{false}});
  co_await finish_writer(state);
}

kit::Task<void> finish_recording_before_restart(ServerState& state) {
  bool running = false;
  {
    auto g = co_await state.writer_handle.lock();
    running = g->has_value() && (*g)->valid();
  }
  if (running) co_await stop_recording(state);
}

kit::Task<void> collect_finished_recording(ServerState& state) {
  bool finished = false;
  {
    auto g = co_await state.writer_handle.lock();
    finished = g->has_value() && (*g)->valid() && (*g)->finished();
  }
  if (finished) co_await finish_writer(state);
}

// ---- MIDI playback ----

kit::Task<void> start_midi_playback(ServerState& state) {
  // 1.
  co_await stop_midi_playback(state);

  // 2.-3.
  MidiPlaybackJob job;
  {
    auto tracks = co_await state.midi_tracks.lock();
    if (tracks->empty()) co_return;
    {
      auto pb = co_await state.playback_state.lock();
      job.playback = *pb;
    }
    job.sample_rate = *co_await state.sample_rate.lock();  // positions count at the running rate
    job.tracks = *tracks;
  }
  if (!job.playback) job.playback = std::make_shared<PlaybackState>();

  // 4. A sender already stored is dropped, which its thread takes as a stop.
  auto [tx, rx] = kit::signal();
  auto stop_rx = std::make_shared<kit::SignalReceiver>(std::move(rx));
  job.stop_requested = [stop_rx] {
    return stop_rx->try_recv().status != kit::SignalReceiver::Status::TimedOut;
  };
  {
    auto g = co_await state.midi_stop_tx.lock();
    *g = std::move(tx);
  }

  // 5.-6. A handle already stored is dropped without waiting.
  auto handle = kit::spawn_blocking([job = std::move(job)]() mutable {
    run_midi_playback_thread(std::move(job));
  });
  {
    auto g = co_await state.midi_handle.lock();
    *g = std::move(handle);
  }

  // 7.
  logf(LogLevel::Info, kTarget, "MIDI playback started");
}

kit::Task<void> stop_midi_playback(ServerState& state) {
  {
    auto g = co_await state.midi_stop_tx.lock();
    if (*g) std::move(**g).send(kit::Unit{});
    g->reset();
  }
  // Held while the thread ends, so a concurrent start or stop waits for it.
  auto g = co_await state.midi_handle.lock();
  if (*g) {
    auto handle = std::move(**g);
    g->reset();
    co_await handle.join();
  }
}

kit::Task<void> seek_midi_playback(ServerState& state, uint64_t frames) {
  ControlMessage seek{ControlMessage::Seek{frames}};
  co_await state.send_control(seek);
}

}  // namespace nusk_ws_server
