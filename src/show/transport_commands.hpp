#pragma once
// The transport commands: play, stop, record and seek on the shared server state. The client
// message dispatch and the REST transport route both run them; a client message logs each
// command under the target "nusk_ws_server::handlers", the REST route writes no log lines.
#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

enum class TransportLog { Log, Quiet };

// Why a Play is refused without an engine.
inline constexpr std::string_view kNoAudioEngine = "Cannot play: the audio engine is not running";

// Every command below is refused with its reason when the engine did not take it (its control
// queue stayed full, see ServerState::send_control): nothing is then announced for it.

// Plays from the engine's position, with a two-bar count-in before it when the position is not 0
// and the song has a tempo; then MIDI playback starts and the clients hear the transport runs.
// Refused without an engine (nothing starts, nothing is announced).
kit::Task<nusk_core::Status> transport_play(ServerState& state, TransportLog log);
// Stops: a running recording is finished (its stop also stops the engine and announces it),
// otherwise the engine stops and the clients hear it; then MIDI playback ends and the active song
// is saved.
kit::Task<nusk_core::Status> transport_stop(ServerState& state, TransportLog log);
// Starts a recording of the active song, with the same count-in as play, then MIDI playback. A
// recording that cannot start is refused with the reason (nothing else happens); a Record while a
// take runs changes nothing and is no failure.
kit::Task<nusk_core::Status> transport_record(ServerState& state, TransportLog log);
// Moves the engine to `position_secs` (negative or NaN as 0, past the end of a song with a length
// as the end) and, while an engine runs, broadcasts the position it moved to with its bar and beat.
kit::Task<nusk_core::Status> transport_seek(ServerState& state, double position_secs, TransportLog log);

// Whether a recording runs.
kit::Task<bool> recording_active(ServerState& state);

}  // namespace nusk_ws_server
