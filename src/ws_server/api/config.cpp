/*
 * Serves the mixer state and the server config over HTTP and applies a posted config to the
 * running server. A posted config is completed, checked and compared with the running one.
 * Depending on the result, either the new names go straight into the live mixer state, or a
 * rebuild is requested through `restart_tx` and the old mixer values are laid over the new mixer.
 * Both ways end in the same broadcasts and a reload of the song's MIDI tracks, tempo map and
 * regions.
 */
#include "ws_server/api/config.hpp"

#include <utility>

#include "audio_engine/stream.hpp"
#include "core/auth_settings.hpp"
#include "core/library_json.hpp"
#include "core/log.hpp"
#include "ws_server/audio.hpp"
#include "ws_server/tempo.hpp"

namespace nusk_ws_server::api {

namespace types = nusk_core::types;
namespace at = nusk_core::audio_types;
using nusk_core::HttpReply;
using nusk_core::LogLevel;
using nusk_core::logf;
using nusk_core::library_json::json_reply;
using types::ServerConfig;

namespace {

constexpr std::string_view kTarget = "nusk_ws_server::api";
// On the state's clock; once it has passed, the request carries on without the rebuild's answer.
constexpr auto kRestartReplyLimit = std::chrono::seconds(10);

HttpReply text_reply(uint16_t status, std::string text) {
  return HttpReply{status, nusk_core::kTextContentType, std::move(text)};
}

// Compares by position, so the same mappings in another order count as a different layout. The
// size check comes first because the loop indexes both lists.
bool same_layout(const std::vector<at::ChannelMapping>& a, const std::vector<at::ChannelMapping>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].device_channel != b[i].device_channel || a[i].stereo != b[i].stereo) return false;
  return true;
}

// Writes the posted access settings into .auth.json, keeping the stored secret. A damaged file
// is never replaced: the running access settings are kept in `cfg` (access control on) and false
// comes back.
bool store_access_settings(ServerConfig& cfg, const ServerConfig& running) {
  nusk_core::paths::AuthFile file = nusk_core::paths::load_auth_file();
  if (file.damaged) {
    // `cfg` is the caller's posted config, so these values also reach the stored config, the
    // broadcast and the reply: a client that posted access control off sees it still on.
    cfg.access_control = true;
    cfg.token_ttl_hours = running.token_ttl_hours;
    logf(LogLevel::Warn, kTarget,
         "Access settings not saved: the remote-access settings file cannot be read; access "
         "control stays on");
    return false;
  }
  // Only these two fields change in the settings just loaded; the rest is written back as it was
  // read.
  file.settings.access_control = cfg.access_control;
  file.settings.token_ttl_hours = cfg.token_ttl_hours;
  (void)nusk_core::paths::write_auth_settings(file.settings);
  return true;
}

kit::Task<HttpReply> get_state(SharedState state) {
  MixerState mix;
  {
    // The guard ends with this block, so the lock is not held while the JSON is built.
    auto m = co_await state->mixer_state.read();
    mix = MixerState{m->channels, m->buses};
  }
  co_return json_reply(mix);
}

kit::Task<HttpReply> get_config(SharedState state) {
  ServerConfig cfg = *co_await state->config.read();
  co_return json_reply(cfg);
}

