#pragma once
// Putting an engine into the server state, and stopping the show when the engine goes.
//
// After every rebuild the new engine gets the running mix before anyone is told the rebuild is
// done: its handles go in first, as one unit (so effect settings computed from then on fit the
// new engine's rate), then the mix as the state holds it at that moment, sent once. A mix change
// is stored and sent under the mixer state's write lock, so it reaches the new engine whichever
// engine its own message went to.
//
// Stopping the show (a device that went away, a rebuild that failed, a start-up that could not
// keep its engine, the process's exit) is one operation: the take is ended through the flag its
// own writer watches and finished, MIDI playback stops and every open MIDI output gets All Notes
// Off (the outputs stay open), the engine's handles become no-engine ones (no control ring, no
// recording ring, no song length: Play and Record are refused), the stream is released, and the
// clients hear of it once. It never saves the song, and waits for the library only to announce a
// take, once the stream is released.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "show/nusk_server.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// Installs the engine's handles in one assignment (a new generation), works out the song length
// with the MIDI tracks, then sends the panic flag's state (Panic or ClearPanic, read while the new
// engine's producer side is held) and the mix the state holds, once, in one batch; a mix the
// engine did not take is reported (see send_stored_mix).
kit::Task<Delivery> install_engine(ServerState& state, EngineHandles handles);

// The engine taken away, its handles kept by whoever took it (a take on it is still ended through
// its control port), and whether the transport may have been announced playing on it (it played,
// or a Play it took was announced): whoever took it then announces the stop.
struct WithdrawnEngine {
  RunningEngine handles;
  bool played = false;
};

// Takes the engine's handles away for a rebuild (or the show's stop): the handles of no engine
// (nothing to send to, a still transport, no recording ring, no song length; the rate stays, as
// effect settings are still worked out at it) go in, in one assignment, a new generation. From
// then on Play and Record are refused and mix changes are only stored (the next engine gets the
// stored mix).
kit::Task<WithdrawnEngine> withdraw_engine(ServerState& state);

// How the show ends.
struct ShowStop {
  // The engine still runs its cycles (the process is quitting, or a rebuild takes a running engine
  // away): a running take is ended through the engine's kept control port (StopRecording), so the
  // render cycle hands over its last block, and its writer is waited for while the stream still
  // runs. Otherwise the engine is gone and the take ends at once.
  bool engine_alive = false;
  // Told to the clients last, as an Error (a lost device, a failed rebuild); none on quit.
  std::optional<std::string> error;
  // Releases the stream; empty when the caller does not own it.
  std::function<void()> release_stream;
  // The engine is taken away for a rebuild: the stop is announced and MIDI silenced only when a
  // take, the transport (or `was_playing`: the loop saw it play) or a MIDI playback ran.
  bool rebuild = false;
  bool was_playing = false;
};

// What the clients hear of a take the program cut off before it recorded anything: a rebuild, or
// a fault of the device (a stop with an error).
inline constexpr std::string_view kTakeCutOffByRestart =
    "The take was cut off by the audio restart before it recorded anything; its empty files were removed";
inline constexpr std::string_view kTakeCutOffByDeviceFault =
    "The take was cut off by the audio device fault before it recorded anything; its empty files were removed";

// Stops the show without an engine (see above). The clients hear TransportStateChanged and
// RecordingStateChanged (both false), what a take that ran came to (announce_take, which never
// waits for the song-index lock: the stop may end before the take is announced), then the error.
// A take the program cut off (a rebuild, or a stop with an error: a lost device) before it held a
// single frame, as in its count-in, is not announced as completed: its empty files are
// removed and the clients hear why with an Error (kTakeCutOffByRestart, kTakeCutOffByDeviceFault).
// On quit a take keeps its files, empty or not. A take whose song was deleted with its files is
// never announced as completed (kTakeWentWithDeletedSong).
kit::Task<void> stop_show(ServerState& state, ShowStop how);

// Stops MIDI playback and sends All Notes Off to every open MIDI output (the outputs stay open):
// what every stop of the show and every rebuild that ended a transport or a take does.
kit::Task<void> silence_midi(ServerState& state);

// The song's length: the longer of its file tracks (as the engine was built) and its parsed MIDI
// tracks, at the running rate; stored in the state and handed to the engine, which plays on to
// the end of the MIDI tracks. 0 while no engine runs.
kit::Task<void> update_song_length(ServerState& state);

}  // namespace nusk_ws_server
