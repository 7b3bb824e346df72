#include "show/engine_state.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/log.hpp"
#include "show/apply_song.hpp"
#include "show/midi/midi_playback.hpp"
#include "show/transport_ops.hpp"

namespace nusk_ws_server {

namespace {

using nusk_core::LogLevel;

uint64_t us_to_frames(uint64_t us, uint32_t rate) {
  const double frames = std::ceil(static_cast<double>(us) * static_cast<double>(rate) / 1e6);
  if (!(frames > 0)) return 0;
  if (frames >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(frames);
}

// On quit the engine applies StopRecording within a cycle or two; a take that has not ended by
// then is ended by its flag.
constexpr std::chrono::seconds kQuitTakeBound{1};

}  // namespace

kit::Task<WithdrawnEngine> withdraw_engine(ServerState& state) {
  WithdrawnEngine out;
  auto e = co_await state.engine.lock();
  out.played = e->plays_announced != 0 || e->playback->playing.load(std::memory_order_relaxed);
  RunningEngine none;
  none.sample_rate = e->sample_rate;
  none.cycle = e->cycle;
  none.generation = e->generation + 1;
  out.handles = std::exchange(*e, std::move(none));
  e.unlock();
  co_return out;
}

kit::Task<void> silence_midi(ServerState& state) {
  // The playback ends (with its own All Notes Off), then every open output is silenced.
  co_await stop_midi_playback(state);
  co_await kit::run_blocking([] { silence_midi_outputs(); });
}

kit::Task<void> update_song_length(ServerState& state) {
  uint64_t generation = 0;
  uint64_t track_length = 0;
  uint32_t rate = 0;
  bool engine = false;
  {
    auto e = co_await state.engine.lock();
    generation = e->generation;
    engine = e->build.has_value();
    if (engine) track_length = e->build->track_length;
    rate = e->sample_rate;
  }
  uint64_t midi_us = 0;
  {
    auto tracks = co_await state.midi_tracks.lock();
    for (const auto& t : *tracks) midi_us = std::max(midi_us, t.duration_us);
  }
  const uint64_t midi_frames = engine ? us_to_frames(midi_us, rate) : 0;
  auto e = co_await state.engine.lock();
  // An engine installed meanwhile works out its own length.
  if (e->generation != generation) co_return;
  e->song_length_frames = engine ? std::max(track_length, midi_frames) : 0;
  e->playback->min_length.store(midi_frames, std::memory_order_relaxed);
}

kit::Task<Delivery> install_engine(ServerState& state, EngineHandles handles) {
  RunningEngine next;
  next.control = std::make_shared<ControlPort>(std::move(handles.control));
  next.playback = std::move(handles.playback);
  next.recording = std::move(handles.recording);
  next.writer_ring = std::move(handles.writer_ring);
  next.sample_rate = rate_u32(handles.sample_rate);
  next.song_length_frames = handles.song_length_frames;
  next.cycle = cycle_length(handles.build.config.stream_config.buffer_size, next.sample_rate);
  next.build = std::move(handles.build);
  next.stream = std::move(handles.stream);
  if (!next.playback) next.playback = std::make_shared<PlaybackState>();
  if (!next.recording) next.recording = std::make_shared<RecordingState>();
  (void)co_await state.install(std::move(next));
  co_await update_song_length(state);
  // The panic flag's state goes first: a Panic (or ClearPanic) that came after the engine was
  // built reaches it before anything else.
  co_return co_await send_stored_mix(state, true);
}

kit::Task<void> stop_show(ServerState& state, ShowStop how) {
  // No engine from here on: Play and Record are refused, messages go nowhere, and a Record still
  // on its way registers no take. The old handles stay with this stop until it ends.
  WithdrawnEngine old = co_await withdraw_engine(state);
  // The take ends (nobody else can take it from here on): through the engine's kept port while
  // the engine runs, so the render cycle hands over its last block, otherwise through its own
  // writer's flag.
  std::optional<RunningTake> take = co_await take_writer(state);
  if (take && take->state) {
    bool through_engine = false;
    if (how.engine_alive && old.handles.control) {
      std::vector<ControlMessage> stop{ControlMessage::StopRecording{}};
      auto pushing = state.push_to(*old.handles.control, old.handles.cycle, std::move(stop));
      through_engine = co_await std::move(pushing) == Delivery::Sent;
    }
    if (!through_engine) take->state->active.store(false, std::memory_order_release);
  }
  // A rebuild that took away an engine that did nothing has nothing to stop or announce.
  bool ran = !how.rebuild || take || old.played || how.was_playing;
  if (!ran) ran = co_await midi_playback_generation(state) != 0;
  if (ran) {
    co_await silence_midi(state);
    // The clients hear of the stop once.
    state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
    if (!how.rebuild || take) state.broadcast(ServerMessage{ServerMessage::RecordingStateChanged{false}});
  }
  // The take's files are finished while the stream still runs (the engine may still apply the stop).
  std::optional<FinishedTake> finished;
  if (take) {
    const auto first_bound = how.engine_alive ? kit::Clock::duration(kQuitTakeBound)
                                              : kit::Clock::duration(kWriterStopBound);
    finished = co_await finish_writer(state, std::move(*take), first_bound);
  }
  // Only then does the stream go; what the take came to is decided after that (under the
  // song-index lock, which the stream's release never waits for), and the clients hear why last.
  if (how.release_stream) {
    how.release_stream();
    // The released stream applies nothing more. A take a Stop took over before this engine
    // applied its StopRecording (the Stop came just before the rebuild or the fault) ends through
    // the flag its writer watches now, rather than when that Stop's wait runs out.
    if (old.handles.recording) old.handles.recording->active.store(false, std::memory_order_release);
  }
  if (finished) {
    // Cut off by the program, not ended by the user: a rebuild, or a fault of the device.
    TakeEnding ending;
    if (how.rebuild)
      ending.cut_off = kTakeCutOffByRestart;
    else if (how.error)
      ending.cut_off = kTakeCutOffByDeviceFault;
    // The error follows the take's announcement, which may wait for the song-index lock in a task
    // of its own: this stop never waits for it.
    ending.then_error = std::move(how.error);
    co_await announce_take(state, std::move(*finished), std::move(ending));
    co_return;
  }
  if (how.error) state.broadcast(ServerMessage{ServerMessage::Error{std::move(*how.error)}});
}

}  // namespace nusk_ws_server
