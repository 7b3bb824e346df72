/*
 * Switches the server state between running with an engine and running without one, and works out
 * the song length and the mix messages that depend on it. Each value has a lock of its own, held
 * for a short step, so other tasks can run between the steps and the order of steps matters. Both
 * switches replace the producer, playback state, recording state and writer ring; with an engine,
 * the length and the mix follow from the values just stored.
 */
#include "ws_server/engine_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ws_server/apply_song.hpp"
#include "ws_server/transport_ops.hpp"

namespace nusk_ws_server {

namespace {

uint64_t us_to_frames(uint64_t us, uint32_t rate) {
  // Rounded up so that the end of the last event is not cut off: 1 µs at 48000 is 0.048 frames and
  // becomes 1.
  const double frames = std::ceil(static_cast<double>(us) * static_cast<double>(rate) / 1e6);
  if (!(frames > 0)) return 0;
  // 2^64 as a double; converting a value this large to uint64_t would be undefined, so it
  // saturates.
  if (frames >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(frames);
}

}  // namespace

kit::Task<void> send_running_mix(ServerState& state) {
  const float rate = static_cast<float>(*co_await state.sample_rate.lock());
  std::vector<ControlMessage> msgs;
  {
    // The messages are built under the read lock and sent after it is released, so the send does
    // not hold up writers of the mix.
    auto mix = co_await state.mixer_state.read();
    msgs = mixer_control_messages(*mix, rate);
  }
  co_await state.send_control_batch(std::move(msgs));
}

kit::Task<void> update_song_length(ServerState& state) {
  bool engine = false;
  uint64_t track_length = 0;
  {
    auto b = co_await state.engine_build.lock();
    engine = b->has_value();
    if (engine) track_length = (*b)->track_length;
  }
  uint32_t rate = 0;
  {
    auto r = co_await state.sample_rate.lock();
    rate = *r;
  }
  uint64_t midi_us = 0;
  {
    auto tracks = co_await state.midi_tracks.lock();
    for (const auto& t : *tracks) midi_us = std::max(midi_us, t.duration_us);
  }
  uint64_t midi_frames = 0;
  uint64_t length = 0;
  if (engine) {
    midi_frames = us_to_frames(midi_us, rate);
    length = std::max(track_length, midi_frames);
  }
  {
    auto l = co_await state.song_length_frames.lock();
    *l = length;
  }
  auto pb = co_await state.playback_state.lock();
  // Gets the MIDI length alone, not the maximum. With 480000 frames of file tracks and 5 s of MIDI
  // at 48000, the song length is 480000 and min_length 240000.
  if (*pb) (*pb)->min_length.store(midi_frames, std::memory_order_relaxed);
}

kit::Task<void> install_engine(ServerState& state, EngineHandles handles) {
  *co_await state.sample_rate.lock() = rate_u32(handles.sample_rate);
  co_await state.swap_control_producer(std::move(handles.control));
  co_await state.swap_playback_state(std::move(handles.playback));
  co_await state.swap_recording_state(std::move(handles.recording));
  co_await state.swap_writer_ring(std::move(handles.writer_ring));
  *co_await state.engine_build.lock() = std::move(handles.build);
  // Reads the rate, the build and the playback state, so it has to follow the steps that store
  // them.
  co_await update_song_length(state);
  co_await send_running_mix(state);
}

kit::Task<void> install_no_engine(ServerState& state) {
  *co_await state.engine_build.lock() = std::nullopt;
  // A take still running is finished first: with no engine to apply the stop, its end is marked
  // here, so the writer drains what it has and finalises its files.
  bool take_running = false;
  {
    auto h = co_await state.writer_handle.lock();
    take_running = h->has_value() && (*h)->valid();
  }
  if (take_running) {
    {
      auto rs = co_await state.recording_state.lock();
      if (*rs) (*rs)->active.store(false, std::memory_order_relaxed);
    }
    co_await stop_recording(state);  // announces the stopped transport and recording
  }
  co_await stop_midi_playback(state);

  // A ring that nothing drains, as a headless start has.
  auto ring = nusk_audio_engine::stream::make_control_ring();
  co_await state.swap_control_producer(std::move(ring.first));
  co_await state.swap_playback_state(std::make_shared<PlaybackState>());
  co_await state.swap_recording_state(std::make_shared<RecordingState>());
  co_await state.swap_writer_ring(std::nullopt);
  *co_await state.song_length_frames.lock() = 0;
  // stop_recording has already announced both when a take was running; this covers the other case
  // without announcing twice.
  if (!take_running) {
    state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
    state.broadcast(ServerMessage{ServerMessage::RecordingStateChanged{false}});
  }
}

}  // namespace nusk_ws_server
