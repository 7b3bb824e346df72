#include "app/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/audio_loop.hpp"
#include "app/cache_budget.hpp"
#include "app/hooks.hpp"
#include "app/preload.hpp"
#include "audio_engine/device.hpp"
#include "audio_engine/stream.hpp"
#include "core/log.hpp"
#include "core/data_folder.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/setlists.hpp"
#include "platform/jack/kept_clients.hpp"
#include "platform/shell/app_menu.hpp"
#include "platform/shell/desktop_commands.hpp"
#include "platform/shell/embedded_ui.hpp"
#include "platform/shell/process_plugin.hpp"
#include "platform/shell/updater.hpp"
#include "show/apply_song.hpp"
#include "kit/blocking.hpp"
#include "show/mixer_build.hpp"
#include "show/click.hpp"
#include "show/engine_state.hpp"
#include "show/state/song_index.hpp"
#include "server/http/server.hpp"
#include "show/transport_ops.hpp"
#include "show/midi/midi_playback.hpp"

namespace nusk_kivo_lib {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace kit = nusk_ws_server::kit;
namespace shell = nusk_platform::shell;
using nusk_core::LogLevel;
using nusk_core::types::ServerConfig;
using nusk_ws_server::NuskServer;
using nusk_ws_server::ServerState;
using nusk_ws_server::SharedState;
using ControlMessage = nusk_audio_engine::stream::ControlMessage;

constexpr std::string_view kTarget = "nusk_kivo_lib";

using nusk_ws_server::rate_u32;

// Runs `step`; an exception it throws is logged at ERROR (naming `what`) instead of ending the
// start-up thread, and false comes back.
template <class F>
bool startup_step(std::string_view what, F&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    nusk_core::logf(LogLevel::Error, kTarget, "Start-up failed at {}: {}", what, e.what());
  } catch (...) {
    nusk_core::logf(LogLevel::Error, kTarget, "Start-up failed at {}: unknown error", what);
  }
  return false;
}

// Before the audio-management loop exists: the show stops with the start-up thread releasing the
// stream it owns.
kit::Task<void> stop_show_at_startup(NuskServer& server, ServerState& state) {
  nusk_ws_server::ShowStop how;
  how.release_stream = [&server] {
    if (server.stream) server.stream->running->store(false);
    server.stream.reset();
    server.click.reset();
  };
  co_await nusk_ws_server::stop_show(state, std::move(how));
}

// Runs a task to its end on a temporary single-thread runtime.
template <class T>
T run_on_temporary_runtime(kit::Task<T> task) {
  asio::io_context io(1);
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return fut.get();
}

// The multi-thread runtime the server task, its connections and short tasks run on. Its threads
// start with the first use, after the shell exists.
class ServerRuntime {
 public:
  static ServerRuntime& get() {
    static ServerRuntime* rt = new ServerRuntime();  // lives until the process ends
    return *rt;
  }
  asio::io_context& io() { return io_; }

 private:
  ServerRuntime() : work_(asio::make_work_guard(io_)) {
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) std::thread([this] { io_.run(); }).detach();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

LogLevel level_from_text(std::string_view t) {
  if (t == "TRACE") return LogLevel::Trace;
  if (t == "DEBUG") return LogLevel::Debug;
  if (t == "WARN") return LogLevel::Warn;
  if (t == "ERROR") return LogLevel::Error;
  return LogLevel::Info;
}

// Logs again, through the installed sinks, lines captured while none was installed.
void replay(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (e.size() < 7) continue;
    std::string_view level(e.data(), 5);
    while (!level.empty() && level.front() == ' ') level.remove_prefix(1);
    std::string_view rest = std::string_view(e).substr(6);
    const size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) continue;
    nusk_core::log(level_from_text(level), rest.substr(0, colon), rest.substr(colon + 2));
  }
}

std::optional<nusk_core::songs::Setlist> choose_setlist() {
  using namespace nusk_core::songs;
  if (auto last = nusk_core::paths::read_last_setlist())
    if (auto s = load_named_setlist(*last); s.ok()) return std::move(*s);
  if (auto names = list_setlist_names(); names.ok() && !names->empty())
    if (auto s = load_named_setlist(names->front()); s.ok()) return std::move(*s);
  return std::nullopt;
}