kit::Task<HttpReply> post_config(SharedState state, ServerConfig posted) {
  if (posted.channel_names.empty()) co_return text_reply(400, "At least one input channel is required");
  if (posted.bus_names.empty()) co_return text_reply(400, "At least one output bus is required");

  // Has to run before the check below, which reads `stream_config`: its mappings are filled in
  // here.
  complete_config(posted);
  // Settings the engine cannot open are refused before anything is stored or rebuilt.
  if (auto st = nusk_audio_engine::stream::check_stream_config(posted.stream_config); !st)
    co_return text_reply(400, st.error().message);

  // A copy taken before anything is stored, since the comparison below needs the old values after
  // `posted` has been completed.
  ServerConfig running = *co_await state->config.read();
  (void)co_await kit::run_blocking([&] { return store_access_settings(posted, running); });

  std::string_view done;
  if (!config_needs_restart(running, posted)) {
    {
      auto mix = co_await state->mixer_state.write();
      const size_t names = posted.channel_names.size();
      // Channels are the inputs first, then the file tracks. With 4 names and 2 file tracks,
      // channels 4 and 5 take the names of file tracks 0 and 1, and a channel 6 keeps its own.
      for (size_t j = 0; j < mix->channels.size(); ++j) {
        if (j < names)
          mix->channels[j].name = posted.channel_names[j];
        else if (j - names < posted.file_tracks.size())
          mix->channels[j].name = posted.file_tracks[j - names].name;
      }
      for (size_t j = 0; j < mix->buses.size() && j < posted.bus_names.size(); ++j)
        mix->buses[j].name = posted.bus_names[j];
    }
    *co_await state->config.write() = posted;
    done = "Config applied without audio engine restart (hot path)";
  } else {
    MixerState saved;
    {
      // Copied before the fresh mixer overwrites the state, or the values to restore would be
      // lost.
      auto m = co_await state->mixer_state.read();
      saved = MixerState{m->channels, m->buses};
    }
    MixerState fresh = audio::build_mixer(posted).state();
    *co_await state->config.write() = posted;
    *co_await state->mixer_state.write() = std::move(fresh);
    {
      // Held across the send and the wait, so a second rebuild waits for this one.
      auto tx = co_await state->restart_tx.lock();
      if (tx->has_value()) {
        auto reply = kit::signal();
        RestartRequest request{posted, std::move(reply.first)};
        // The request carries one half of the signal and the other is waited on; a failed send
        // skips the wait, as no answer would come.
        const bool sent = co_await (*tx)->send(std::move(request));
        if (sent)
          (void)co_await reply.second.wait_for(*state->clock, kRestartReplyLimit);
      }
    }
    // Comes after the wait so that the restored values are meant for the rebuilt engine, not the
    // one being replaced.
    co_await reapply_mixer_state(*state, std::move(saved), posted);
    done = "Config applied with audio engine restart (mixer state preserved)";
  }
  // Devices let in while access control was off go back through the admission gate.
  if (posted.access_control) state->open_connections.close_unchecked();

  MixerState mix;
  {
    auto m = co_await state->mixer_state.read();
    mix = MixerState{m->channels, m->buses};
  }
  state->broadcast(ServerMessage{ServerMessage::ConfigChanged{posted}});
  state->broadcast(ServerMessage{ServerMessage::MixerState{std::move(mix.channels), std::move(mix.buses)}});
  logf(LogLevel::Info, kTarget, "{}", done);

  co_await state->parse_midi_tracks();
  co_await load_tempo_map(*state);
  std::vector<Region> regions = co_await load_regions_for_song(*state);
  state->broadcast(ServerMessage{ServerMessage::RegionsLoaded{std::move(regions)}});
  co_return json_reply(posted);
}

}  // namespace

// Makes the per-channel and per-bus lists as long as the name lists. A mapping of the wrong length
// is replaced whole, not patched.
void complete_config(ServerConfig& cfg) {
  if (cfg.input_mapping.size() != cfg.channel_names.size()) {
    cfg.input_mapping.clear();
    for (size_t i = 0; i < cfg.channel_names.size(); ++i) {
      at::ChannelMapping m;
      // Input i is mono on device channel i.
      m.device_channel = i;
      m.stereo = false;
      cfg.input_mapping.push_back(m);
    }
  }
  if (cfg.output_mapping.size() != cfg.bus_names.size()) {
    cfg.output_mapping.clear();
    for (size_t i = 0; i < cfg.bus_names.size(); ++i) {
      at::ChannelMapping m;
      // Each bus takes a stereo pair, so three buses start at device channels 0, 2 and 4.
      m.device_channel = 2 * i;
      m.stereo = true;
      cfg.output_mapping.push_back(m);
    }
  }
  cfg.channel_colors.resize(cfg.channel_names.size());
  cfg.bus_colors.resize(cfg.bus_names.size());
  // The top-level mappings win over whatever was posted inside `stream_config`.
  cfg.stream_config.input_mapping = cfg.input_mapping;
  cfg.stream_config.output_mapping = cfg.output_mapping;
}

