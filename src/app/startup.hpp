#pragma once
// The program's start-up: the log file, the shell registrations and its set-up hook, and the
// background start-up sequence that brings up the engine (or runs headless), the server state,
// the preload, the audio-management thread and the server, while the splash window shows progress.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/auth_settings.hpp"
#include "core/result.hpp"
#include "core/songs.hpp"
#include "core/types.hpp"
#include "platform/shell/shell.hpp"
#include "show/nusk_server.hpp"
#include "show/state/server_state.hpp"

namespace nusk_kivo_lib {

// What the desktop commands reach the server state through.
struct AppState {
  nusk_ws_server::SharedState state;
};

// ---- logging ----

// "nusk_kivo_<%Y-%m-%d_%H-%M-%S>.log" for a local date and time.
std::string log_file_name(const std::tm& local);

// The data folder and its log folder made (ensure_nusk_root: the legacy folder moved first, so
// that creating the log folder cannot make the move look unnecessary), then the new log file and
// both sinks, then the start-up line. The lines the move logged follow the start-up line. Nothing
// else in the data folder is touched: the start may yet find it another program's. Fails when the
// log file cannot be opened; nothing is logged then.
nusk_core::Result<std::string> start_logging();

// Takes the data folder for this run (claim_data_folder: its lock, its layout, the clean-up of
// what a crash left) once the log is open and before anything opens a device, a window or the
// port, and holds the lock until the process ends. When another running program holds it, says so
// at ERROR and on standard error and answers false, the data folder untouched: the start is to end
// there (kDataFolderInUseStatus).
bool take_data_folder();
inline constexpr int kDataFolderInUseStatus = 1;

// ---- the sequence ----

// The start-up settings from a loaded song and the stored access settings.
nusk_core::types::ServerConfig build_startup_config(const nusk_core::songs::Song& song,
                                                    const nusk_core::paths::AuthSettings& auth);

// Mappings and colour lists brought in line with the channel and bus names; the mappings copied
// into the stream settings.
void normalize_config(nusk_core::types::ServerConfig& config);

// The default settings with the stored access settings.
nusk_core::types::ServerConfig default_settings(const nusk_core::paths::AuthSettings& auth);

// Shows `text` in the splash window, when there is one (as a JSON string literal).
void splash_status(const nusk_platform::shell::AppHandle& app, std::string_view text);

// Restores the active song; true when the click is on and a tempo map is loaded, so the engine
// (built without a tempo map) must be rebuilt.
nusk_ws_server::kit::Task<bool> startup_session_check(nusk_ws_server::ServerState& state);

// Rebuilds the engine with the loaded tempo map; the new engine gets the mix the state holds.
nusk_ws_server::kit::Task<void> startup_audio_restart(nusk_ws_server::NuskServer& server,
                                                       nusk_ws_server::SharedState state);

// What the engine start of the sequence produced: the state and the server object.
struct EngineStart {
  nusk_ws_server::SharedState state;
  std::unique_ptr<nusk_ws_server::NuskServer> server;
  bool headless = false;
};

// Steps 2 to 14 of the sequence: library, settings, engine (or headless), server state.
EngineStart start_engine();
// The state of a headless start with `settings`: control messages going nowhere, no recording
// ring, no song length, and a server object without stream or cached audio (a decode cache of
// `cache_budget` bytes).
EngineStart start_headless(nusk_core::types::ServerConfig settings, uint64_t cache_budget);

// Starts the audio-management thread (through the service hooks) with the server object and the
// request receivers. When the thread cannot be started the error is logged at ERROR, the show
// stops (stop_show) and the state goes on as after a headless start; false comes back.
bool start_audio_management(std::unique_ptr<nusk_ws_server::NuskServer>& server,
                            nusk_ws_server::kit::Receiver<nusk_ws_server::RestartRequest> restart_rx,
                            nusk_ws_server::kit::Receiver<nusk_ws_server::PreloadRequest> preload_rx,
                            nusk_ws_server::SharedState state);

// The whole sequence, run on the start-up thread. A step that throws is logged at ERROR and the
// sequence goes on without it (without an engine when the step concerned the engine), so the
// thread never ends the process.
void background_init(nusk_platform::shell::AppHandle app);

// The shell's set-up hook: starts the start-up thread, returns at once.
nusk_core::Status app_setup(const nusk_platform::shell::AppHandle& app);

// The shell registrations and the desktop-command handler of the program.
nusk_platform::shell::Builder make_builder();

// Registers, builds the context on its own thread, builds the shell with `backend` and runs its
// event loop; returns the exit status (101 when the shell cannot be built).
int run(const nusk_platform::shell::BackendFactory& backend);

// Ends the process with `code` once the shell's loop has ended. The show stops first (stop_show):
// on the audio-management loop, which owns the stream, waited for at most 10 s, and otherwise
// here: a running take finished (its files complete), MIDI playback stopped and All Notes Off on
// every open MIDI output, the clients told. Then the program's JACK clients the stop leaves open
// are closed (close_jack_clients_for_exit), and tasks still running on the blocking pool (the
// save that follows a stop) finish, for at most 3 s; then the process ends without running static
// destructors, which would pull the logger and the libraries' state from under the threads that
// serve until the end (audio, server, MIDI).
[[noreturn]] void end_process(int code);

// Closes the JACK clients of the program that outlive the show's stop: the MIDI outputs, and the
// clients kept while their server stalled that it runs again (one it does not run is left, as
// closing it would wait for the server). A client a program leaves open at its end is removed by
// the server as a killed program's is: seconds per client, during which it answers nobody.
void close_jack_clients_for_exit();

// The server state end_process finishes a take of; set by the start-up once the state exists.
void set_exit_state(nusk_ws_server::SharedState state);

}  // namespace nusk_kivo_lib
