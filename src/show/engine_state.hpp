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
// clients hear of it once. It never saves the song and never waits for the library.
#include <functional>
#include <optional>
#include <string>

#include "show/engine_start.hpp"
#include "show/state.hpp"

namespace nusk_ws_server {

// Installs the engine's handles in one assignment (a new generation), works out the song length
// with the MIDI tracks, then sends the mix the state holds, once; a mix the engine did not take is
// reported (see send_stored_mix).
kit::Task<Delivery> install_engine(ServerState& state, EngineHandles handles);

// Takes the engine's handles away for a rebuild (or the show's stop): the handles of no engine
// (nothing to send to, a still transport, no recording ring, no song length; the rate stays, as
// effect settings are still worked out at it) go in, in one assignment, a new generation. From
// then on Play and Record are refused and mix changes are only stored (the next engine gets the
// stored mix). True when the transport may have been announced playing on the engine taken away
// (it played, or a Play it took was announced): the caller then announces the stop.
kit::Task<bool> withdraw_engine(ServerState& state);

// How the show ends.
struct ShowStop {
  // The engine still runs its cycles (the process is quitting): a running take is ended through
  // the engine (StopRecording), which hands over its last block, and its writer is waited for
  // while the stream still runs. Otherwise the engine is gone and the take ends at once.
  bool engine_alive = false;
  // Told to the clients last, as an Error (a lost device, a failed rebuild); none on quit.
  std::optional<std::string> error;
  // Releases the stream; empty when the caller does not own it.
  std::function<void()> release_stream;
};

// Stops the show without an engine (see above). The clients hear TransportStateChanged and
// RecordingStateChanged (both false), RecordingCompleted when a take ran, then the error.
kit::Task<void> stop_show(ServerState& state, ShowStop how);

// The song's length: the longer of its file tracks (as the engine was built) and its parsed MIDI
// tracks, at the running rate; stored in the state and handed to the engine, which plays on to
// the end of the MIDI tracks. 0 while no engine runs.
kit::Task<void> update_song_length(ServerState& state);

}  // namespace nusk_ws_server
