/*
 * Carries out one client message against the running server. handle_client_message first checks
 * the connection's scope, then picks the branch for the message's type. Mixer changes go to the
 * engine, then into the shared mixer state, then to the clients as a broadcast, while queries are
 * answered to the asking client alone. Transport commands also drive MIDI playback and recording,
 * and stop and panic end with an auto-save. Shared values are mostly copied out in small blocks,
 * so that their locks are released before the next slow step.
 */
#include "ws_server/dispatch.hpp"

#include <cmath>
#include <type_traits>

#include "audio_engine/control.hpp"
#include "core/log.hpp"
#include "core/tempo.hpp"
#include "ws_server/transport_hooks.hpp"

namespace nusk_ws_server {

using nusk_audio_engine::stream::CountIn;
using nusk_core::LogLevel;
using nusk_core::logf;
using protocol::ClientMessage;
using protocol::ServerMessage;
using CM = ControlMessage;
using Msg = ClientMessage;

namespace {

float clamp(float v, float lo, float hi) { return nusk_audio_engine::stream::clamp_level(v, lo, hi); }

// The send of `channel` to bus `bus_id`, or nothing.
nusk_core::audio_types::BusSend* find_send(MixerState& m, uint64_t channel, uint64_t bus_id) {
  // The channel is an index into the list, but a send is matched by its stored bus id, since its
  // place in the list need not equal that id.
  if (channel >= m.channels.size()) return nullptr;
  for (auto& s : m.channels[channel].sends)
    if (s.bus_id == bus_id) return &s;
  return nullptr;
}

// The pointer leads into the guarded state, so it may be used only while the caller holds the
// mixer lock. An index past the end gives null, which the callers test before writing.
nusk_core::audio_types::ChannelState* find_channel(MixerState& m, uint64_t channel) {
  return channel < m.channels.size() ? &m.channels[channel] : nullptr;
}

nusk_core::audio_types::Bus* find_bus(MixerState& m, uint64_t bus) {
  return bus < m.buses.size() ? &m.buses[bus] : nullptr;
}

// Pushes the control message, writes the state through `write` and announces `change`.
// (`change` is the message's plain member struct: no temporary with a destructor may live across
// the suspension, which g++ 12 may destroy twice.)
template <class Write, class Change>
kit::Task<void> mix_change(ServerState& state, CM control, Write write, Change change) {
  static_assert(std::is_trivially_destructible_v<Change>);
  (void)co_await state.send_control(control);
  {
    // The result of the send is dropped, so the state is written and the change announced whatever
    // it was. The block ends the write lock before the broadcast.
    auto m = co_await state.mixer_state.write();
    write(*m);
  }
  state.broadcast(ServerMessage{change});
}

// The count-in before `pos`: where the transport starts and where the pre-roll ends; none when
// there is no position yet or the song has no tempo.
struct PreRoll {
  // The full length, even when the start is cut off at frame 0; it is used for the log line, while
  // the engine gets count_in.
  uint64_t frames;  // the count-in length
  CountIn count_in;
};
kit::Task<std::optional<PreRoll>> preroll_before(ServerState& state, uint64_t pos) {
  if (pos == 0) co_return std::nullopt;
  const uint64_t n = co_await state.compute_preroll();
  if (n == 0) co_return std::nullopt;
  // With n = 96000 and pos = 480000 the transport starts at 384000 and the count-in ends at
  // 480000. With pos = 48000 it starts at 0; the comparison keeps the unsigned subtraction from
  // wrapping.
  co_return PreRoll{n, CountIn{true, n >= pos ? 0 : pos - n, pos}};
}

kit::Task<uint64_t> playback_position(ServerState& state) {
  auto pb = co_await state.playback_state.lock();
  // A snapshot: the engine may move on right after the read. Relaxed order is enough because just
  // the number is used.
  co_return (*pb)->position.load(std::memory_order_relaxed);
}

kit::Task<bool> recording_active(ServerState& state) {
  auto rs = co_await state.recording_state.lock();
  co_return (*rs)->active.load(std::memory_order_relaxed);
}

kit::Task<void> transport_seek(ServerState& state, double position_secs) {
  const double secs = position_secs > 0 ? position_secs : 0.0;  // NaN gives 0 too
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
  uint64_t frames = length;
  // The comparison is made in double before the cast, so a huge or infinite request stays at the
  // song's length. At 48000 with 240000 frames, 2.5 s gives frame 120000 and 10 s gives 240000.
  if (want < static_cast<double>(length)) frames = static_cast<uint64_t>(want);
  (void)co_await state.send_control(CM::Seek{frames});
  // The engine has its seek by now, but without a rate or a song there is no duration to report,
  // and a rate of 0 would be divided by below.
  if (rate == 0 || length == 0) co_return;

  nusk_core::tempo::BarBeatInfo bb;
  {
    // compute_bar_beat gets the tempo source and the map in place, not as copies, so both read
    // locks are held together until it returns. Only its result leaves the block.
    auto cfg = co_await state.config.read();
    auto map = co_await state.tempo_map.read();
    bb = nusk_core::tempo::compute_bar_beat(cfg->tempo_source, map->has_value() ? &**map : nullptr, secs);
  }
  ServerMessage::TransportPosition tp;
  tp.position_secs = secs;
  tp.duration_secs = static_cast<double>(length) / static_cast<double>(rate);
  tp.bar = bb.bar;
  tp.beat = bb.beat;
  tp.time_sig_num = bb.time_sig_num;
  tp.time_sig_den = bb.time_sig_den;
  tp.bpm = bb.bpm;
  state.broadcast(ServerMessage{tp});
}

kit::Task<void> panic(ServerState& state) {
  logf(LogLevel::Warn, kHandlersLogTarget, "PANIC activated");
  // The flag goes up before the first suspension, so other tasks that run while this one waits
  // already see it.
  state.panic_active.store(true, std::memory_order_relaxed);
  (void)co_await state.send_control(CM::Panic{});
  co_await stop_midi_playback(state);
  // The engine and MIDI playback are told to stop before the recording is dealt with. The
  // transport broadcast is made here only when no recording was active.
  const bool recording = co_await recording_active(state);
  if (recording)
    co_await stop_recording(state);
  else
    state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
  state.broadcast(ServerMessage{ServerMessage::PanicStateChanged{true}});
  // Comes last because saving reads and writes files; the engine and the clients have been told by
  // then.
  co_await state.auto_save_active_song();
}

kit::Task<void> answer_access(ServerState& state, const std::string& id, bool approve, bool is_localhost) {
  // Requests from other machines are dropped without an answer, whatever scope the connection has.
  if (!is_localhost) co_return;
  logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Engineer {} connection {}", approve ? "approved" : "rejected",
       log_escape(id));
  auto pending = co_await state.pending_connections.write();
  auto it = pending->find(id);
  if (it == pending->end()) co_return;
  // The entry is taken out of the map before the reply is sent, all under the write lock, so a
  // request is answered at most once. A second approve or reject for the same id finds nothing and
  // returns.
  auto entry = std::move(it->second);
  pending->erase(it);
  (void)std::move(entry.reply).send(approve);
}

std::string scope_refusal(const ClientMessage& msg) {
  return fmt::format("The access token's scope does not allow {}", msg.type_name());
}

}  // namespace

