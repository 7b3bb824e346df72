#pragma once
// Applying a stored song to the running server: its settings into the configuration, its mixer
// state into the engine (one batch of control messages) and the server state, its MIDI tracks,
// tempo map and regions; at start-up, restoring the setlist's active song or creating one.
// Clients hear of a change as ConfigChanged followed by MixerState.
#include "core/songs.hpp"
#include "ws_server/state.hpp"

namespace nusk_ws_server {

// Start-up: applies the current setlist's active song, or creates, saves and registers a song
// "My Song" from the running state and makes it the setlist's active song.
kit::Task<void> ensure_active_song(ServerState& state);

// Copies the song's stream, mapping, recording, tempo, regions and click settings into the
// configuration (stream settings, mappings and format only when the song has them).
kit::Task<void> apply_song_to_config(ServerState& state, Song song);

// Sends the song's mixer state to the engine in one batch, stores it and the song's topology and
// tracks, broadcasts ConfigChanged, re-reads the MIDI tracks, then broadcasts MixerState.
kit::Task<void> apply_song_to_mixer(ServerState& state, Song song);

// For a song whose topology differs from the running engine's: stores the new configuration and
// its fresh mixer state, asks the audio-management thread for a rebuild (waiting at most 10 s on
// the state's clock for its reply), then applies the song's mixer state.
kit::Task<void> apply_config_and_song(ServerState& state, Song song);

// The control messages that set one song's mixer state in the engine, channel by channel:
// volume, pan, mute, solo, each send's volume and pan, then the four effect messages.
std::vector<ControlMessage> mixer_control_messages(const MixerState& mix, float sample_rate);

}  // namespace nusk_ws_server
