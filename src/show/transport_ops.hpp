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
// position; starting always ends the previous thread first. It sends nothing but All Notes Off
// while the state's panic flag is on, and goes on from the engine's position once it is off.
#include <chrono>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/recording_paths.hpp"
#include "core/result.hpp"

#include "audio_engine/control.hpp"
#include "kit/blocking.hpp"
#include "show/midi/midi_playback.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// How long a stop waits for the writer to end, on the state's clock. When the writer is still
// running at the bound (the engine never applied the stop), the stop clears the recording's
// active flag itself and waits once more with the same bound.
inline constexpr std::chrono::seconds kWriterStopBound{5};

// Why a Record cannot start while an engine runs: its recording ring is gone (a writer still
// finishing, or one that failed).
inline constexpr std::string_view kNoWriterRing = "No writer ring available for recording";
// Why a Record cannot start: no engine runs (none started, it went away, or a rebuild is taking it
// away).
inline constexpr std::string_view kCannotRecordNoEngine = "Cannot record: the audio engine is not running";

// A take ready to start: its files, ring and recording state prepared, its writer not started yet.
struct PreparedTake {
  bool already_running = false;  // a take was running: nothing changed, nothing is to be sent
  bool multitrack = false;
  size_t block_channels = 0;
  size_t files = 0;
  WriterJob job;                     // the writer's job, holding the engine's recording rings
  uint64_t generation = 0;           // the engine the rings came from
  bool started = false;              // begin_recording started the writer
  std::vector<std::filesystem::path> made_folders;  // made for the take, deepest first
};

// Everything of a recording start up to the engine's Record message: a finished writer left from
// an earlier take is collected first; then the recording ring, the take's folder and files for
// the settings, the ring topped up to two seconds at the running rate (blocks an earlier take
// left in it given back) and the recording state at the state's sample rate. The take goes to the
// song active as its folder is chosen, into the "recordings" folder of that song's folder as the
// disk has it then: both are read in one step under the song-index lock, which a rename holds
// while it moves the folder and puts the new name in the index. That "recordings" folder is made
// when missing, the song's folder never is; it is held open for the take, whose files are made in
// it wherever a rename moves it later. With no active song the take goes to the folder of "My
// Song", made with its missing parents. A Record while a take runs changes nothing
// (already_running). Refused, with the error the client is told and nothing changed (no folder
// made): no engine runs, there is no recording ring (a writer still finishing), or the folder
// cannot be made or opened (the active song's folder is gone).
kit::Task<nusk_core::Result<PreparedTake>> prepare_recording(ServerState& state);
// What begin_recording came to when it did not fail.
enum class RecordBegin {
  Started,  // the engine took the Record message and the take runs (or a take was running)
  Moved,    // a message that moves the position went in after `seen`: nothing was sent or undone
};

// The rest of the start: the Record message (with its count-in and the id the engine stores when
// it applies it) to the engine the take's rings came from and to no other; then, in one step under
// `writer_handle` with the check that this engine is still the state's, the writer is started, the
// take registered and its start announced (whoever takes the engine away afterwards finds the take
// there and ends it). When the engine did not take the message, or was taken away before the take
// was registered, the preparation is undone (the ring goes back to its engine if that still runs,
// no file is made, the folders made for the take go) and the reason comes back. Nothing for a take
// that was running.
kit::Task<nusk_core::Status> begin_recording(ServerState& state, PreparedTake& take,
                                             nusk_audio_engine::stream::CountIn count_in,
                                             nusk_audio_engine::playback::StartId start_id);
// The same, sent (when `seen` is given) only while the last message that moves the position is
// still the one `seen` names (the one the count-in was computed after): otherwise Moved comes back,
// with the take kept as it was for a new count-in and another call.
kit::Task<nusk_core::Result<RecordBegin>> begin_recording_from(ServerState& state, PreparedTake& take,
                                                               nusk_audio_engine::stream::CountIn count_in,
                                                               nusk_audio_engine::playback::StartId start_id,
                                                               std::optional<PositionSeen> seen);
// prepare_recording and begin_recording, with a new start id.
kit::Task<nusk_core::Status> start_recording(ServerState& state, nusk_audio_engine::stream::CountIn count_in);

// Stops the recording: StopRecording to the engine, both false flags broadcast, then, when a
// writer runs, finishes it (finish_writer) and announces the take (announce_take). When the
// engine did not take the message (its ring stayed full) nothing is announced, the take goes on,
// and the reason comes back. Without an engine the take is ended through its writer's flag.
kit::Task<nusk_core::Status> stop_recording(ServerState& state);

// What the clients are told, as an Error the moment a take's writer gives up on a file: the file
// cut short after the time it keeps, or failed with nothing kept.
std::function<void(const FailedFile&)> failed_file_announcer(ServerState& state, uint32_t rate);

// Takes the take out of `writer_handle` (nothing when none is stored).
kit::Task<std::optional<RunningTake>> take_writer(ServerState& state);

// A take whose writer has ended.
struct FinishedTake {
  std::vector<std::string> files;               // the files that read back, as the log shows them
  std::vector<std::filesystem::path> paths;     // the same files on the disk
  uint64_t frames = 0;                          // the frames the take holds
  // The folder the files were made in, held open (none for a take started without one).
  std::shared_ptr<const nusk_core::songs::RecordingsFolder> folder;
  // The folders made for the take, deepest first (that folder, and with no active song the
  // default song's folder).
  std::vector<std::filesystem::path> made_folders;
};