// Names count only by their number, so a rename alone gives false, as does a change of colours or
// access settings alone.
bool config_needs_restart(const ServerConfig& running, const ServerConfig& next) {
  const auto& a = running.stream_config;
  const auto& b = next.stream_config;
  return !(a.sample_rate == b.sample_rate && a.buffer_size == b.buffer_size &&
           a.input_channels == b.input_channels && a.output_channels == b.output_channels &&
           a.input_device_id == b.input_device_id && a.output_device_id == b.output_device_id &&
           same_layout(running.input_mapping, next.input_mapping) &&
           same_layout(running.output_mapping, next.output_mapping) &&
           running.channel_names.size() == next.channel_names.size() &&
           running.bus_names.size() == next.bus_names.size() &&
           !ServerConfig::file_tracks_need_restart(running.file_tracks, next.file_tracks) &&
           running.click_enabled == next.click_enabled && running.click_sound == next.click_sound);
}

// Restores values in two places: as messages to the engine, then in the stored mixer state.
// Channels are matched by id, not by name.
kit::Task<void> reapply_mixer_state(ServerState& state, MixerState saved, const ServerConfig& cfg) {
  using M = ControlMessage;
  // One past the highest channel id: 4 inputs, 2 file tracks and the click give 7, so ids 0 to 6
  // are valid.
  const uint64_t n = cfg.channel_names.size() + cfg.file_tracks.size() + (cfg.click_enabled ? 1 : 0);
  const uint64_t buses = cfg.bus_names.size();
  const float rate = static_cast<float>(*co_await state.sample_rate.lock());

  std::vector<ControlMessage> msgs;
  for (const auto& ch : saved.channels) {
    // Channels the new config no longer has are dropped. The click is skipped because its id
    // follows the file tracks: when their number changes, its old id can belong to another
    // channel.
    if (ch.id >= n || ch.is_click) continue;
    msgs.push_back(M::ChannelVolume{ch.id, ch.volume});
    msgs.push_back(M::ChannelPan{ch.id, ch.pan});
    msgs.push_back(M::ChannelMute{ch.id, ch.mute});
    msgs.push_back(M::ChannelSolo{ch.id, ch.solo});
    for (const auto& send : ch.sends) {
      if (send.bus_id >= buses) continue;
      msgs.push_back(M::SendVolume{ch.id, send.bus_id, send.volume});
      msgs.push_back(M::SendPan{ch.id, send.bus_id, send.pan});
    }
    audio::collect_effects_msgs(msgs, ch.id, ch.effects, rate);
  }
  co_await state.send_control_batch(std::move(msgs));

  // Starts from the new config's own mixer, so channels without a saved counterpart keep their
  // initial values.
  MixerState next = audio::build_mixer(cfg).state();
  for (const auto& old : saved.channels) {
    if (old.is_click || old.id >= next.channels.size()) continue;
    at::ChannelState& ch = next.channels[old.id];
    ch.volume = old.volume;
    ch.pan = old.pan;
    ch.mute = old.mute;
    ch.solo = old.solo;
    ch.effects = old.effects;
    for (const auto& send : old.sends) {
      // Sends are found by bus id; a saved send whose bus is gone matches nothing and is dropped.
      for (auto& s : ch.sends) {
        if (s.bus_id != send.bus_id) continue;
        s.volume = send.volume;
        s.pan = send.pan;
        break;
      }
    }
  }
  *co_await state.mixer_state.write() = std::move(next);
}

// Each handler captures its own copy of the shared pointer, which keeps the state alive as long as
// the handler exists.
void bind_config_routes(http::Router& router, SharedState state) {
  router.bind(http::RouteId::GetState,
              [state](http::RequestContext&) -> kit::Task<HttpReply> { return get_state(state); });
  router.bind(http::RouteId::GetConfig,
              [state](http::RequestContext&) -> kit::Task<HttpReply> { return get_config(state); });
  router.bind_json<ServerConfig>(
      http::RouteId::PostConfig,
      [state](http::RequestContext&, ServerConfig cfg) -> kit::Task<HttpReply> {
        return post_config(state, std::move(cfg));
      });
}

}  // namespace nusk_ws_server::api
