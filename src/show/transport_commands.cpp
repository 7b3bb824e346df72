#include "show/transport_commands.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "audio_engine/control.hpp"
#include "core/json/number.hpp"
#include "core/log.hpp"
#include "show/tempo.hpp"
#include "show/transport_ops.hpp"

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

// The reason a command the engine did not take is refused with.
nusk_core::Status refused(Delivery delivered, std::string_view no_engine) {
  if (delivered == Delivery::Sent) return {};
  return nusk_core::Error(std::string(delivered == Delivery::NoEngine ? no_engine : kControlRingFull));
}

}  // namespace

kit::Task<bool> recording_active(ServerState& state) {
  auto e = co_await state.engine.lock();
  co_return e->recording->active.load(std::memory_order_relaxed);
}

kit::Task<bool> refuse_panic_change(ServerState& state, uint64_t generation, bool set, bool before) {
  // Under the engine's lock: an installation after this look reads the flag as it is put back.
  auto e = co_await state.engine.lock();
  if (e->generation != generation) co_return false;
  state.panic_active.compare_exchange_strong(set, before, std::memory_order_relaxed);
  co_return true;
}

kit::Task<nusk_core::Status> transport_play(ServerState& state, TransportLog log) {
  const bool logged = log == TransportLog::Log;
  if (logged) logf(LogLevel::Info, kHandlersLogTarget, "Transport: PLAY");
  // Without an engine nothing could play: no MIDI thread, nothing announced.
  if (!co_await state.engine_running()) co_return nusk_core::Error(std::string(kNoAudioEngine));
  const uint64_t pos = co_await state.expected_position();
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
  ControlMessage play{CM::Play{count_in, id}};
  uint64_t generation = 0;
  SendOptions options;
  options.generation = &generation;
  if (auto st = refused(co_await state.send_control(play, options), kNoAudioEngine); !st.ok()) co_return st;
  const uint64_t midi_generation = co_await launch_midi_playback(state, midi);
  // Announced under the engine's lock, and only while the engine that took the Play is still the
  // state's: one taken away meanwhile (a rebuild) never plays it, and whoever took it away has
  // announced the stop, which this must not overtake.
  {
    auto e = co_await state.engine.lock();
    if (e->generation == generation) {
      ++e->plays_announced;
      state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{true}});
      co_return nusk_core::Status{};
    }
  }
  if (midi_generation != 0) co_await stop_midi_playback(state, midi_generation);
  co_return nusk_core::Error(std::string(kNoAudioEngine));
}

kit::Task<nusk_core::Status> transport_stop(ServerState& state, TransportLog log) {
  if (log == TransportLog::Log) logf(LogLevel::Info, kHandlersLogTarget, "Transport: STOP");
  const bool recording = co_await recording_active(state);
  if (recording) {
    if (auto st = co_await stop_recording(state); !st.ok()) co_return st;
  } else {
    // Without an engine the transport is stopped already: that is still announced.
    ControlMessage stop{CM::Stop{}};
    if (co_await state.send_control(stop) == Delivery::RingFull)
      co_return nusk_core::Error(std::string(kControlRingFull));
    state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
  }
  co_await stop_midi_playback(state);
  co_await state.auto_save_active_song();
  co_return nusk_core::Status{};
}

kit::Task<nusk_core::Status> transport_record(ServerState& state, TransportLog log) {
  const bool logged = log == TransportLog::Log;
  if (logged) logf(LogLevel::Info, kHandlersLogTarget, "Transport: RECORD");
  const uint64_t pos = co_await state.expected_position();
  const auto pre = co_await preroll_before(state, pos);
  if (pre && logged)
    logf(LogLevel::Info, kHandlersLogTarget, "Pre-roll (record): {} samples, starting at {} → target {}", pre->frames,
         pre->count_in.start, pos);
  // The recording start carries the count-in inside the engine's Record message; a recording that
  // cannot start sends no Record message, so its count-in is never applied.
  auto take = co_await prepare_recording(state);
  if (!take.ok()) co_return take.take_error();
  if (take->already_running) co_return nusk_core::Status{};
  // As for play: MIDI outputs ready first, the start's events right after the Record message.
  const CountIn count_in = pre ? pre->count_in : CountIn{};
  const uint64_t id = next_start_id();
  std::optional<PreparedMidiPlayback> midi;
  co_await prepare_midi_playback(state, MidiStart{count_in.enabled ? count_in.start : 0, id}, midi);
  if (auto st = co_await begin_recording(state, *take, count_in, id); !st.ok()) co_return st;
  const uint64_t midi_generation = co_await launch_midi_playback(state, midi);
  // As for play: an engine taken away since the take was registered has ended the take (whoever
  // took it stops the MIDI playback it found); a playback launched after that stops here.
  if (midi_generation != 0) {
    bool current = false;
    {
      auto e = co_await state.engine.lock();
      current = e->generation == take->generation;
    }
    if (!current) co_await stop_midi_playback(state, midi_generation);
  }
  co_return nusk_core::Status{};
}

kit::Task<nusk_core::Status> transport_seek(ServerState& state, double position_secs, TransportLog log) {
  double secs = position_secs > 0 ? position_secs : 0.0;  // NaN gives 0 too
  if (log == TransportLog::Log)
    logf(LogLevel::Info, kHandlersLogTarget, "Transport: SEEK to {}", nusk_core::display_f64(secs));
  const auto [rate, length] =
      co_await state.engine.get([](const RunningEngine& e) { return std::pair(e.sample_rate, e.song_length_frames); });
  const double want = secs * static_cast<double>(rate);
  // A song without a length (click and MIDI only) has no end to stop at.
  const double limit = length != 0 ? static_cast<double>(length) : 18446744073709551615.0;
  uint64_t frames = length != 0 ? length : std::numeric_limits<uint64_t>::max();
  if (want < limit) frames = static_cast<uint64_t>(want);
  ControlMessage seek{CM::Seek{frames}};
  const Delivery delivered = co_await state.send_control(seek);
  if (delivered == Delivery::RingFull) co_return nusk_core::Error(std::string(kControlRingFull));
  if (delivered == Delivery::NoEngine || rate == 0) co_return nusk_core::Status{};

  // The position announced is where the engine went: the end, for a time past it.
  if (length != 0 && !(want < limit)) secs = static_cast<double>(length) / static_cast<double>(rate);
  auto tp = co_await transport_position(state, secs, length, rate);
  state.broadcast(ServerMessage{std::move(tp)});
  co_return nusk_core::Status{};
}

}  // namespace nusk_ws_server
