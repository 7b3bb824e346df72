#pragma once
// Applying a stored song to the running server: its settings into the configuration, its mixer
// state into the engine (one batch of control messages) and the server state, its MIDI tracks,
// tempo map and regions; at start-up, restoring the setlist's active song or creating one.
// Clients hear of a change as ConfigChanged followed by MixerState.
#include <optional>
#include <string>

#include "core/songs.hpp"
#include "show/state/engine_build.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// Start-up: applies the current setlist's active song, or creates, saves and registers a song
// "My Song" from the running state and makes it the setlist's active song.
kit::Task<void> ensure_active_song(ServerState& state);

// Copies the song's stream, mapping, recording, tempo, regions and click settings into the
// configuration (stream settings, mappings and format only when the song has them).
kit::Task<void> apply_song_to_config(ServerState& state, Song song);

// Stores the song's mixer state and sends it to the engine in one batch (under the mixer state's
// write lock), stores the song's topology and tracks, broadcasts ConfigChanged, re-reads the MIDI
// tracks (from the song's folder), then announces the stored mix (announce_stored_mix). A mix the
// engine did not take is reported as send_stored_mix reports it.
kit::Task<Delivery> apply_song_to_mixer(ServerState& state, Song song);

// Completes settings (posted ones, or a song's) in place: one input mapping entry per channel name
// (device channel = position, mono) and one output entry per bus name (device channel =
// 2 × position, stereo) when the counts differ, colours cut or padded with null to the name
// counts, and the stream settings' mappings set to the top-level ones.
void complete_config(ServerConfig& cfg);

// Copies what a song stores of the settings into `cfg` (the rebuilding load's column of the song
// settings table, core/song_settings.hpp): its names, colours, tracks, click, tempo source,
// regions file and recording options, and its stream settings and channel mappings where it has
// them. Nothing is completed.
void copy_song_settings(ServerConfig& cfg, const Song& song);

// The settings `running` turns into when `song` is applied: copy_song_settings, then the mappings
// completed to one entry per channel and bus.
ServerConfig song_settings(const ServerConfig& running, const Song& song);

// What a restart request came to.
struct RestartOutcome {
  enum class Kind {
    NoEngineThread,  // no audio-management thread to ask (yet): nothing was rebuilt
    Done,            // the new engine runs
    Failed,          // the rebuild failed, or could not be asked for; `error` says why
    Pending,         // no answer within the wait: the rebuild goes on
  };
  Kind kind = Kind::NoEngineThread;
  std::string error;
};

// What the asker of a change that rebuilt the engine is told of the rebuild: its error when it
// failed (or could not be asked for, as when the audio thread is still busy with earlier ones);
// success otherwise, a rebuild still going on after the wait included.
nusk_core::Status restart_status(const RestartOutcome& outcome);

// Asks the audio-management thread to rebuild the engine for `config` (relative paths in the
// folder of `song`, else of the active song) and waits at most 10 s on the state's clock, for room
// in the thread's queue and its answer together: a request that found no room by then is not sent
// (Failed, told to the log and the clients). The restart sender stays locked meanwhile, so a second
// caller waits for this restart.
kit::Task<RestartOutcome> request_restart(ServerState& state, ServerConfig config,
                                          std::optional<std::string> song = std::nullopt);

// For a song the running engine cannot play: stores the song's settings (song_settings) and its
// mixer state, loads its tempo map, asks for a rebuild in the song's folder (the new engine gets
// the song's mix, once, before the rebuild is answered), then applies the song's mixer state
// (sending it again only when no audio-management thread could be asked).
kit::Task<RestartOutcome> apply_config_and_song(ServerState& state, Song song);

// The engine step of a song or setlist load, `rebuild` when the song needs a new engine
// (song_rebuild_need): apply_config_and_song; else the song's settings (apply_song_to_config) and
// then its mix and topology (apply_song_to_mixer) on the running engine, so the settings its
// clients are told of are the song's whole. Answers what the load's asker hears of the engine
// (restart_status).
kit::Task<nusk_core::Status> apply_loaded_song(ServerState& state, const Song& song, bool rebuild);

// The end of a song or setlist load, after its engine step: when `rebuilt`, the song's settings
// stored (apply_song_to_config) once more; else its tempo map loaded (apply_config_and_song has
// loaded it after a rebuild); its regions loaded and announced.
kit::Task<void> settle_loaded_song(ServerState& state, const Song& song, bool rebuilt);

// Whether `song` needs a new engine: its settings (song_settings of the running ones) against
// what the running engine was built from, its files resolved in its own folder.
kit::Task<RebuildNeed> song_rebuild_need(ServerState& state, const Song& song);

// The control messages that set a mixer state in the engine: every setting the engine has a
// message for. Channel by channel: volume, pan, mute, solo, each send's volume, pan, mute and
// hidden flag, then the four effect messages; then bus by bus: volume and mute.
std::vector<ControlMessage> mixer_control_messages(const MixerState& mix, float sample_rate);

// Sends the mix the state holds to the engine in one batch, at the running rate, under the mixer
// state's lock (so no mix change slips between the copy and the send; the lock is held for the
// send's bounded wait). With `panic_state` (a new engine), Panic or ClearPanic goes first, as the
// panic flag is when the batch goes in. A mix the engine did not take (its ring stayed full) is
// logged at ERROR and announced with an Error.
kit::Task<Delivery> send_stored_mix(ServerState& state, bool panic_state = false);

// Broadcasts MixerState with the mix the state holds, under the mixer state's lock: every mix
// change is announced under that lock too, so the clients end with the stored mix whatever
// changed while the mix was being replaced, and a change made meanwhile is never undone on their
// screens by an older copy.
kit::Task<void> announce_stored_mix(ServerState& state);

// The mix for new settings with a saved mix carried over: a mixer built from `cfg`, then every
// setting of the saved channels and buses. Channels are matched by position among the ordinary
// channels and the click channel to the click channel; sends by bus id; buses by position. Names
// come from `cfg`; what has no match keeps a new mixer's defaults.
MixerState carry_mix_over(const MixerState& saved, const ServerConfig& cfg);

}  // namespace nusk_ws_server
