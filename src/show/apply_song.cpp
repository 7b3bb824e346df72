#include "show/apply_song.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/setlists.hpp"
#include "core/song_settings.hpp"
#include "show/handed_out.hpp"
#include "show/mixer_build.hpp"
#include "show/tempo.hpp"

namespace nusk_ws_server {

namespace songs = nusk_core::songs;
namespace at = nusk_core::audio_types;
using nusk_core::LogLevel;
using nusk_core::logf;

namespace {

constexpr std::string_view kTarget = "nusk_ws_server::startup";
constexpr auto kRestartReplyLimit = std::chrono::seconds(10);
constexpr std::string_view kRestartUnavailable = "The audio engine cannot be restarted: its thread is not running";
constexpr std::string_view kRestartNotTaken =
    "The audio engine did not take the rebuild within 10 s: it is still busy with earlier ones";

MixerState copy_mix(const MixerState& m) { return MixerState{m.channels, m.buses}; }

constexpr std::string_view kMixNotTaken = "The audio engine did not take the mix: its control queue stayed full";

// A mix the engine did not take is told to the log and the clients.
void report_mix(ServerState& state, Delivery delivered) {
  if (delivered != Delivery::RingFull) return;
  logf(LogLevel::Error, kTarget, "{}", kMixNotTaken);
  state.broadcast(ServerMessage{ServerMessage::Error{std::string(kMixNotTaken)}});
}

// Sends the mix the state holds (first replaced by `replace`, when given) under the mixer state's
// write lock, so no mix change slips between the copy and the send (the mix may be longer than the
// ring: sent in parts, a fader moved between two parts would be overwritten in the engine); so the
// write lock is held for the send's bounded wait. With `panic_state`, the panic flag's state goes
// first. Reports a mix not taken.
kit::Task<Delivery> send_mix(ServerState& state, const MixerState* replace, bool panic_state = false) {
  const float rate = static_cast<float>(co_await state.running_rate());
  Delivery delivered;
  {
    auto m = co_await state.mixer_state.write();
    if (replace) *m = copy_mix(*replace);
    std::vector<ControlMessage> msgs = mixer_control_messages(*m, rate);
    SendOptions options;
    if (panic_state) {
      msgs.insert(msgs.begin(), ControlMessage::ClearPanic{});  // its slot, filled as it goes in
      options.panic_state_first = true;
    }
    delivered = co_await state.send_control_batch(std::move(msgs), options);
  }
  report_mix(state, delivered);
  co_return delivered;
}

// Stores `mix` and sends it.
kit::Task<Delivery> store_and_send_mix(ServerState& state, const MixerState& mix) {
  co_return co_await send_mix(state, &mix);
}

// The second half of applying a song: its topology and tracks into the settings, the clients
// told (the settings as the song's, which it is from now on), its MIDI tracks read.
kit::Task<void> apply_song_settings_and_announce(ServerState& state, const Song& song) {
  ServerConfig cfg_copy;
  {
    auto cfg = co_await state.config.write();
    songs::apply_song_settings(*cfg, song, songs::SongApply::ToMixer);
    cfg_copy = *cfg;
  }
  state.broadcast(ServerMessage{ServerMessage::ConfigChanged{settings_as_handed_out(std::move(cfg_copy), song.id)}});
  co_await state.parse_midi_tracks(song.name);
  // What the state holds now: the song's mix with every change made since it was stored.
  co_await announce_stored_mix(state);
}

}  // namespace

std::vector<ControlMessage> mixer_control_messages(const MixerState& mix, float sample_rate) {
  using M = ControlMessage;
  std::vector<ControlMessage> msgs;
  msgs.reserve(mix.channels.size() * 12);
  size_t count = 2 * mix.buses.size();
  for (const auto& ch : mix.channels) count += 8 + 4 * ch.sends.size();
  msgs.reserve(count);
  for (const auto& ch : mix.channels) {
    msgs.push_back(M::ChannelVolume{ch.id, ch.volume});
    msgs.push_back(M::ChannelPan{ch.id, ch.pan});
    msgs.push_back(M::ChannelMute{ch.id, ch.mute});
    msgs.push_back(M::ChannelSolo{ch.id, ch.solo});
    for (const auto& send : ch.sends) {
      msgs.push_back(M::SendVolume{ch.id, send.bus_id, send.volume});
      msgs.push_back(M::SendPan{ch.id, send.bus_id, send.pan});
      msgs.push_back(M::SendMute{ch.id, send.bus_id, send.mute});
      msgs.push_back(M::SendHidden{ch.id, send.bus_id, send.hidden});
    }
    audio::collect_effects_msgs(msgs, ch.id, ch.effects, sample_rate);
  }
  for (const auto& bus : mix.buses) {
    msgs.push_back(M::BusVolume{bus.id, bus.volume});
    msgs.push_back(M::BusMute{bus.id, bus.mute});
  }
  return msgs;
}

kit::Task<Delivery> send_stored_mix(ServerState& state, bool panic_state) {
  co_return co_await send_mix(state, nullptr, panic_state);
}

kit::Task<void> announce_stored_mix(ServerState& state) {
  auto m = co_await state.mixer_state.read();
  state.broadcast(ServerMessage{ServerMessage::MixerState{m->channels, m->buses}});
}

MixerState carry_mix_over(const MixerState& saved, const ServerConfig& cfg) {
  MixerState next = audio::build_mixer(cfg).state();
  for (const auto& old : saved.channels) {
    at::ChannelState* ch = nullptr;
    if (old.is_click) {
      for (auto& c : next.channels)
        if (c.is_click) ch = &c;
    } else if (old.id < next.channels.size() && !next.channels[old.id].is_click) {
      ch = &next.channels[old.id];
    }
    if (!ch) continue;
    ch->volume = old.volume;
    ch->pan = old.pan;
    ch->mute = old.mute;
    ch->solo = old.solo;
    ch->effects = old.effects;
    for (const auto& send : old.sends) {
      for (auto& s : ch->sends) {
        if (s.bus_id != send.bus_id) continue;
        s.volume = send.volume;
        s.pan = send.pan;
        s.mute = send.mute;
        s.hidden = send.hidden;
        break;
      }
    }
  }
  for (const auto& old : saved.buses) {
    if (old.id >= next.buses.size()) continue;
    next.buses[old.id].volume = old.volume;
    next.buses[old.id].mute = old.mute;
  }
  return next;
}

kit::Task<void> apply_song_to_config(ServerState& state, Song song) {
  auto cfg = co_await state.config.write();
  songs::apply_song_settings(*cfg, song, songs::SongApply::ToConfig);
}

kit::Task<Delivery> apply_song_to_mixer(ServerState& state, Song song) {
  // Stored and sent under one lock: an engine rebuilt meanwhile is handed the stored mix.
  const Delivery delivered = co_await store_and_send_mix(state, song.mixer_state);
  co_await apply_song_settings_and_announce(state, song);
  co_return delivered;
}

void complete_config(ServerConfig& cfg) {
  if (cfg.input_mapping.size() != cfg.channel_names.size()) {
    cfg.input_mapping.clear();
    for (size_t i = 0; i < cfg.channel_names.size(); ++i) cfg.input_mapping.push_back(at::ChannelMapping{i, false});
  }
  if (cfg.output_mapping.size() != cfg.bus_names.size()) {
    cfg.output_mapping.clear();
    for (size_t i = 0; i < cfg.bus_names.size(); ++i) cfg.output_mapping.push_back(at::ChannelMapping{2 * i, true});
  }
  cfg.channel_colors.resize(cfg.channel_names.size());
  cfg.bus_colors.resize(cfg.bus_names.size());
  cfg.stream_config.input_mapping = cfg.input_mapping;
  cfg.stream_config.output_mapping = cfg.output_mapping;
}

void copy_song_settings(ServerConfig& cfg, const Song& song) {
  songs::apply_song_settings(cfg, song, songs::SongApply::ConfigAndSong);
}

ServerConfig song_settings(const ServerConfig& running, const Song& song) {
  ServerConfig next = running;
  copy_song_settings(next, song);
  // Mappings of another song's channel count would put file tracks on input channels.
  complete_config(next);
  return next;
}

nusk_core::Status restart_status(const RestartOutcome& outcome) {
  if (outcome.kind == RestartOutcome::Kind::Failed) return nusk_core::Error(outcome.error);
  return {};
}

kit::Task<RestartOutcome> request_restart(ServerState& state, ServerConfig config, std::optional<std::string> song) {
  using Kind = RestartOutcome::Kind;
  auto tx = co_await state.restart_tx.lock();
  if (!tx->has_value()) co_return RestartOutcome{Kind::NoEngineThread, {}};
  auto reply = kit::oneshot<nusk_core::Status>();
  RestartRequest request{std::move(config), std::move(reply.first), std::move(song)};
  // One bound for the whole request: a thread that hangs in a rebuild no longer takes requests,
  // and once its queue is full a caller would otherwise wait for ever.
  const auto deadline = state.clock->now() + kRestartReplyLimit;
  switch (co_await (*tx)->send_until(request, *state.clock, deadline)) {
    case kit::SendResult::Sent:
      break;
    case kit::SendResult::Closed:
      co_return RestartOutcome{Kind::Failed, std::string(kRestartUnavailable)};
    case kit::SendResult::TimedOut:
      logf(LogLevel::Error, kTarget, "{}", kRestartNotTaken);
      state.broadcast(ServerMessage{ServerMessage::Error{std::string(kRestartNotTaken)}});
      co_return RestartOutcome{Kind::Failed, std::string(kRestartNotTaken)};
  }
  auto answer = co_await reply.second.wait_for(*state.clock, deadline - state.clock->now());
  if (answer.status != decltype(answer)::Status::Value) co_return RestartOutcome{Kind::Pending, {}};
  if (!answer.value->ok()) co_return RestartOutcome{Kind::Failed, answer.value->error().message};
  co_return RestartOutcome{Kind::Done, {}};
}

kit::Task<RestartOutcome> apply_config_and_song(ServerState& state, Song song) {
  const ServerConfig running = co_await state.config.get();
  const ServerConfig next = song_settings(running, song);
  co_await state.config.set(next);
  // The new engine is handed the mix the state holds when it is installed: the song's, stored
  // now. Clients are not told of this intermediate state.
  MixerState song_mix = copy_mix(song.mixer_state);
  co_await state.mixer_state.set(std::move(song_mix));
  // The click of the new engine follows the song's own tempo map.
  co_await load_tempo_map(state, song.name);
  RestartOutcome outcome = co_await request_restart(state, next, song.name);
  // A rebuilt engine (or one still being built) got the stored mix when it was installed; only
  // the engine nobody could rebuild still needs it.
  if (outcome.kind == RestartOutcome::Kind::NoEngineThread)
    (void)co_await store_and_send_mix(state, song.mixer_state);
  co_await apply_song_settings_and_announce(state, song);
  co_return outcome;
}

kit::Task<nusk_core::Status> apply_loaded_song(ServerState& state, const Song& song, bool rebuild) {
  if (rebuild) co_return restart_status(co_await apply_config_and_song(state, song));
  co_await apply_song_to_config(state, song);
  co_await apply_song_to_mixer(state, song);
  co_return nusk_core::Status{};
}

kit::Task<void> settle_loaded_song(ServerState& state, const Song& song, bool rebuilt) {
  if (rebuilt)
    co_await apply_song_to_config(state, song);
  else
    co_await load_tempo_map(state, song.name);
  std::vector<Region> regions = co_await load_regions_for_song(state, song.name);
  state.broadcast(ServerMessage{ServerMessage::RegionsLoaded{std::move(regions)}});
}

kit::Task<RebuildNeed> song_rebuild_need(ServerState& state, const Song& song) {
  const ServerConfig running = co_await state.config.get();
  const ServerConfig next = song_settings(running, song);
  const EngineFiles files = co_await kit::run_blocking([&] { return engine_files(next, song.name); });
  std::optional<EngineBuild> built = co_await state.engine.get(&RunningEngine::build);
  co_return nusk_ws_server::song_rebuild_need(built, next, files);
}

kit::Task<void> ensure_active_song(ServerState& state) {
  // The song restored or created is the one whose settings run from now on.
  auto show = co_await state.show_ops.lock();
  {
    auto index = co_await state.song_index.lock();
    if (index->setlist.active_song_id) {
      // The setlist's active song, or the next of its songs that reads (as a setlist load picks
      // it; the engine was started from the same pick). Only the setlist in memory names it until
      // the setlist is saved again.
      auto loaded = co_await kit::run_blocking([&] { return index->pick_active_song(index->setlist); });
      if (loaded) {
        logf(LogLevel::Info, kTarget, "Restoring active song '{}' ({})", loaded->name, loaded->id);
        index->setlist.active_song_id = loaded->id;
        index.unlock();
        co_await apply_song_to_config(state, *loaded);
        co_await apply_song_to_mixer(state, *loaded);
        co_await load_tempo_map(state);
        (void)co_await load_regions_for_song(state);
        show->running_song = loaded->id;
        co_return;
      }
    }
    logf(LogLevel::Info, kTarget, "No active song found, creating default 'My Song'");
  }

  const MixerState running_mix = co_await state.mixer_state.get();
  const MixerState mix = copy_mix(running_mix);
  const ServerConfig cfg = co_await state.config.get();

  auto created = co_await kit::run_blocking(
      [&] { return songs::create_song_from_state(kDefaultSongName, mix, cfg); });
  if (!created) {
    logf(LogLevel::Error, kTarget, "Failed to create default song: {}", created.error().message);
    co_return;
  }
  const Song song = std::move(*created);
  if (auto st = co_await kit::run_blocking([&] { return songs::save_song(song); }); !st) {
    logf(LogLevel::Error, kTarget, "Failed to save default song: {}", st.error().message);
    co_return;
  }

  auto index = co_await state.song_index.lock();
  index->register_song(song);
  show->running_song = song.id;
  Setlist next = index->setlist;
  next.song_ids.push_back(song.id);
  next.active_song_id = song.id;
  if (auto st = co_await kit::run_blocking([&] { return songs::save_named_setlist(next); }); st)
    index->setlist = std::move(next);
  else
    logf(LogLevel::Warn, kTarget, "Failed to save setlist at startup: {}", st.error().message);
  logf(LogLevel::Info, kTarget, "Created default song 'My Song' ({})", song.id);
}

}  // namespace nusk_ws_server
