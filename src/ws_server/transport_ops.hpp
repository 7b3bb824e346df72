#pragma once
// Recording start and stop, and MIDI playback start, stop and seek, on the shared server state.
// The client message dispatch, the REST transport route and the audio-management loop call them.
//
// Recording: start turns the settings into a list of files, hands the engine's recording ring to
// a writer thread, tells the engine to record and announces it; stop tells the engine to stop,
// waits (with a bound) for the writer, takes the ring back and announces the finished files.
// Log lines of the recording operations have the target "nusk_ws_server::handlers".
//
// MIDI playback: one playback thread per play on the blocking pool, following the engine's
// position; starting always ends the previous thread first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "audio_engine/control.hpp"
#include "ws_server/kit/blocking.hpp"
#include "ws_server/state.hpp"

namespace nusk_ws_server {

// How long a stop waits for the writer to end, on the state's clock. When the writer is still
// running at the bound (the engine never applied the stop), the stop clears the recording's
// active flag itself and waits once more with the same bound.
inline constexpr std::chrono::seconds kWriterStopBound{5};

// Starts a recording into the song's "recordings" folder. `count_in` travels inside the Record
// message (a disabled one starts at position 0). Failures (folder not creatable, no recording
// ring) are logged and leave the engine, the recording state and the clients untouched.
kit::Task<void> start_recording(ServerState& state, std::string song_name,
                                nusk_audio_engine::stream::CountIn count_in);

// Why a recording cannot start now, or nothing: while no engine runs (a headless start, a failed
// rebuild, a lost device) there is no recording ring to record into.
kit::Task<std::optional<std::string>> recording_refusal(ServerState& state);

// Stops the recording: StopRecording to the engine, both false flags broadcast, then, when a
// writer runs, waits for it, takes the ring back, logs and broadcasts `RecordingCompleted`.
kit::Task<void> stop_recording(ServerState& state);

// For the audio-management loop before an engine restart: when a writer is still running, the
// take is finished exactly as stop_recording finishes it, so its files are complete and the ring
// is back before the engine (and its rings) are replaced. Nothing when no writer runs.
kit::Task<void> finish_recording_before_restart(ServerState& state);

// For the audio-management loop once the engine has ended a recording by itself (song end):
// collects a writer that has already finished, returning its ring and announcing its files.
// Nothing while the writer still runs or when there is none.
kit::Task<void> collect_finished_recording(ServerState& state);

// Starts MIDI playback of the active song's MIDI tracks (ending a running playback first).
// Nothing when the song has no MIDI tracks.
kit::Task<void> start_midi_playback(ServerState& state);
// Ends the running playback thread and waits for it; nothing when none runs.
kit::Task<void> stop_midi_playback(ServerState& state);
// Moves MIDI playback to `frames` by moving the engine there (ControlMessage::Seek): a running
// playback thread repositions itself from the engine's seek flag (All Notes Off, then on from
// the new position). A caller that sends the engine its Seek itself needs no call here. A full
// control ring loses the seek, as it loses any transport message.
kit::Task<void> seek_midi_playback(ServerState& state, uint64_t frames);

// The finished-file list as the completion log line shows it: ["a", "b\"c"].
std::string quoted_path_list(const std::vector<std::string>& files);

}  // namespace nusk_ws_server
