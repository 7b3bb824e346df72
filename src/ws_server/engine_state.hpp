#pragma once
// Putting an engine into the server state, or taking the state to running without one.
//
// After every rebuild the new engine gets the running mix before anyone is told the rebuild is
// done: the rate comes first (so that effect settings computed from then on fit the new engine),
// then the engine's handles, then the mix as the state holds it at that moment. A mix stored
// before its messages are sent (as the song and configuration operations do) therefore reaches
// the new engine whichever engine its own messages went to.
//
// Without an engine (a rebuild that failed, a device that went away) the state looks as after a
// headless start: the transport stopped and announced, MIDI playback ended, a running take
// finished, no recording ring (so a recording is refused), control messages going nowhere and no
// song length.
#include "ws_server/server.hpp"
#include "ws_server/state.hpp"

namespace nusk_ws_server {

kit::Task<void> install_engine(ServerState& state, EngineHandles handles);

kit::Task<void> install_no_engine(ServerState& state);

// The running mix to the engine, in one batch, at the running rate.
kit::Task<void> send_running_mix(ServerState& state);

// The song's length: the longer of its file tracks (as the engine was built) and its parsed MIDI
// tracks, at the running rate; stored in the state and handed to the engine, which plays on to
// the end of the MIDI tracks. 0 while no engine runs.
kit::Task<void> update_song_length(ServerState& state);

}  // namespace nusk_ws_server
