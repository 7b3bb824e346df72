#include "ws_server/transport_commands.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "audio_engine/control.hpp"
#include "core/json/number.hpp"
#include "core/log.hpp"
#include "ws_server/tempo.hpp"
#include "ws_server/transport_ops.hpp"

namespace nusk_ws_server {

using nusk_audio_engine::stream::CountIn;
using nusk_core::LogLevel;
using nusk_core::logf;
using protocol::ServerMessage;
using CM = ControlMessage;

namespace {

// The count-in before `pos`: where the transport starts and where the pre-roll ends; none when
// there is no position yet or the song has no tempo.
struct PreRoll {
  uint64_t frames;  // the count-in length
  CountIn count_in;
};
kit::Task<std::optional<PreRoll>> preroll_before(ServerState& state, uint64_t pos) {
  if (pos == 0) co_return std::nullopt;
  const uint64_t n = co_await state.compute_preroll();
  if (n == 0) co_return std::nullopt;
  co_return PreRoll{n, CountIn{true, n >= pos ? 0 : pos - n, pos}};
}

kit::Task<uint64_t> playback_position(ServerState& state) {
  auto pb = co_await state.playback_state.lock();
  co_return (*pb)->position.load(std::memory_order_relaxed);
}

}  // namespace

kit::Task<bool> recording_active(ServerState& state) {
  auto rs = co_await state.recording_state.lock();
  co_return (*rs)->active.load(std::memory_order_relaxed);
}

kit::Task<void> transport_play(ServerState& state, TransportLog log) {
  const bool logged = log == TransportLog::Log;
  if (logged) logf(LogLevel::Info, kHandlersLogTarget, "Transport: PLAY");
  const uint64_t pos = co_await playback_position(state);
  const auto pre = co_await preroll_before(state, pos);
  if (pre && logged)
    logf(LogLevel::Info, kHandlersLogTarget, "Pre-roll: {} samples, starting at {} → target {}", pre->frames,
         pre->count_in.start, pos);
  // The count-in travels inside the Play message, so the engine starts it as it applies it;
  // without one the engine plays from the beginning. MIDI outputs are ready before the engine
  // starts, and the events at the start leave right after it is told to.
  const CountIn count_in = pre ? pre->count_in : CountIn{};
  const uint64_t id = next_start_id();
  std::optional<PreparedMidiPlayback> midi;
  co_await prepare_midi_playback(state, MidiStart{count_in.enabled ? count_in.start : 0, id}, midi);
  (void)co_await state.send_control(CM::Play{count_in, id});
  co_await launch_midi_playback(state, midi);
  state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{true}});
}

kit::Task<void> transport_stop(ServerState& state, TransportLog log) {
  if (log == TransportLog::Log) logf(LogLevel::Info, kHandlersLogTarget, "Transport: STOP");
  const bool recording = co_await recording_active(state);
  if (recording) {
    co_await stop_recording(state);
  } else {
    (void)co_await state.send_control(CM::Stop{});
    state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
  }
  co_await stop_midi_playback(state);
  co_await state.auto_save_active_song();
}

kit::Task<nusk_core::Status> transport_record(ServerState& state, TransportLog log) {
  const bool logged = log == TransportLog::Log;
  if (logged) logf(LogLevel::Info, kHandlersLogTarget, "Transport: RECORD");
  const uint64_t pos = co_await playback_position(state);
  std::string name = co_await state.active_song_name();
  const auto pre = co_await preroll_before(state, pos);
  if (pre && logged)
    logf(LogLevel::Info, kHandlersLogTarget, "Pre-roll (record): {} samples, starting at {} → target {}", pre->frames,
         pre->count_in.start, pos);
  // The recording start carries the count-in inside the engine's Record message; a recording that
  // cannot start sends no Record message, so its count-in is never applied.
  auto take = co_await prepare_recording(state, std::move(name));
  if (!take.ok()) co_return take.take_error();
  if (take->already_running) co_return nusk_core::Status{};
  // As for play: MIDI outputs ready first, the start's events right after the Record message.
  const CountIn count_in = pre ? pre->count_in : CountIn{};
  const uint64_t id = next_start_id();
  std::optional<PreparedMidiPlayback> midi;
  co_await prepare_midi_playback(state, MidiStart{count_in.enabled ? count_in.start : 0, id}, midi);
  co_await begin_recording(state, *take, count_in, id);
  co_await launch_midi_playback(state, midi);
  co_return nusk_core::Status{};
}

kit::Task<void> transport_seek(ServerState& state, double position_secs, TransportLog log) {
  const double secs = position_secs > 0 ? position_secs : 0.0;  // NaN gives 0 too
  if (log == TransportLog::Log)
    logf(LogLevel::Info, kHandlersLogTarget, "Transport: SEEK to {}", nusk_core::display_f64(secs));
  uint32_t rate;
  {
    auto r = co_await state.sample_rate.lock();
    rate = *r;
  }
  uint64_t length;
  {
    auto l = co_await state.song_length_frames.lock();
    length = *l;
  }
  const double want = secs * static_cast<double>(rate);
  // A song without a length (click and MIDI only) has no end to stop at.
  const double limit = length != 0 ? static_cast<double>(length) : 18446744073709551615.0;
  uint64_t frames = length != 0 ? length : std::numeric_limits<uint64_t>::max();
  if (want < limit) frames = static_cast<uint64_t>(want);
  (void)co_await state.send_control(CM::Seek{frames});
  if (rate == 0) co_return;

  auto tp = co_await transport_position(state, secs, length, rate);
  state.broadcast(ServerMessage{std::move(tp)});
}

}  // namespace nusk_ws_server