bool scope_allows_message(const Admission& admission, const ClientMessage& msg) {
  // A connection without a scope is not limited here, just like an engineer.
  if (!admission.scope || *admission.scope == auth::ClientScope::Engineer) return true;
  const bool stage = *admission.scope == auth::ClientScope::Stage;
  // A token without a bus matches no bus. One with bus 2 may set the volume of bus 2 but not of
  // bus 3.
  const auto own_bus = [&](uint64_t bus) { return admission.bus_id && *admission.bus_id == bus; };
  return std::visit(
      [&](const auto& m) -> bool {
        using T = std::decay_t<decltype(m)>;
        // The branches are chosen at compile time, so m.bus_id is compiled only for the types
        // listed with it. A message type in none of the lists is refused, so a new one stays
        // closed to limited scopes until it is added. Raising a panic is open to every scope,
        // clearing it is not.
        if constexpr (std::is_same_v<T, Msg::GetState> || std::is_same_v<T, Msg::GetConfig> ||
                      std::is_same_v<T, Msg::GetEffectPresets> || std::is_same_v<T, Msg::Panic>)
          return true;
        else if constexpr (std::is_same_v<T, Msg::TransportPlay> || std::is_same_v<T, Msg::TransportStop> ||
                           std::is_same_v<T, Msg::TransportRecord> || std::is_same_v<T, Msg::TransportSeek> ||
                           std::is_same_v<T, Msg::ClearPanic>)
          return stage;
        else if constexpr (std::is_same_v<T, Msg::SetChannelVolume> || std::is_same_v<T, Msg::SetChannelPan> ||
                           std::is_same_v<T, Msg::SetChannelSendMute> ||
                           std::is_same_v<T, Msg::SetChannelSendHidden> || std::is_same_v<T, Msg::SetBusMute> ||
                           std::is_same_v<T, Msg::SetBusVolume>)
          return !stage && own_bus(m.bus_id);
        else
          return false;
      },
      msg.v);
}

