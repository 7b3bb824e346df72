#include "server/remote/dispatch.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "audio_engine/control.hpp"
#include "core/log.hpp"
#include "core/tempo.hpp"
#include "show/handed_out.hpp"
#include "show/transport_commands.hpp"
#include "show/transport_ops.hpp"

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
  if (channel >= m.channels.size()) return nullptr;
  for (auto& s : m.channels[channel].sends)
    if (s.bus_id == bus_id) return &s;
  return nullptr;
}

nusk_core::audio_types::ChannelState* find_channel(MixerState& m, uint64_t channel) {
  return channel < m.channels.size() ? &m.channels[channel] : nullptr;
}

nusk_core::audio_types::Bus* find_bus(MixerState& m, uint64_t bus) {
  return bus < m.buses.size() ? &m.buses[bus] : nullptr;
}

// Sends `text` as an Error to the asking connection alone.
kit::Task<void> tell_error(WsSender& sender, std::string_view text) {
  auto sending = send_msg(sender, ServerMessage{ServerMessage::Error{std::string(text)}});
  co_await std::move(sending);
}

// A mix change, through ServerState::change_mix: the engine takes it, then it is stored and
// announced as `change`, all under the mixer state's write lock (a rebuild meanwhile hands the new
// engine the stored mix, and the announcements of the mix reach the clients in the order the stored
// mix changed, so a whole mix announced meanwhile never overtakes or undoes this change on the
// screens); no lock is held while it waits for room in the engine's ring. Without an engine the
// value is stored and announced all the same (the next engine gets it). When the engine did not
// take it (its ring stayed full), nothing is stored or announced and the asker hears why. `field`
// finds the value in the mixer state (null: nothing to store).
template <class T, class Field, class Change>
kit::Task<void> mix_change(ServerState& state, WsSender& sender, CM control, Field field, T value, Change change) {
  static_assert(std::is_trivially_destructible_v<Change>);
  MixMessages messages = [control](float) { return std::vector<ControlMessage>{control}; };
  MixStore store = [&state, field, value, change](MixerState& m) {
    if (T* stored = field(m)) *stored = value;
    state.broadcast(ServerMessage{change});
  };
  auto changing = state.change_mix(std::move(messages), std::move(store));
  const Delivery delivered = co_await std::move(changing);
  if (delivered == Delivery::RingFull) co_await tell_error(sender, kControlRingFull);
}

kit::Task<void> set_effects(ServerState& state, WsSender& sender, uint64_t channel_id,
                            const nusk_core::audio_types::EffectsConfig& effects) {
  logf(LogLevel::Debug, kHandlersLogTarget, "SetChannelEffects ch={}", channel_id);
  // The four messages go in as one batch (the engine never applies half of a channel's effects),
  // made at the rate of the engine that takes them.
  MixMessages messages = [channel_id, effects](float rate) {
    const auto four = nusk_audio_engine::stream::effect_messages(channel_id, effects, rate);
    return std::vector<ControlMessage>(four.begin(), four.end());
  };
  MixStore store = [&state, channel_id, effects](MixerState& m) {
    if (auto* c = find_channel(m, channel_id)) c->effects = effects;
    state.broadcast(ServerMessage{ServerMessage::ChannelEffectsChanged{channel_id, effects}});
  };
  auto changing = state.change_mix(std::move(messages), std::move(store));
  const Delivery delivered = co_await std::move(changing);
  if (delivered == Delivery::RingFull) co_await tell_error(sender, kControlRingFull);
}

// A transport command that did not happen is told to the asker alone.
kit::Task<void> refuse_if_failed(WsSender& sender, const nusk_core::Status& done) {
  if (!done.ok()) co_await tell_error(sender, done.error().message);
}

