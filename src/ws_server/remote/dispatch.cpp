/*
 * Decides whether a client may send a message and carries it out. handle_client_message checks
 * access first, then picks one branch by the message's type. Mix edits go through mix_change,
 * which stores the value in the shared mixer state, pushes it to the engine and broadcasts it.
 * Transport requests are handed on to the transport functions, and queries are answered to the
 * asking client alone. Locks are let go before anything is sent to a client.
 */
#include "ws_server/remote/dispatch.hpp"

#include <cmath>
#include <type_traits>

#include "audio_engine/control.hpp"
#include "core/log.hpp"
#include "core/tempo.hpp"
#include "ws_server/transport_commands.hpp"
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
  // The channel is a position in the vector, while bus_id is compared with the id stored in each
  // send. The pointer is good only while the caller holds the mixer lock.
  if (channel >= m.channels.size()) return nullptr;
  for (auto& s : m.channels[channel].sends)
    if (s.bus_id == bus_id) return &s;
  return nullptr;
}

nusk_core::audio_types::ChannelState* find_channel(MixerState& m, uint64_t channel) {
  return channel < m.channels.size() ? &m.channels[channel] : nullptr;
}

// Here the bus id is itself the position in m.buses: with 3 buses, ids 0 to 2 are found and 3
// gives null, which the callers' writes skip.
nusk_core::audio_types::Bus* find_bus(MixerState& m, uint64_t bus) {
  return bus < m.buses.size() ? &m.buses[bus] : nullptr;
}

// Pushes the control message, writes the state through `write` and announces `change`.
// (`change` is the message's plain member struct: no temporary with a destructor may live across
// the suspension, which g++ 12 may destroy twice.)
template <class Write, class Change>
kit::Task<void> mix_change(ServerState& state, CM control, Write write, Change change) {
  // Enforces the rule above at compile time: a change struct that owned a string or a vector would
  // not build.
  static_assert(std::is_trivially_destructible_v<Change>);
  // Stored before it is sent: an engine rebuilt meanwhile is handed the stored mix.
  {
    auto m = co_await state.mixer_state.write();
    write(*m);
  }
  (void)co_await state.send_control(control);
  state.broadcast(ServerMessage{change});
}

// Raises the flag before anything that can suspend, so a client whose initial snapshot is taken
// meanwhile can already see the panic. Then the engine is told, MIDI playback is stopped, and a
// running recording is ended through stop_recording; the transport is announced as stopped from
// here only when none runs. The song is saved last.
kit::Task<void> panic(ServerState& state) {
  logf(LogLevel::Warn, kHandlersLogTarget, "PANIC activated");
  state.panic_active.store(true, std::memory_order_relaxed);
  (void)co_await state.send_control(CM::Panic{});
  co_await stop_midi_playback(state);
  const bool recording = co_await recording_active(state);
  if (recording)
    co_await stop_recording(state);
  else
    state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
  state.broadcast(ServerMessage{ServerMessage::PanicStateChanged{true}});
  co_await state.auto_save_active_song();
}

// Answers a waiting connection; a request from another computer is dropped without a reply. The
// entry is moved out and erased under the write lock before the reply is sent, so a second approve
// or reject for the same id finds nothing and returns.
kit::Task<void> answer_access(ServerState& state, const std::string& id, bool approve, bool is_localhost) {
  if (!is_localhost) co_return;
  logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Engineer {} connection {}", approve ? "approved" : "rejected",
       nusk_core::clip_text(id));
  auto pending = co_await state.pending_connections.write();
  auto it = pending->find(id);
  if (it == pending->end()) co_return;
  auto entry = std::move(it->second);
  pending->erase(it);
  (void)std::move(entry.reply).send(approve);
}

std::string refusal(const ClientAccess& access, const ClientMessage& msg) {
  if (!access.admission.scope) return fmt::format("Access control is on: {} needs an access token", msg.type_name());
  return fmt::format("The access token's scope does not allow {}", msg.type_name());
}

bool is_query(const ClientMessage& msg) {
  return std::holds_alternative<Msg::GetState>(msg.v) || std::holds_alternative<Msg::GetConfig>(msg.v) ||
         std::holds_alternative<Msg::GetEffectPresets>(msg.v);
}

}  // namespace