// Waits for a take's writer, `first_bound` at first (on the state's clock), then ends the take
// itself through the flag its writer watches and waits once more with the stop's bound. Once the
// writer has ended, its ring goes back to the engine it came from (dropped when another engine
// runs now) and what went wrong in the take is logged and announced with `Error` broadcasts. The
// take, or nothing when the writer has not ended: its handle is then kept for a later collection.
kit::Task<std::optional<FinishedTake>> finish_writer(ServerState& state, RunningTake take,
                                                     kit::Clock::duration first_bound = kWriterStopBound);

// How a take ended, for what is said of it.
struct TakeEnding {
  // The completion's log line, "<completed>: <files>", and its target.
  std::string_view target = kHandlersLogTarget;
  std::string_view completed = "Recording completed";
  // The program cut the take off (a rebuild, a device fault): the Error the clients hear when the
  // take holds no frame.
  std::optional<std::string_view> cut_off;
  // An Error the clients hear after what the take came to (a device fault's reason).
  std::optional<std::string> then_error;
};

// What the clients hear of a take whose song was deleted with its files while it recorded.
inline constexpr std::string_view kTakeWentWithDeletedSong =
    "The take went with its song, deleted with its files during the take; none of its files was kept";

// Announces what a take whose writer has ended came to, the one decision for every way a take
// ends (a stop, the song's end, a rebuild, a device fault, quitting). Made under the song-index
// lock, under which a delete moves its song's folder aside and a rename moves it: while the take's
// folder is still in a song folder of the songs folder, `RecordingCompleted` is queued under that
// lock with the files where they are then (logged at INFO as `how` says); otherwise the song was
// deleted with its files, and no completion is sent: every client gets the Error
// kTakeWentWithDeletedSong (logged at WARN with the files). The take's files are all in one folder,
// so a multitrack take is announced whole or not at all. A take `how` names as cut off that holds
// no frame is not announced either: its empty files are removed, with the folders made for it
// that it leaves empty, and the clients hear the cut-off Error. A take after which no file was kept
// (every file failed: the Error of each told why) is not announced at all: nothing more is told,
// and the folders made for it go as for a cut-off take. `how.then_error` follows, under the same
// lock.
//
// Never waits for the lock: while it is free the take is announced before this returns; while a
// library change holds it, the announcement is a task of its own on the caller's executor that
// queues for the lock (whose waiters are served in turn, so announcements, and the next take's
// start, keep their order) and this returns at once. `state` must outlive that task.
kit::Task<void> announce_take(ServerState& state, FinishedTake take, TakeEnding how = {});

// Collects a writer that has already finished (one that outlasted a stop's bound, or the song's
// end): its ring goes back and the take is announced as by a stop. Nothing while the writer
// still runs or when there is none.
kit::Task<void> collect_finished_recording(ServerState& state);

// How long a stop waits for the MIDI playback thread to end, on the state's clock; a thread still
// running then is left to end by itself.
inline constexpr std::chrono::seconds kMidiStopBound{2};

// Where MIDI playback starts: the engine's start position and the id of the message that starts
// the engine (audio_engine/playback.hpp's next_start_id gives it).
struct MidiStart {
  uint64_t frames = 0;
  nusk_audio_engine::playback::StartId id;
};

// Ends a running playback, then opens the outputs of the active song's MIDI tracks (kept open from
// earlier plays) and places every track at the start, on the blocking pool. Call it before the
// engine is told to start. Nothing when the song has no MIDI tracks.
kit::Task<void> prepare_midi_playback(ServerState& state, MidiStart start,
                                      std::optional<PreparedMidiPlayback>& prepared);
// Right after the engine was told to start: sends the events at the start at once, then runs the
// playback thread that follows the engine ("MIDI playback started"). Returns the playback's
// generation; nothing (0) without a prepared playback.
kit::Task<uint64_t> launch_midi_playback(ServerState& state, std::optional<PreparedMidiPlayback>& prepared);
// Both, for a playback of an engine that is started otherwise (or already runs).
kit::Task<void> start_midi_playback(ServerState& state, MidiStart start);
// Ends the running playback thread and waits for it, at most kMidiStopBound; nothing when none
// runs.
kit::Task<void> stop_midi_playback(ServerState& state);
// The same, but only when the playback running is still `generation` (a playback started since is
// left alone).
kit::Task<void> stop_midi_playback(ServerState& state, uint64_t generation);
// The generation of the playback running, 0 when none.
kit::Task<uint64_t> midi_playback_generation(ServerState& state);
// Moves MIDI playback to `frames` by moving the engine there (ControlMessage::Seek): a running
// playback thread repositions itself at the seek's target (All Notes Off, then on from
// the new position). A caller that sends the engine its Seek itself needs no call here.
kit::Task<Delivery> seek_midi_playback(ServerState& state, uint64_t frames);

// The finished-file list as the completion log line shows it: ["a", "b\"c"].
std::string quoted_path_list(const std::vector<std::string>& files);

}  // namespace nusk_ws_server