// Panic and ClearPanic change the flag before they push, so an engine installed meanwhile is
// given the new state (install_engine reads the flag under the new engine's producer side). They
// may fill the ring's reserve, which mix changes leave free; only a ring full to the last slot
// refuses them (without an engine the flag stays, and the next engine gets it). A refused one
// puts the flag back only while the engine it was sent to is still the state's and the flag
// still holds what that command set (refuse_panic_change), so a refused Panic and a refused
// ClearPanic cannot swap it, and a new engine never runs opposite to the screens. Each announces
// the flag as it stands when it is done (announce_panic): a ClearPanic done while a Panic was
// still stopping MIDI is not followed by a stale "panic on".
kit::Task<void> panic(ServerState& state, WsSender& sender) {
  logf(LogLevel::Warn, kHandlersLogTarget, "PANIC activated");
  const bool before = state.panic_active.exchange(true, std::memory_order_relaxed);
  // The engine's silence is the point: it waits for room for its whole bound.
  ControlMessage msg{CM::Panic{}};
  uint64_t generation = 0;
  SendOptions options;
  options.generation = &generation;
  const Delivery delivered = co_await state.send_control(msg, options);
  // MIDI is silenced whatever the engine did.
  co_await stop_midi_playback(state);
  bool refused = false;
  if (delivered == Delivery::RingFull) refused = co_await refuse_panic_change(state, generation, true, before);
  if (refused) {
    logf(LogLevel::Error, kHandlersLogTarget, "PANIC did not reach the audio engine: its control queue stayed full");
    co_await tell_error(sender, kControlRingFull);
    co_return;
  }
  const bool recording = co_await recording_active(state);
  if (recording)
    (void)co_await stop_recording(state);
  else
    state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
  state.announce_panic();
  co_await state.auto_save_active_song();
}

kit::Task<void> clear_panic(ServerState& state, WsSender& sender) {
  logf(LogLevel::Info, kHandlersLogTarget, "PANIC cleared");
  const bool before = state.panic_active.exchange(false, std::memory_order_relaxed);
  ControlMessage msg{CM::ClearPanic{}};
  uint64_t generation = 0;
  SendOptions options;
  options.generation = &generation;
  bool refused = false;
  if (co_await state.send_control(msg, options) == Delivery::RingFull)
    refused = co_await refuse_panic_change(state, generation, false, before);
  if (refused) {
    co_await tell_error(sender, kControlRingFull);
    co_return;
  }
  state.announce_panic();
}

