#pragma once
// The recording writer: one thread per recording that takes the engine's filled recording blocks,
// writes their channels into WAV (32-bit float) or MP3 files, gives every block back to the engine
// and, once the engine has ended the recording and the ring is drained, finalises the files and
// hands back the list of finished files together with the writer's ends of the recording rings.
//
// Files are opened exclusively: a name that is taken gets "_2", "_3", ... before the extension, up
// to the "_999" every recording name keeps room for (a file finding no free name then is not
// made). A WAV file whose data would pass the 32-bit size fields is finalised and the take continues in
// the next numbered file. A write that fails is logged once for its file; that file stops there
// and is finalised valid with what reached it, while the other files go on. A file that never got
// its header onto the disk is removed. The ring pair comes back on every path.
//
// Each block goes back to the engine as soon as it is written. While the take runs, every few
// seconds each WAV file's size fields are rewritten for what the file holds and every file is
// synced to the disk, so a crash or a power loss leaves files that read back with all but the
// last seconds.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio_engine/recording.hpp"
#include "core/recording_paths.hpp"
#include "core/result.hpp"
#include "show/recording/audio_file.hpp"
#include "show/recording/wav_file.hpp"

namespace nusk_ws_server {

// ---- the writer ----

// A file of the take that a failure stopped: its name, the error, and the frames it keeps (a
// file that could not be created or never got its header keeps nothing and is not on the disk).
struct FailedFile {
  std::string file;  // as paths::log_path shows it
  std::string error;
  uint64_t frames_kept = 0;
  bool kept = false;  // the file is on the disk, valid, with frames_kept frames
  bool operator==(const FailedFile&) const = default;
};

// What one recording's writer needs; the thread owns all of it.
struct WriterJob {
  // The mono files first (one per recorded input, in order), then the stereo mix file.
  std::vector<std::filesystem::path> paths;
  // The folder the paths are in, held open: when given, the files (and the next parts of those
  // that reach their size limit) are made in it by their file names and removed from it the same
  // way, wherever the folder has moved since, and the files are named where it is at the moment
  // (in the log lines, the failures told and the finished list). Without it, the paths as they are.
  std::shared_ptr<const nusk_core::songs::RecordingsFolder> folder;
  // "mp3" (exactly) makes MP3 files; any other text makes WAV files.
  std::string format;
  nusk_audio_engine::recording::WriterRingPair rings;
  // Only `active` is read: the writer ends once it is false and the filled ring is empty.
  std::shared_ptr<nusk_audio_engine::recording::RecordingState> state;
  size_t mono_count = 0;  // leading paths that are mono files
  uint32_t sample_rate = 0;
  // Told of each file the writer gives up on, once, as it gives up (from any of the writer's
  // threads): a file that could not be created, whose write failed (with the frames it keeps) or
  // that could not be finalised. When no file of the take is left to write, the writer also
  // clears `state->active`: the take ends (the engine stops recording, the transport plays on).
  std::function<void(const FailedFile&)> file_failed;
};

// How often a running take is brought up to date on the disk.
inline constexpr std::chrono::milliseconds kCheckpointInterval{2000};

// Injection points; the defaults are what the program uses.
struct WriterOptions {
  uint64_t max_wav_data_bytes = kMaxWavDataBytes;  // per file, rounded down to whole frames
  // Opens one file of the take; when empty, open_exclusive_file (in the job's folder, when it has
  // one).
  TargetOpener open;
  std::chrono::milliseconds checkpoint_interval = kCheckpointInterval;
};

struct WriterResult {
  // Finished files in path order (the parts of a rolled-over file in their order), each as
  // paths::log_path shows it. Only files whose header and size fields reached the disk.
  std::vector<std::string> files;
  // The same files where they are on the disk.
  std::vector<std::filesystem::path> paths;
  // The job's folder, held open still: whoever announces the take tells from it where the files
  // are then, and whether they are still in their song's folder.
  std::shared_ptr<const nusk_core::songs::RecordingsFolder> folder;
  // Frames the take holds (taken from the engine and written).
  uint64_t frames = 0;
  nusk_audio_engine::recording::WriterRingPair rings;
  // Files cut short or never written, in path order.
  std::vector<FailedFile> failed;
  // Frames the engine could not hand over for want of a free block (from the recording state).
  uint64_t dropped_frames = 0;
  uint32_t sample_rate = 0;  // the take's rate
};

// The writer thread's body: opens the files, writes blocks until the recording has ended and the
// ring is drained, finalises the files. Never throws; returns the ring pair on every path.
WriterResult run_recording_writer(WriterJob job, const WriterOptions& options = {});

// A running writer, seen by whoever ends the recording. The thread runs on whether or not the
// handle is kept; dropping the handle never waits.
class RecordingWriterHandle {
 public:
  RecordingWriterHandle() = default;
  RecordingWriterHandle(RecordingWriterHandle&&) noexcept = default;
  RecordingWriterHandle& operator=(RecordingWriterHandle&&) noexcept = default;

  // False for a default-constructed or moved-from handle.
  bool valid() const { return shared_ != nullptr; }
  // True once the writer has ended (its result may already be taken).
  bool finished() const;
  // Waits at most `timeout` for the writer to end and takes its result. Nothing when the writer
  // is still running at the bound or the result was already taken.
  std::optional<WriterResult> wait_for(std::chrono::milliseconds timeout);
  // The result without waiting: nothing while the writer runs or once the result is taken.
  std::optional<WriterResult> try_take() { return wait_for(std::chrono::milliseconds(0)); }
  // Calls `fn` once when the writer ends: from the writer thread just after the result is out (a
  // waiter may take it first), or at once when it has ended already. Replaces an earlier
  // callback. Lets asynchronous code wait without blocking a thread.
  void on_finished(std::function<void()> fn);

  struct Shared;

 private:
  friend RecordingWriterHandle start_recording_writer(WriterJob job, WriterOptions options);
  explicit RecordingWriterHandle(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// Starts the writer on a thread of its own. When no thread can be started the handle is finished
// at once, with no files and the ring pair.
RecordingWriterHandle start_recording_writer(WriterJob job, WriterOptions options = {});

}  // namespace nusk_ws_server
