#pragma once
// The transport commands: play, stop, record and seek on the shared server state. The client
// message dispatch and the REST transport route both run them; a client message logs each
// command under the target "nusk_ws_server::handlers", the REST route writes no log lines.
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/result.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

enum class TransportLog { Log, Quiet };

// Why a Play is refused without an engine.
inline constexpr std::string_view kNoAudioEngine = "Cannot play: the audio engine is not running";

// Every command below is refused with its reason when the engine did not take it (its control
// queue stayed full, see ServerState::send_control): nothing is then announced for it.

// Plays from the position the engine will have when it takes the Play (ServerState::
// expected_position: a Seek sent just before counts, applied or not), with a two-bar count-in
// before it when that position is not 0 and the song has a tempo (without one, from the start);
// then MIDI playback starts and the clients hear the transport runs. A Seek, Stop or start that
// goes in while the Play is prepared (another screen's) is not overwritten: the Play is sent only
// from the position it counted in to, and otherwise counts in again (MIDI start with it), as if it
// had come after that command. Under Panic the transport runs as ever (the buses silent) and the
// MIDI outputs stay silent until ClearPanic.
// Refused without an engine (nothing starts, nothing is announced).
kit::Task<nusk_core::Status> transport_play(ServerState& state, TransportLog log);
// Stops: a running recording is finished (its stop also stops the engine and announces it),
// otherwise the engine stops and the clients hear it; then MIDI playback ends and the active song
// is saved.
kit::Task<nusk_core::Status> transport_stop(ServerState& state, TransportLog log);
// Starts a recording of the active song, with the same count-in as play (made again, as there,
// for a position moved while the take is prepared), then MIDI playback. A
// recording that cannot start is refused with the reason (nothing else happens); a Record while a
// take runs changes nothing and is no failure.
kit::Task<nusk_core::Status> transport_record(ServerState& state, TransportLog log);
// Moves the engine to `position_secs` (negative or NaN as 0, past the end of a song with a length
// as the end) and, while an engine runs, broadcasts the position it moved to with its bar and beat.
kit::Task<nusk_core::Status> transport_seek(ServerState& state, double position_secs, TransportLog log);

// For tests: the hook a Play or Record awaits once it is prepared (count-in, take and MIDI
// playback), just before it tells the engine to start; an empty function removes it.
enum class StartStep { Play, Record };
void set_start_hook_for_tests(std::function<kit::Task<void>(StartStep)> hook);

// Whether a recording runs.
kit::Task<bool> recording_active(ServerState& state);

// A Panic (`set` true) or ClearPanic (`set` false) that changed the panic flag from `before` and
// that the engine of `generation` did not take (its control queue stayed full, reserve and all).
// While that engine is still the state's, the command is refused (true comes back) and the flag
// goes back to `before` if it still holds `set` (a command that came since keeps its own). Once
// another engine has been installed, or the engine taken away for one, the command holds (false
// comes back): an installation gives the new engine the flag as it is, and this command's change
// stays in it.
kit::Task<bool> refuse_panic_change(ServerState& state, uint64_t generation, bool set, bool before);

}  // namespace nusk_ws_server