kit::Task<void> transport_play(ServerState& state) {
  logf(LogLevel::Info, kHandlersLogTarget, "Transport: PLAY");
  // Read before anything is sent, because the count-in is laid out to end at the position where
  // the transport stands now.
  const uint64_t pos = co_await playback_position(state);
  const auto pre = co_await preroll_before(state, pos);
  if (pre)
    logf(LogLevel::Info, kHandlersLogTarget, "Pre-roll: {} samples, starting at {} → target {}", pre->frames,
         pre->count_in.start, pos);
  // The count-in travels inside the Play message, so the engine starts it as it applies it;
  // without one the engine plays from the beginning.
  (void)co_await state.send_control(CM::Play{pre ? pre->count_in : CountIn{}});
  // MIDI starts only after the engine's Play has been sent, and clients hear of it after both.
  co_await start_midi_playback(state);
  state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{true}});
}

kit::Task<void> transport_stop(ServerState& state) {
  logf(LogLevel::Info, kHandlersLogTarget, "Transport: STOP");
  // Asked before anything is stopped, since the answer decides the path: an active recording is
  // ended through stop_recording, and no plain Stop is sent from here.
  const bool recording = co_await recording_active(state);
  if (recording) {
    co_await stop_recording(state);
  } else {
    (void)co_await state.send_control(CM::Stop{});
    state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
  }
  co_await stop_midi_playback(state);
  // Both paths meet here with the transport and MIDI already told to stop, as auto-save is meant
  // for a server that is not playing.
  co_await state.auto_save_active_song();
}

kit::Task<void> transport_record(ServerState& state) {
  logf(LogLevel::Info, kHandlersLogTarget, "Transport: RECORD");
  const uint64_t pos = co_await playback_position(state);
  // The song's name is fetched now and handed over to start_recording, which owns it from then on.
  std::string name = co_await state.active_song_name();
  const auto pre = co_await preroll_before(state, pos);
  if (pre)
    logf(LogLevel::Info, kHandlersLogTarget, "Pre-roll (record): {} samples, starting at {} → target {}",
         pre->frames, pre->count_in.start, pos);
  // The recording start carries the count-in inside the engine's Record message.
  co_await start_recording(state, std::move(name), pre ? pre->count_in : CountIn{});
  co_await start_midi_playback(state);
}