// No scope and Engineer pass everything. For other scopes, queries and Panic pass, transport
// commands need Stage, and the send and bus controls need a non-Stage scope with the matching bus:
// with bus_id 2, SetBusVolume passes for bus 2 and is refused for bus 3. ClearPanic, the master
// controls and whatever else is not listed fall to false, so a new message type stays closed until
// it is added here.
bool scope_allows_message(const Admission& admission, const ClientMessage& msg) {
  if (!admission.scope || *admission.scope == auth::ClientScope::Engineer) return true;
  const bool stage = *admission.scope == auth::ClientScope::Stage;
  const auto own_bus = [&](uint64_t bus) { return admission.bus_id && *admission.bus_id == bus; };
  return std::visit(
      [&](const auto& m) -> bool {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Msg::GetState> || std::is_same_v<T, Msg::GetConfig> ||
                      std::is_same_v<T, Msg::GetEffectPresets> || std::is_same_v<T, Msg::Panic>)
          return true;
        else if constexpr (std::is_same_v<T, Msg::TransportPlay> || std::is_same_v<T, Msg::TransportStop> ||
                           std::is_same_v<T, Msg::TransportRecord> || std::is_same_v<T, Msg::TransportSeek>)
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

// A scope decides by itself, even for a client on this computer: with a Stage scope, localhost
// still cannot change a volume. Without a scope, localhost may do anything and others may only
// query.
bool access_allows_message(const ClientAccess& access, const ClientMessage& msg) {
  if (access.admission.scope) return scope_allows_message(access.admission, msg);
  return access.is_localhost || is_query(msg);
}

// msg is taken by value because the branches keep pointers into it across suspensions, and the
// coroutine's own copy lives until it ends. state, sender and access are references, so the caller
// must keep them alive until the task is done.
kit::Task<void> handle_client_message(ClientMessage msg, ServerState& state, WsSender& sender,
                                      const ClientAccess& access) {
  if (!access_allows_message(access, msg)) {
    // The setting is read only for messages the rules refuse, so permitted ones skip this lock.
    // With access control off, such a message is carried out all the same.
    bool enforced;
    {
      auto cfg = co_await state.config.read();
      enforced = cfg->access_control;
    }
    if (enforced) {
      {
        // The temporary message ends with this statement, before the suspension in the next one,
        // for the reason given at mix_change; the other sends below are split the same way.
        auto sending = send_msg(sender, ServerMessage{ServerMessage::Error{refusal(access, msg)}});
        co_await std::move(sending);
      }
      co_return;
    }
  }

  if (auto* m = std::get_if<Msg::SetChannelVolume>(&msg.v)) {
    // The limited value is what gets stored, sent and announced: a request for 5.0 ends up as 4.0
    // in all three places.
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
    // Unlike a send, whose volume may go up to 4, the channel's own volume stops at 1.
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
    co_await transport_play(state, TransportLog::Log);
  } else if (std::holds_alternative<Msg::TransportStop>(msg.v)) {
    co_await transport_stop(state, TransportLog::Log);
  } else if (std::holds_alternative<Msg::TransportRecord>(msg.v)) {
    // A recording that cannot start is refused to the client that asked.
    if (auto started = co_await transport_record(state, TransportLog::Log); !started.ok()) {
      auto sending = send_msg(sender, ServerMessage{ServerMessage::Error{started.error().message}});
      co_await std::move(sending);
    }
  } else if (auto* m = std::get_if<Msg::TransportSeek>(&msg.v)) {
    co_await transport_seek(state, m->position_secs, TransportLog::Log);
  } else if (auto* m = std::get_if<Msg::SetChannelEffects>(&msg.v)) {
    // The effects may turn into several control messages computed for the sample rate, so this
    // does not go through mix_change, but it keeps the same order: stored, sent, announced.
    logf(LogLevel::Debug, kHandlersLogTarget, "SetChannelEffects ch={}", m->channel_id);
    {
      auto s = co_await state.mixer_state.write();
      if (auto* c = find_channel(*s, m->channel_id)) c->effects = m->effects;
    }
    uint32_t rate;
    {
      auto r = co_await state.sample_rate.lock();
      rate = *r;
    }
    for (const auto& c : nusk_audio_engine::stream::effect_messages(m->channel_id, m->effects, static_cast<float>(rate)))
      (void)co_await state.send_control(c);
    state.broadcast(ServerMessage{ServerMessage::ChannelEffectsChanged{m->channel_id, m->effects}});
  } else if (std::holds_alternative<Msg::Panic>(msg.v)) {
    co_await panic(state);
  } else if (std::holds_alternative<Msg::ClearPanic>(msg.v)) {
    logf(LogLevel::Info, kHandlersLogTarget, "PANIC cleared");
    state.panic_active.store(false, std::memory_order_relaxed);
    (void)co_await state.send_control(CM::ClearPanic{});
    state.broadcast(ServerMessage{ServerMessage::PanicStateChanged{false}});
  } else if (std::holds_alternative<Msg::GetState>(msg.v)) {
    std::string text;
    {
      // The text is made straight from the shared vectors, without copying the mix, so the read
      // lock must last until it is finished. Sending waits until the lock is gone, so a slow
      // client cannot hold up changes to the mix.
      auto s = co_await state.mixer_state.read();
      text = protocol::mixer_state_message_text(s->channels, s->buses);
    }
    co_await send_text(sender, std::move(text));
  } else if (std::holds_alternative<Msg::GetConfig>(msg.v)) {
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
    // The localhost check sits in answer_access: an Engineer scope from another computer passes
    // the access rules above, yet its answer has no effect.
    co_await answer_access(state, m->connection_id, true, access.is_localhost);
  } else if (auto* m = std::get_if<Msg::RejectAccess>(&msg.v)) {
    co_await answer_access(state, m->connection_id, false, access.is_localhost);
  }
}

}  // namespace nusk_ws_server
