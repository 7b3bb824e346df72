#pragma once
// The recording and MIDI playback operations the transport calls. Their implementations are
// placeholders until the recording and MIDI playback services are wired in: each does nothing.
#include <cstdint>
#include <string>

#include "audio_engine/control.hpp"
#include "ws_server/kit/wake.hpp"

namespace nusk_ws_server {

struct ServerState;

// Starts a recording of the song `song_name` (which selects the song folder). A count-in that is
// enabled travels inside the engine's Record message, so the engine starts at its `start` and
// records nothing before its `target`.
kit::Task<void> start_recording(ServerState& state, std::string song_name,
                                nusk_audio_engine::stream::CountIn count_in);
// Stops the running recording, waits for its files and announces them.
kit::Task<void> stop_recording(ServerState& state);

// Starts MIDI playback of the active song's tracks, replacing one that runs.
kit::Task<void> start_midi_playback(ServerState& state);
// Stops MIDI playback; returns once its thread has ended.
kit::Task<void> stop_midi_playback(ServerState& state);
// Moves MIDI playback to a position in frames.
kit::Task<void> seek_midi_playback(ServerState& state, uint64_t frames);

}  // namespace nusk_ws_server