kit::Task<void> handle_client_message(ClientMessage msg, ServerState& state, WsSender& sender,
                                      const ClientAccess& access) {
  // The configuration is read only for a message the scope would refuse. With access control
  // switched off such a message is carried out all the same.
  if (access.admission.scope && !scope_allows_message(access.admission, msg)) {
    bool enforced;
    {
      auto cfg = co_await state.config.read();
      enforced = cfg->access_control;
    }
    if (enforced) {
      {
        // The task is made in a statement of its own, so the temporary ServerMessage, which holds
        // a string, is destroyed before the co_await suspends. The config and preset replies below
        // do the same.
        auto sending = send_msg(sender, ServerMessage{ServerMessage::Error{scope_refusal(msg)}});
        co_await std::move(sending);
      }
      co_return;
    }
  }

  if (auto* m = std::get_if<Msg::SetChannelVolume>(&msg.v)) {
    // Clamped once, and the same v goes to the engine, the state and the clients, so the three
    // agree: a request for 5.0 becomes 4.0 everywhere. The lambda refers to v and m in this frame,
    // which stays alive because mix_change is awaited right here.
    const float v = clamp(m->volume, 0.0f, 4.0f);
    co_await mix_change(state, CM::SendVolume{m->channel_id, m->bus_id, v},
                        [&](MixerState& s) { if (auto* x = find_send(s, m->channel_id, m->bus_id)) x->volume = v; },
                        ServerMessage::ChannelVolumeChanged{m->channel_id, m->bus_id, v});
  } else if (auto* m = std::get_if<Msg::SetChannelPan>(&msg.v)) {
    const float v = clamp(m->pan, -1.0f, 1.0f);
    co_await mix_change(state, CM::SendPan{m->channel_id, m->bus_id, v},
                        [&](MixerState& s) { if (auto* x = find_send(s, m->channel_id, m->bus_id)) x->pan = v; },
                        ServerMessage::ChannelPanChanged{m->channel_id, m->bus_id, v});
  } else if (auto* m = std::get_if<Msg::SetMasterVolume>(&msg.v)) {
    // A channel's own volume can only lower the level, as its top is 1.0, whereas sends and buses
    // go up to 4.0.
    const float v = clamp(m->volume, 0.0f, 1.0f);
    co_await mix_change(state, CM::ChannelVolume{m->channel_id, v},
                        [&](MixerState& s) { if (auto* c = find_channel(s, m->channel_id)) c->volume = v; },
                        ServerMessage::MasterVolumeChanged{m->channel_id, v});
  } else if (auto* m = std::get_if<Msg::SetMasterPan>(&msg.v)) {
    const float v = clamp(m->pan, -1.0f, 1.0f);
    co_await mix_change(state, CM::ChannelPan{m->channel_id, v},
                        [&](MixerState& s) { if (auto* c = find_channel(s, m->channel_id)) c->pan = v; },
                        ServerMessage::MasterPanChanged{m->channel_id, v});
  } else if (auto* m = std::get_if<Msg::SetMute>(&msg.v)) {
    co_await mix_change(state, CM::ChannelMute{m->channel_id, m->mute},
                        [&](MixerState& s) { if (auto* c = find_channel(s, m->channel_id)) c->mute = m->mute; },
                        ServerMessage::MuteChanged{m->channel_id, m->mute});
  } else if (auto* m = std::get_if<Msg::SetSolo>(&msg.v)) {
    co_await mix_change(state, CM::ChannelSolo{m->channel_id, m->solo},
                        [&](MixerState& s) { if (auto* c = find_channel(s, m->channel_id)) c->solo = m->solo; },
                        ServerMessage::SoloChanged{m->channel_id, m->solo});
  } else if (auto* m = std::get_if<Msg::SetChannelSendMute>(&msg.v)) {
    co_await mix_change(state, CM::SendMute{m->channel_id, m->bus_id, m->mute},
                        [&](MixerState& s) { if (auto* x = find_send(s, m->channel_id, m->bus_id)) x->mute = m->mute; },
                        ServerMessage::ChannelSendMuteChanged{m->channel_id, m->bus_id, m->mute});
  } else if (auto* m = std::get_if<Msg::SetChannelSendHidden>(&msg.v)) {
    co_await mix_change(state, CM::SendHidden{m->channel_id, m->bus_id, m->hidden},
                        [&](MixerState& s) { if (auto* x = find_send(s, m->channel_id, m->bus_id)) x->hidden = m->hidden; },
                        ServerMessage::ChannelSendHiddenChanged{m->channel_id, m->bus_id, m->hidden});
  } else if (auto* m = std::get_if<Msg::SetBusMute>(&msg.v)) {
    logf(LogLevel::Info, kHandlersLogTarget, "Bus {} mute = {}", m->bus_id, m->mute);
    co_await mix_change(state, CM::BusMute{m->bus_id, m->mute},
                        [&](MixerState& s) { if (auto* b = find_bus(s, m->bus_id)) b->mute = m->mute; },
                        ServerMessage::BusMuteChanged{m->bus_id, m->mute});
  } else if (auto* m = std::get_if<Msg::SetBusVolume>(&msg.v)) {
    const float v = clamp(m->volume, 0.0f, 4.0f);
    co_await mix_change(state, CM::BusVolume{m->bus_id, v},
                        [&](MixerState& s) { if (auto* b = find_bus(s, m->bus_id)) b->volume = v; },
                        ServerMessage::BusVolumeChanged{m->bus_id, v});
  } else if (std::holds_alternative<Msg::TransportPlay>(msg.v)) {
    co_await transport_play(state);
  } else if (std::holds_alternative<Msg::TransportStop>(msg.v)) {
    co_await transport_stop(state);
  } else if (std::holds_alternative<Msg::TransportRecord>(msg.v)) {
    co_await transport_record(state);
  } else if (auto* m = std::get_if<Msg::TransportSeek>(&msg.v)) {
    co_await transport_seek(state, m->position_secs);
  } else if (auto* m = std::get_if<Msg::SetChannelEffects>(&msg.v)) {
    logf(LogLevel::Debug, kHandlersLogTarget, "SetChannelEffects ch={}", m->channel_id);
    // The effect messages are computed for a sample rate, so it is copied out first and its lock
    // released before the sends.
    uint32_t rate;
    {
      auto r = co_await state.sample_rate.lock();
      rate = *r;
    }
    // One settings object becomes several control messages, sent one after another. The state is
    // written and the change broadcast once, after the last of them.
    for (const auto& c : nusk_audio_engine::stream::effect_messages(m->channel_id, m->effects, static_cast<float>(rate)))
      (void)co_await state.send_control(c);
    {
      auto s = co_await state.mixer_state.write();
      if (auto* c = find_channel(*s, m->channel_id)) c->effects = m->effects;
    }
    state.broadcast(ServerMessage{ServerMessage::ChannelEffectsChanged{m->channel_id, m->effects}});
  } else if (std::holds_alternative<Msg::Panic>(msg.v)) {
    co_await panic(state);
  } else if (std::holds_alternative<Msg::ClearPanic>(msg.v)) {
    logf(LogLevel::Info, kHandlersLogTarget, "PANIC cleared");
    // Undoes the flag, the engine's panic and the clients' display in the same order as panic()
    // set them. Playback is not started again here.
    state.panic_active.store(false, std::memory_order_relaxed);
    (void)co_await state.send_control(CM::ClearPanic{});
    state.broadcast(ServerMessage{ServerMessage::PanicStateChanged{false}});
  } else if (std::holds_alternative<Msg::GetState>(msg.v)) {
    // The text is built under the read lock but sent after it, so a slow client does not hold up
    // the mixer changes waiting to write.
    std::string text;
    {
      auto s = co_await state.mixer_state.read();
      text = protocol::mixer_state_message_text(s->channels, s->buses);
    }
    co_await send_text(sender, std::move(text));
  } else if (std::holds_alternative<Msg::GetConfig>(msg.v)) {
    // Copied for the same reason: the configuration lock is free again before the reply is sent.
    ServerConfig cfg;
    {
      auto c = co_await state.config.read();
      cfg = *c;
    }
    {
      auto sending = send_msg(sender, ServerMessage{ServerMessage::ConfigChanged{std::move(cfg)}});
      co_await std::move(sending);
    }
  } else if (std::holds_alternative<Msg::GetEffectPresets>(msg.v)) {
    {
      auto sending = send_msg(sender, ServerMessage{ServerMessage::EffectPresets{
                                  protocol::eq_presets(), protocol::compressor_presets(), protocol::reverb_presets()}});
      co_await std::move(sending);
    }
  } else if (auto* m = std::get_if<Msg::ApproveAccess>(&msg.v)) {
    // The connection's origin is passed on because answer_access makes that check itself, in
    // addition to the scope check above.
    co_await answer_access(state, m->connection_id, true, access.is_localhost);
  } else if (auto* m = std::get_if<Msg::RejectAccess>(&msg.v)) {
    co_await answer_access(state, m->connection_id, false, access.is_localhost);
  }
}

}  // namespace nusk_ws_server
