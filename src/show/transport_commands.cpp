#include "show/transport_commands.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include "audio_engine/control.hpp"
#include "core/json/number.hpp"
#include "core/log.hpp"
#include "show/tempo.hpp"
#include "show/transport_ops.hpp"

namespace nusk_ws_server {

using nusk_audio_engine::playback::next_start_id;
using nusk_audio_engine::playback::StartId;
using nusk_audio_engine::stream::CountIn;
using nusk_core::LogLevel;
using nusk_core::logf;
using protocol::ServerMessage;
using CM = ControlMessage;

namespace {

// Where a Play or Record starts: the position the engine will have when it takes the start, the
// last message that moves the position as of that look, and the count-in before that position (none
// at 0, or when the song has no tempo: the engine then starts from 0).
struct StartPlan {
  PositionSeen seen;
  uint64_t target = 0;
  uint64_t preroll = 0;  // the count-in's length; 0 for none
  CountIn count_in;
  // Where the engine starts, and MIDI playback with it.
  uint64_t start() const { return count_in.enabled ? count_in.start : 0; }
};

kit::Task<StartPlan> plan_start(ServerState& state, std::string_view what, bool logged) {
  StartPlan plan;
  plan.target = co_await state.expected_position(&plan.seen);
  if (plan.target != 0) plan.preroll = co_await state.compute_preroll();
  if (plan.preroll == 0) co_return plan;
  plan.count_in = CountIn{true, plan.preroll >= plan.target ? 0 : plan.target - plan.preroll, plan.target};
  if (logged)
    logf(LogLevel::Info, kHandlersLogTarget, "{}: {} samples, starting at {} → target {}", what, plan.preroll,
         plan.count_in.start, plan.target);
  co_return plan;
}

// The test's hook, awaited before a start is sent.
std::function<kit::Task<void>(StartStep)>& start_hook() {
  static std::function<kit::Task<void>(StartStep)> hook;
  return hook;
}

kit::Task<void> await_start_hook(StartStep step) {
  if (start_hook()) co_await start_hook()(step);
}

// The reason a command the engine did not take is refused with.
nusk_core::Status refused(Delivery delivered, std::string_view no_engine) {
  if (delivered == Delivery::Sent) return {};
  return nusk_core::Error(std::string(delivered == Delivery::NoEngine ? no_engine : kControlRingFull));
}

}  // namespace

void set_start_hook_for_tests(std::function<kit::Task<void>(StartStep)> hook) { start_hook() = std::move(hook); }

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
  StartPlan plan = co_await plan_start(state, "Pre-roll", logged);
  // The count-in travels inside the Play message, so the engine starts it as it applies it;
  // without one the engine plays from the beginning. MIDI outputs are ready before the engine
  // starts, and the events at the start leave right after it is told to.
  const StartId id = next_start_id();
  std::optional<PreparedMidiPlayback> midi;
  co_await prepare_midi_playback(state, MidiStart{plan.start(), id}, midi);
  co_await await_start_hook(StartStep::Play);
  // A device known gone (libjack closed our clients as the MIDI outputs opened, say) plays nothing.
  if (auto lost = co_await state.device_loss()) co_return nusk_core::Error(std::move(*lost));
  // Sent only from the position the count-in was computed from: a Seek, Stop or start that went
  // in meanwhile (another screen's) is seen, and the count-in and MIDI start are made again.
  uint64_t generation = 0;
  for (;;) {
    ControlMessage play{CM::Play{plan.count_in, id}};
    SendOptions options;
    options.generation = &generation;
    options.position_seen = plan.seen;
    const Delivery delivered = co_await state.send_control(play, options);
    if (delivered != Delivery::Moved) {
      if (auto st = refused(delivered, kNoAudioEngine); !st.ok()) co_return st;
      break;
    }
    plan = co_await plan_start(state, "Pre-roll", logged);
    if (midi) midi->move_start(plan.start());
  }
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
  StartPlan plan = co_await plan_start(state, "Pre-roll (record)", logged);
  // The recording start carries the count-in inside the engine's Record message; a recording that
  // cannot start sends no Record message, so its count-in is never applied.
  auto take = co_await prepare_recording(state);
  if (!take.ok()) co_return take.take_error();
  if (take->already_running) co_return nusk_core::Status{};
  // As for play: MIDI outputs ready first, the start's events right after the Record message, and
  // the count-in made again for a position moved while the take was being prepared.
  const StartId id = next_start_id();
  std::optional<PreparedMidiPlayback> midi;
  co_await prepare_midi_playback(state, MidiStart{plan.start(), id}, midi);
  co_await await_start_hook(StartStep::Record);
  for (;;) {
    auto begun = co_await begin_recording_from(state, *take, plan.count_in, id, plan.seen);
    if (!begun.ok()) co_return begun.take_error();
    if (*begun == RecordBegin::Started) break;
    plan = co_await plan_start(state, "Pre-roll (record)", logged);
    if (midi) midi->move_start(plan.start());
  }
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