kit::Task<void> answer_access(Connections& connections, const std::string& id, bool approve, bool is_localhost) {
  if (!is_localhost) co_return;
  logf(LogLevel::Info, kHandlersLogTarget, "[AUTH] Engineer {} connection {}", approve ? "approved" : "rejected",
       nusk_core::clip_text(id));
  auto pending = co_await connections.pending_connections.write();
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

bool access_allows_message(const ClientAccess& access, const ClientMessage& msg) {
  if (access.admission.scope) return scope_allows_message(access.admission, msg);
  return access.is_localhost || is_query(msg);
}

// ---- One function per kind of request -------------------------------------------------------

namespace {

using nusk_core::audio_types::Bus;
using nusk_core::audio_types::BusSend;
using nusk_core::audio_types::ChannelState;

// The field of a send, a channel or a bus in the mixer state, or null.
template <class T>
auto send_field(uint64_t channel, uint64_t bus, T BusSend::*member) {
  return [=](MixerState& s) -> T* {
    auto* x = find_send(s, channel, bus);
    return x ? &(x->*member) : nullptr;
  };
}

template <class T>
auto channel_field(uint64_t channel, T ChannelState::*member) {
  return [=](MixerState& s) -> T* {
    auto* c = find_channel(s, channel);
    return c ? &(c->*member) : nullptr;
  };
}

template <class T>
auto bus_field(uint64_t bus, T Bus::*member) {
  return [=](MixerState& s) -> T* {
    auto* b = find_bus(s, bus);
    return b ? &(b->*member) : nullptr;
  };
}

kit::Task<void> set_channel_volume(ServerState& state, WsSender& sender, const Msg::SetChannelVolume& m) {
  const float v = clamp(m.volume, 0.0f, 4.0f);
  co_await mix_change(state, sender, CM::SendVolume{m.channel_id, m.bus_id, v},
                      send_field(m.channel_id, m.bus_id, &BusSend::volume), v,
                      ServerMessage::ChannelVolumeChanged{m.channel_id, m.bus_id, v});
}

kit::Task<void> set_channel_pan(ServerState& state, WsSender& sender, const Msg::SetChannelPan& m) {
  const float v = clamp(m.pan, -1.0f, 1.0f);
  co_await mix_change(state, sender, CM::SendPan{m.channel_id, m.bus_id, v},
                      send_field(m.channel_id, m.bus_id, &BusSend::pan), v,
                      ServerMessage::ChannelPanChanged{m.channel_id, m.bus_id, v});
}

kit::Task<void> set_master_volume(ServerState& state, WsSender& sender, const Msg::SetMasterVolume& m) {
  const float v = clamp(m.volume, 0.0f, 1.0f);
  co_await mix_change(state, sender, CM::ChannelVolume{m.channel_id, v},
                      channel_field(m.channel_id, &ChannelState::volume), v,
                      ServerMessage::MasterVolumeChanged{m.channel_id, v});
}

kit::Task<void> set_master_pan(ServerState& state, WsSender& sender, const Msg::SetMasterPan& m) {
  const float v = clamp(m.pan, -1.0f, 1.0f);
  co_await mix_change(state, sender, CM::ChannelPan{m.channel_id, v}, channel_field(m.channel_id, &ChannelState::pan),
                      v, ServerMessage::MasterPanChanged{m.channel_id, v});
}

kit::Task<void> set_mute(ServerState& state, WsSender& sender, const Msg::SetMute& m) {
  co_await mix_change(state, sender, CM::ChannelMute{m.channel_id, m.mute},
                      channel_field(m.channel_id, &ChannelState::mute), m.mute,
                      ServerMessage::MuteChanged{m.channel_id, m.mute});
}

kit::Task<void> set_solo(ServerState& state, WsSender& sender, const Msg::SetSolo& m) {
  co_await mix_change(state, sender, CM::ChannelSolo{m.channel_id, m.solo},
                      channel_field(m.channel_id, &ChannelState::solo), m.solo,
                      ServerMessage::SoloChanged{m.channel_id, m.solo});
}

kit::Task<void> set_send_mute(ServerState& state, WsSender& sender, const Msg::SetChannelSendMute& m) {
  co_await mix_change(state, sender, CM::SendMute{m.channel_id, m.bus_id, m.mute},
                      send_field(m.channel_id, m.bus_id, &BusSend::mute), m.mute,
                      ServerMessage::ChannelSendMuteChanged{m.channel_id, m.bus_id, m.mute});
}

kit::Task<void> set_send_hidden(ServerState& state, WsSender& sender, const Msg::SetChannelSendHidden& m) {
  co_await mix_change(state, sender, CM::SendHidden{m.channel_id, m.bus_id, m.hidden},
                      send_field(m.channel_id, m.bus_id, &BusSend::hidden), m.hidden,
                      ServerMessage::ChannelSendHiddenChanged{m.channel_id, m.bus_id, m.hidden});
}

kit::Task<void> set_bus_mute(ServerState& state, WsSender& sender, const Msg::SetBusMute& m) {
  logf(LogLevel::Info, kHandlersLogTarget, "Bus {} mute = {}", m.bus_id, m.mute);
  co_await mix_change(state, sender, CM::BusMute{m.bus_id, m.mute}, bus_field(m.bus_id, &Bus::mute), m.mute,
                      ServerMessage::BusMuteChanged{m.bus_id, m.mute});
}

kit::Task<void> set_bus_volume(ServerState& state, WsSender& sender, const Msg::SetBusVolume& m) {
  const float v = clamp(m.volume, 0.0f, 4.0f);
  co_await mix_change(state, sender, CM::BusVolume{m.bus_id, v}, bus_field(m.bus_id, &Bus::volume), v,
                      ServerMessage::BusVolumeChanged{m.bus_id, v});
}

kit::Task<void> play(ServerState& state, WsSender& sender) {
  const nusk_core::Status done = co_await transport_play(state, TransportLog::Log);
  co_await refuse_if_failed(sender, done);
}

kit::Task<void> stop(ServerState& state, WsSender& sender) {
  const nusk_core::Status done = co_await transport_stop(state, TransportLog::Log);
  co_await refuse_if_failed(sender, done);
}

// A recording that cannot start is refused to the client that asked.
kit::Task<void> record(ServerState& state, WsSender& sender) {
  const nusk_core::Status done = co_await transport_record(state, TransportLog::Log);
  co_await refuse_if_failed(sender, done);
}

kit::Task<void> seek(ServerState& state, WsSender& sender, const Msg::TransportSeek& m) {
  const nusk_core::Status done = co_await transport_seek(state, m.position_secs, TransportLog::Log);
  co_await refuse_if_failed(sender, done);
}

kit::Task<void> send_mixer_state(ServerState& state, WsSender& sender) {
  std::string text;
  {
    auto s = co_await state.mixer_state.read();
    text = protocol::mixer_state_message_text(s->channels, s->buses);
  }
  co_await send_text(sender, std::move(text));
}

kit::Task<void> send_config(ServerState& state, WsSender& sender) {
  TaggedConfig cfg = co_await running_settings_as_handed_out(state);
  auto sending = send_msg(sender, ServerMessage{ServerMessage::ConfigChanged{std::move(cfg)}});
  co_await std::move(sending);
}

kit::Task<void> send_effect_presets(WsSender& sender) {
  auto sending = send_msg(sender, ServerMessage{ServerMessage::EffectPresets{
                                      protocol::eq_presets(), protocol::compressor_presets(), protocol::reverb_presets()}});
  co_await std::move(sending);
}

}  // namespace

kit::Task<void> handle_client_message(ClientMessage msg, ServerState& state, Connections& connections,
                                      WsSender& sender, const ClientAccess& access) {
  if (!access_allows_message(access, msg)) {
    bool enforced = co_await state.config.get(&ServerConfig::access_control);
    if (enforced) {
      const std::string why = refusal(access, msg);
      co_await tell_error(sender, why);
      co_return;
    }
  }

  // One branch per kind of request, each a plain call. (Not a std::visit whose arms co_await: g++
  // 12 mishandles the temporaries of such arms.) A kind added to ClientMessage needs its branch
  // here before this count is raised.
  static_assert(std::variant_size_v<ClientMessage::Kind> == 22,
                "every kind of client request needs a branch in handle_client_message");
  if (auto* m = std::get_if<Msg::SetChannelVolume>(&msg.v)) {
    co_await set_channel_volume(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetChannelPan>(&msg.v)) {
    co_await set_channel_pan(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetMasterVolume>(&msg.v)) {
    co_await set_master_volume(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetMasterPan>(&msg.v)) {
    co_await set_master_pan(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetMute>(&msg.v)) {
    co_await set_mute(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetSolo>(&msg.v)) {
    co_await set_solo(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetChannelSendMute>(&msg.v)) {
    co_await set_send_mute(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetChannelSendHidden>(&msg.v)) {
    co_await set_send_hidden(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetBusMute>(&msg.v)) {
    co_await set_bus_mute(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetBusVolume>(&msg.v)) {
    co_await set_bus_volume(state, sender, *m);
  } else if (std::holds_alternative<Msg::TransportPlay>(msg.v)) {
    co_await play(state, sender);
  } else if (std::holds_alternative<Msg::TransportStop>(msg.v)) {
    co_await stop(state, sender);
  } else if (std::holds_alternative<Msg::TransportRecord>(msg.v)) {
    co_await record(state, sender);
  } else if (auto* m = std::get_if<Msg::TransportSeek>(&msg.v)) {
    co_await seek(state, sender, *m);
  } else if (auto* m = std::get_if<Msg::SetChannelEffects>(&msg.v)) {
    co_await set_effects(state, sender, m->channel_id, m->effects);
  } else if (std::holds_alternative<Msg::Panic>(msg.v)) {
    co_await panic(state, sender);
  } else if (std::holds_alternative<Msg::ClearPanic>(msg.v)) {
    co_await clear_panic(state, sender);
  } else if (std::holds_alternative<Msg::GetState>(msg.v)) {
    co_await send_mixer_state(state, sender);
  } else if (std::holds_alternative<Msg::GetConfig>(msg.v)) {
    co_await send_config(state, sender);
  } else if (std::holds_alternative<Msg::GetEffectPresets>(msg.v)) {
    co_await send_effect_presets(sender);
  } else if (auto* m = std::get_if<Msg::ApproveAccess>(&msg.v)) {
    co_await answer_access(connections, m->connection_id, true, access.is_localhost);
  } else if (auto* m = std::get_if<Msg::RejectAccess>(&msg.v)) {
    co_await answer_access(connections, m->connection_id, false, access.is_localhost);
  }
}

}  // namespace nusk_ws_server