std::shared_ptr<const nusk_ws_server::auth::AuthConfig> load_auth() {
  return std::make_shared<const nusk_ws_server::auth::AuthConfig>(nusk_ws_server::auth::AuthConfig::load_or_create());
}

kit::Task<void> install_request_senders(SharedState state, kit::Sender<RestartRequest> restart_tx,
                                        kit::Sender<PreloadRequest> preload_tx) {
  co_await state->set_restart_tx(std::move(restart_tx));
  co_await state->set_preload_tx(std::move(preload_tx));
}

nusk_core::Result<nusk_core::json::Value> devices_as_values() {
  auto devices = nusk_audio_engine::device::enumerate_devices();
  if (!devices.ok()) return devices.take_error();
  nusk_core::json::Value list = nusk_core::json::Value::array();
  for (auto& d : *devices)
    list.as_array().push_back(shell::audio_device_value(d.id, d.name, d.input_channels, d.output_channels));
  return list;
}

}  // namespace

// ---- logging ----

std::string log_file_name(const std::tm& t) {
  return fmt::format("nusk_kivo_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

nusk_core::Result<std::string> start_logging() {
  std::vector<std::string> early;
  {
    // The legacy folder is moved before anything creates the data folder; what this logs is
    // written once the sinks exist.
    nusk_core::LogCapture capture;
    (void)nusk_core::paths::ensure_nusk_root();
    early = capture.entries();
  }
  const fs::path dir = nusk_core::paths::logs_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string name = log_file_name(local);
  if (auto st = nusk_core::add_file_sink(dir / name); !st.ok())
    return nusk_core::Error(fmt::format("Cannot open the log file {}: {}", nusk_core::paths::path_text(dir / name),
                                        st.error().to_string()));
  nusk_core::add_console_sink();
  nusk_core::logf(LogLevel::Info, "nusk_kivo", "NUSK Kivo starting \u2014 log file: {}", name);
  replay(early);
  return name;
}

bool take_data_folder() {
  // Held until the process ends.
  static std::optional<nusk_core::paths::DataFolderLock> held;
  auto claim = nusk_core::paths::claim_data_folder();
  if (claim.in_use) {
    // A second copy would run an engine of its own on the same outputs, out of reach of the
    // first copy's screens and of its Panic: it ends before it opens anything.
    const std::string_view text =
        "NUSK Kivo is already running with the data folder ~/NUSK/ (another process holds ~/NUSK/.lock); "
        "this copy ends without starting";
    nusk_core::log(LogLevel::Error, "nusk_kivo", text);
    std::fprintf(stderr, "nusk_kivo: %.*s\n", static_cast<int>(text.size()), text.data());
    return false;
  }
  held = std::move(claim.lock);
  return true;
}

// ---- settings ----

ServerConfig build_startup_config(const nusk_core::songs::Song& song, const nusk_core::paths::AuthSettings& auth) {
  ServerConfig c = default_settings(auth);
  nusk_ws_server::copy_song_settings(c, song);
  return c;
}

void normalize_config(ServerConfig& c) { nusk_ws_server::complete_config(c); }

ServerConfig default_settings(const nusk_core::paths::AuthSettings& auth) {
  ServerConfig c = ServerConfig::default_config();
  c.access_control = auth.access_control;
  c.token_ttl_hours = auth.token_ttl_hours;
  return c;
}

void splash_status(const shell::AppHandle& app, std::string_view text) {
  auto window = app.get_window("splashscreen");
  if (!window) return;
  (void)window->eval(shell::set_status_script(text));
}

// ---- session check and start-up rebuild ----

kit::Task<bool> startup_session_check(ServerState& state) {
  co_await nusk_ws_server::ensure_active_song(state);
  const bool click = co_await state.config.get(&ServerConfig::click_enabled);
  if (!click) co_return false;
  auto map = co_await state.tempo_map.read();
  co_return map->has_value();
}

kit::Task<void> startup_audio_restart(NuskServer& server, SharedState state) {
  ServerConfig cfg = co_await state->config.get();
  const std::string song_name = co_await state->active_song_name();
  nusk_core::Result<nusk_ws_server::EngineHandles> handles = nusk_core::Error();
  {
    const bool panic = state->panic_active.load(std::memory_order_relaxed);
    auto map = co_await state->tempo_map.read();
    handles = server.restart_audio(cfg, song_name, *map, panic);
  }
  if (!handles.ok()) {
    nusk_core::logf(LogLevel::Warn, kTarget, "Failed to restart audio for click at startup: {}",
                    handles.error().to_string());
    // The first engine was released for the rebuild: the show stops as a headless start's.
    co_await stop_show_at_startup(server, *state);
    co_return;
  }
  // The new engine gets the mix the state holds (the active song's), every setting of it.
  (void)co_await nusk_ws_server::install_engine(*state, std::move(*handles));
  nusk_core::log(LogLevel::Info, kTarget, "Audio engine restarted at startup for click + tempo map");
}

// ---- the engine at start-up ----

EngineStart start_engine() {
  namespace engine = nusk_audio_engine;
  const auto setlist = choose_setlist();
  const auto auth = nusk_core::paths::read_auth_settings();
  // The song start-up restores (ensure_active_song, which tells a change of the active song):
  // the setlist's active song, or the next of its songs that reads.
  std::optional<nusk_core::songs::Song> song;
  if (setlist)
    song = nusk_ws_server::pick_active_song(
        *setlist, [](std::string_view id) { return nusk_core::songs::load_song(id); }, false);

  ServerConfig startup;
  std::string song_name = "My Song";
  if (song) {
    nusk_core::logf(LogLevel::Info, "nusk_ws_server::startup", "Building startup config from song '{}' ({})",
                    song->name, song->id);
    song_name = song->name;
    startup = build_startup_config(*song, auth);
  } else {
    startup = default_settings(auth);
  }
  song.reset();

  ServerConfig cfg = startup;
  normalize_config(cfg);
  nusk_core::logf(LogLevel::Info, "nusk_ws_server", "Audio config: {} ch, {} buses, {} file tracks, {}Hz / {} samples",
                  cfg.channel_names.size(), cfg.bus_names.size(), cfg.file_tracks.size(),
                  nusk_core::display_f64(cfg.stream_config.sample_rate), cfg.stream_config.buffer_size);

  EngineStart out;
  const uint64_t cache_budget = decode_cache_budget();
  nusk_ws_server::DecodeCache cache(cache_budget);
  // Everything the engine plays is made at the rate its device runs at (the stored settings keep
  // theirs); settings no device can run are refused before anything is allocated for them.
  auto started = nusk_ws_server::start_engine(cfg, song_name, std::nullopt, cache);
  if (started.ok()) {
    auto initial_mix = nusk_ws_server::audio::build_mixer(cfg).state();
    auto& h = started->handles;
    auto auth_cfg = load_auth();
    out.state = std::make_shared<ServerState>(std::move(h.control), std::move(initial_mix), cfg, h.playback,
                                              h.recording, std::move(h.writer_ring), h.song_length_frames,
                                              std::move(auth_cfg));
    // Nothing else holds the state yet.
    // The virtual device standing in for real devices seen at this start is recorded as such, so
    // the next settings or song tries the real device again.
    h.build.stand_in = virtual_device_stands_in(*started->stream, cfg.stream_config);
    {
      auto e = out.state->engine.lock_blocking();
      e->sample_rate = rate_u32(h.sample_rate);
      e->cycle = nusk_ws_server::cycle_length(cfg.stream_config.buffer_size, e->sample_rate);
      e->build = std::move(h.build);
    }
    if (h.build.stand_in) nusk_core::log(LogLevel::Warn, kTarget, kVirtualStandIn);
    const std::string backend = started->stream->backend;
    out.server = std::make_unique<NuskServer>(out.state, std::move(started->stream), std::move(cache));
    out.server->click = std::move(started->click);
    nusk_core::logf(LogLevel::Info, kTarget, "Audio engine started with {}", backend);
    return out;
  }
  const bool settings_ok = engine::stream::check_stream_config(cfg.stream_config).ok();
  nusk_core::logf(LogLevel::Warn, kTarget, "Failed to start audio engine: {}. Running headless.",
                  started.error().to_string());
  ServerConfig headless = startup;
  // Refused stream settings are not kept: the headless state carries the defaults' stream settings.
  if (!settings_ok) headless.stream_config = ServerConfig::default_config().stream_config;
  return start_headless(std::move(headless), cache_budget);
}

EngineStart start_headless(ServerConfig settings, uint64_t cache_budget) {
  namespace engine = nusk_audio_engine;
  EngineStart out;
  auto headless_mix = nusk_ws_server::audio::build_mixer(settings).state();
  auto auth_cfg = load_auth();
  // No engine: no control ring (messages have nowhere to go, Play and Record are refused).
  out.state = std::make_shared<ServerState>(engine::stream::ControlProducer{}, std::move(headless_mix), std::move(settings),
                                            std::make_shared<engine::playback::PlaybackState>(),
                                            std::make_shared<engine::recording::RecordingState>(), std::nullopt, 0,
                                            std::move(auth_cfg));
  out.server = std::make_unique<NuskServer>(out.state, nullptr, nusk_ws_server::DecodeCache(cache_budget));
  out.headless = true;
  return out;
}

bool start_audio_management(std::unique_ptr<NuskServer>& server, kit::Receiver<RestartRequest> restart_rx,
                            kit::Receiver<PreloadRequest> preload_rx, SharedState state) {
  auto shared_server = std::make_shared<std::unique_ptr<NuskServer>>(std::move(server));
  auto rrx = std::make_shared<kit::Receiver<RestartRequest>>(std::move(restart_rx));
  auto prx = std::make_shared<kit::Receiver<PreloadRequest>>(std::move(preload_rx));
  const bool started = startup_step("the audio-management thread", [&] {
    service_hooks().spawn_thread([shared_server, rrx, prx, state] {
      audio_management_thread(std::move(*shared_server), std::move(*rrx), std::move(*prx), state);
    });
  });
  if (started) return true;
  // Without the loop nobody owns the engine: the show stops, and the state runs as a headless
  // start.
  if (*shared_server) run_on_temporary_runtime(stop_show_at_startup(**shared_server, *state));
  return false;
}

void background_init(shell::AppHandle app) {
  // Every step's failure is logged and start-up goes on without what the step would have given,
  // so the server still comes up (without an engine when the failure took it).
  splash_status(app, "Initializing Audio Engine");
  EngineStart engine;
  if (!startup_step("the audio engine", [&] { engine = start_engine(); })) {
    if (!startup_step("the headless state", [&] {
          engine = start_headless(default_settings(nusk_core::paths::read_auth_settings()), decode_cache_budget());
        }))
      return;
  }
  SharedState state = engine.state;
  set_exit_state(state);

  const bool engine_ok = startup_step("the active song", [&] {
    const bool rebuild = run_on_temporary_runtime(startup_session_check(*state));
    if (rebuild) run_on_temporary_runtime(startup_audio_restart(*engine.server, state));
  });
  if (!engine_ok && engine.server->stream)
    (void)startup_step("the headless state", [&] { run_on_temporary_runtime(stop_show_at_startup(*engine.server, *state)); });

  splash_status(app, "Loading Setlist");
  (void)startup_step("the setlist preload", [&] {
    // At the rate the engine runs at, which is what its rebuilds look for in the cache.
    const uint32_t preload_rate = state->engine.lock_blocking()->sample_rate;
    preload_startup_setlist(*engine.server, preload_rate);
  });

  // The WebSocket side's record of its connections, beside the show's state.
  auto connections = std::make_shared<nusk_ws_server::Connections>();
  std::shared_ptr<const nusk_ws_server::http::Router> router;
  (void)startup_step("the services", [&] {
    router = service_hooks().make_router(state, connections);
    auto [restart_tx, restart_rx] = kit::channel<RestartRequest>(nusk_ws_server::kRequestChannelCapacity);
    auto [preload_tx, preload_rx] = kit::channel<PreloadRequest>(nusk_ws_server::kRequestChannelCapacity);
    asio::co_spawn(ServerRuntime::get().io(),
                   install_request_senders(state, std::move(restart_tx), std::move(preload_tx)), asio::detached);
    (void)start_audio_management(engine.server, std::move(restart_rx), std::move(preload_rx), state);
  });

  splash_status(app, "Starting Server");
  (void)startup_step("the server", [&] {
    if (!router) return;
    auto& runtime = ServerRuntime::get();
    auto [ready_tx, ready_rx] = kit::signal();
    auto ready = std::make_shared<kit::SignalSender>(std::move(ready_tx));
    auto handle_socket = service_hooks().make_socket_handler(state, connections);
    asio::post(runtime.io(), [router, handle_socket, ready] {
      // The server serves until the process ends.
      static auto* server =
          new nusk_ws_server::http::Server(ServerRuntime::get().io().get_executor(), router, handle_socket);
      nusk_ws_server::http::start_server_task(*server, nusk_ws_server::http::kListenAddress,
                                              nusk_ws_server::http::kListenPort,
                                              [ready] { std::move(*ready).send(kit::Unit{}); });
    });
    app.state().manage(std::make_shared<AppState>(AppState{state}));
    (void)ready_rx.wait_blocking();
  });
  nusk_core::log(LogLevel::Info, kTarget, "Background init complete \u2014 audio engine ready");
  (void)startup_step("the windows", [&] {
    if (auto splash = app.get_window("splashscreen")) (void)splash->close();
    if (auto main = app.get_window("main")) (void)main->show();
  });
}

nusk_core::Status app_setup(const shell::AppHandle& app) {
  // The data folder is this run's already (take_data_folder): its lock held and the leftovers of a
  // crash removed before anything of this run writes to the library and before the server listens.
  std::thread(background_init, app).detach();
  return {};
}

shell::Builder make_builder() {
  shell::DesktopCommandSources sources;
  sources.mixer_state = shell::mixer_state_from<AppState>(
      [](const AppState& a) -> nusk_core::Result<nusk_core::json::Value> {
        auto mix = a.state->mixer_state.read_blocking();
        return nusk_core::audio_types::to_value(*mix);
      });
  sources.audio_devices = devices_as_values;
  shell::Builder b;
  b.plugin(shell::updater::updater_plugin())
      .plugin(shell::process_plugin())
      .setup(app_setup)
      .invoke_handler(shell::desktop_command_handler(std::move(sources)))
      .menu(shell::build_app_menu)
      .on_menu_event(shell::handle_menu_event);
  return b;
}

namespace {
// How long the exit waits for the loop to stop the show: the take's end through the engine, its
// writer's bound and the MIDI thread's fit in it.
constexpr std::chrono::seconds kExitLoopBound{10};
std::mutex g_exit_state_mu;
SharedState g_exit_state;
}  // namespace

void set_exit_state(SharedState state) {
  std::lock_guard lock(g_exit_state_mu);
  g_exit_state = std::move(state);
}

void end_process(int code) {
  SharedState state;
  {
    std::lock_guard lock(g_exit_state_mu);
    state = g_exit_state;
  }
  // The show stops on the audio-management loop, which owns the stream; when the loop does not
  // manage it in time (or none runs), here, leaving the stream to the process's end.
  if (state && !stop_show_on_loop_for_exit(kExitLoopBound)) {
    nusk_ws_server::ShowStop how;
    how.engine_alive = true;
    run_on_temporary_runtime(nusk_ws_server::stop_show(*state, std::move(how)));
  }
  close_jack_clients_for_exit();
  if (!nusk_ws_server::kit::BlockingPool::global().wait_idle(std::chrono::seconds(3)))
    nusk_core::log(LogLevel::Warn, kTarget, "Exiting while background work is still running");
  std::fflush(nullptr);
  std::_Exit(code);
}

void close_jack_clients_for_exit() {
  nusk_ws_server::close_midi_outputs();
  nusk_platform::jack::close_resumed();
}

int run(const shell::BackendFactory& backend) {
  // Every phone, tablet and browser tab holds descriptors: take all the system allows before the
  // listener sizes its caps from the limit.
  nusk_ws_server::http::raise_descriptor_limit();
  shell::Builder builder = make_builder();
  auto ctx = shell::build_context_on_thread(shell::embedded_ui());
  if (!ctx.ok()) {
    std::fprintf(stderr, "error while building the application context: %s\n", ctx.error().to_string().c_str());
    return 101;
  }
  auto app = std::move(builder).build(std::move(*ctx), backend);
  if (!app.ok()) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().to_string().c_str());
    return 101;
  }
  return (*app)->run();
}

}  // namespace nusk_kivo_lib
