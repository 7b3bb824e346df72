#include "server/api/config.hpp"

#include <utility>

#include "audio_engine/stream.hpp"
#include "core/auth_settings.hpp"
#include "core/log.hpp"
#include "server/api/replies.hpp"
#include "server/api/tag_check.hpp"
#include "show/apply_song.hpp"
#include "show/handed_out.hpp"
#include "show/tempo.hpp"

namespace nusk_ws_server::api {

namespace types = nusk_core::types;
using nusk_core::LogLevel;
using nusk_core::logf;
using types::ServerConfig;

namespace {

constexpr std::string_view kTarget = "nusk_ws_server::api";

// Writes the posted access settings into .auth.json, keeping the stored secret. A damaged file
// is never replaced: the running access settings are kept in `cfg` (access control on). A write
// that fails is logged at ERROR and its text returned: the posted values stay in force for this
// run all the same (access control switched on is never undone by a failed save).
std::optional<std::string> store_access_settings(ServerConfig& cfg, const ServerConfig& running) {
  nusk_core::paths::AuthFile file = nusk_core::paths::load_auth_file();
  if (file.damaged) {
    cfg.access_control = true;
    cfg.token_ttl_hours = running.token_ttl_hours;
    logf(LogLevel::Warn, kTarget,
         "Access settings not saved: the remote-access settings file cannot be read; access "
         "control stays on");
    return std::nullopt;
  }
  file.settings.access_control = cfg.access_control;
  file.settings.token_ttl_hours = cfg.token_ttl_hours;
  auto written = nusk_core::paths::write_auth_settings(file.settings);
  if (written) return std::nullopt;
  std::string reason = fmt::format("The access settings could not be saved: {}; they apply until the program ends",
                                   written.error().message);
  logf(LogLevel::Error, kTarget, "{}", reason);
  return reason;
}

kit::Task<HttpReply> get_state(SharedState state) {
  MixerState mix = co_await state->mixer_state.get();
  co_return json_reply(mix);
}

kit::Task<HttpReply> get_config(SharedState state) {
  TaggedConfig cfg = co_await running_settings_as_handed_out(*state);
  co_return tagged_reply(cfg);
}

kit::Task<HttpReply> post_config(SharedState state, AccessControlOn access_control_on, ServerConfig posted,
                                 std::variant<ClaimedTags, HttpReply> claim) {
  if (auto* refusal = std::get_if<HttpReply>(&claim)) co_return std::move(*refusal);
  if (posted.channel_names.empty()) co_return text_reply(400, "At least one input channel is required");
  if (posted.bus_names.empty()) co_return text_reply(400, "At least one output bus is required");

  complete_config(posted);
  // Settings the engine cannot open are refused before anything is stored or rebuilt.
  if (auto st = nusk_audio_engine::stream::check_stream_config(posted.stream_config); !st)
    co_return text_reply(400, st.error().message);

  // The running settings and mix change under the show-operations lock, as a load changes them.
  auto show = co_await state->show_ops.lock_waiting_on_engine();
  // Settings posted from a copy that is no longer current change nothing: checked here, where no
  // other change of the running settings can come between the check and this post's own.
  ServerConfig running = co_await state->config.get();
  if (auto stale = refusal_unless_current(std::get<ClaimedTags>(claim), settings_tag(running, show->settings_song()),
                                          kSettingsChanged))
    co_return std::move(*stale);
  const std::optional<std::string> unsaved =
      co_await kit::run_blocking([&] { return store_access_settings(posted, running); });

  // Compared with what the running engine plays, not with the stored settings, so settings
  // stored without a rebuild (or with a failed one) still lead to one.
  // The posted settings' files are the running song's: found in its folder, also when the setlist
  // has named another song active without a load or the running song was deleted.
  const std::string song = co_await state->running_song_name(*show);
  const EngineFiles files = co_await kit::run_blocking([&] { return engine_files(posted, song); });
  const std::optional<EngineBuild> built = co_await state->engine.get(&RunningEngine::build);

  std::string_view done;
  std::optional<std::string> failure;
  bool restarted = false;  // the restart loaded the tempo map of the posted settings
  if (!config_rebuild_need(built, posted, files)) {
    {
      auto mix = co_await state->mixer_state.write();
      const size_t names = posted.channel_names.size();
      for (size_t j = 0; j < mix->channels.size(); ++j) {
        if (j < names)
          mix->channels[j].name = posted.channel_names[j];
        else if (j - names < posted.file_tracks.size())
          mix->channels[j].name = posted.file_tracks[j - names].name;
      }
      for (size_t j = 0; j < mix->buses.size() && j < posted.bus_names.size(); ++j)
        mix->buses[j].name = posted.bus_names[j];
    }
    co_await state->config.set(posted);
    done = "Config applied without audio engine restart (hot path)";
  } else {
    co_await state->config.set(posted);
    // The mix is carried over and only stored: the rebuild hands the new engine the stored mix.
    // The new click follows the posted tempo source, so its map is loaded first.
    {
      auto m = co_await state->mixer_state.write();
      *m = carry_mix_over(*m, posted);
    }
    co_await load_tempo_map(*state, song);
    restarted = true;
    const RestartOutcome outcome = co_await request_restart(*state, posted, song);
    // Nobody to rebuild the engine: the running one gets the carried mix.
    if (outcome.kind == RestartOutcome::Kind::NoEngineThread) (void)co_await send_stored_mix(*state);
    if (outcome.kind == RestartOutcome::Kind::Failed) failure = outcome.error;
    done = "Config applied with audio engine restart (mixer state preserved)";
  }
  // Devices let in while access control was off go back through the admission gate.
  if (posted.access_control && access_control_on) access_control_on();

  const TaggedConfig applied = settings_as_handed_out(posted, show->settings_song());
  state->broadcast(ServerMessage{ServerMessage::ConfigChanged{applied}});
  co_await announce_stored_mix(*state);
  if (failure)
    logf(LogLevel::Warn, kTarget, "Config applied, but the audio engine did not restart: {}", *failure);
  else
    logf(LogLevel::Info, kTarget, "{}", done);

  co_await state->parse_midi_tracks(song);
  if (!restarted) co_await load_tempo_map(*state, song);
  std::vector<Region> regions = co_await load_regions_for_song(*state, song);
  state->broadcast(ServerMessage{ServerMessage::RegionsLoaded{std::move(regions)}});
  show.unlock();
  // The settings stay in force; what failed (the engine's restart, the access settings' save) the
  // caller hears of.
  if (failure && unsaved) co_return text_reply(500, *failure + "\n" + *unsaved);
  if (failure) co_return text_reply(500, *failure);
  if (unsaved) co_return text_reply(500, *unsaved);
  co_return tagged_reply(applied);
}

}  // namespace

void bind_config_routes(http::Router& router, SharedState state, AccessControlOn access_control_on) {
  router.bind(http::RouteId::GetState,
              [state](http::RequestContext&) -> kit::Task<HttpReply> { return get_state(state); });
  router.bind(http::RouteId::GetConfig,
              [state](http::RequestContext&) -> kit::Task<HttpReply> { return get_config(state); });
  router.bind_json<ServerConfig>(
      http::RouteId::PostConfig,
      [state, access_control_on](http::RequestContext& ctx, ServerConfig cfg) -> kit::Task<HttpReply> {
        return post_config(state, access_control_on, std::move(cfg), claimed_tags(ctx.request));
      });
}

}  // namespace nusk_ws_server::api
