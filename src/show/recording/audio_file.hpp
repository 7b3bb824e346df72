#pragma once
// One output file of a take, whatever its format: where its bytes go (a RecordingTarget, a plain
// file in the program, a failing one in tests) and the buffered writing every format shares. The
// formats are in wav_file.hpp and mp3_file.hpp; the take writer (recording_writer.hpp) drives them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace nusk_ws_server {

// ---- where a file's bytes go ----

// One open output file. The writer's own files are plain files; tests put failing ones in place.
class RecordingTarget {
 public:
  virtual ~RecordingTarget() = default;
  // Appends bytes at the end. Returns how many were written: all of them, or fewer together with
  // the error that stopped the rest.
  struct Appended {
    size_t written = 0;
    std::optional<nusk_core::Error> error;
  };
  virtual Appended append(std::span<const std::byte> bytes) = 0;
  // Overwrites bytes at an offset without moving the end.
  virtual nusk_core::Status write_at(uint64_t offset, std::span<const std::byte> bytes) = 0;
  // Cuts the file to `size` bytes.
  virtual nusk_core::Status truncate(uint64_t size) = 0;
  // Makes what was written so far durable (its data, and the size the file has).
  virtual nusk_core::Status sync() { return {}; }
  virtual nusk_core::Status close() = 0;
};

// The outcome of opening exactly one path: a target, or `exists` when the name is taken, or the
// error that prevented the file.
struct OpenOutcome {
  std::unique_ptr<RecordingTarget> target;
  bool exists = false;
  std::optional<nusk_core::Error> error;
};
// Called from several threads at once (the mono files of a take are written in parallel).
using TargetOpener = std::function<OpenOutcome(const std::filesystem::path&)>;

// Creates exactly `path` as a new plain file (exclusive, write-only, mode 0666 before the
// process's file-creation mask); never opens or replaces an entry that exists.
OpenOutcome open_exclusive_file(const std::filesystem::path& path);
// The same for `path`'s file name in the open folder `dir_fd`, wherever that folder is now.
OpenOutcome open_exclusive_file_in(int dir_fd, const std::filesystem::path& path);

// ---- one file of a take ----

// An output file with an 8192-byte write buffer over its target. The first failed write stops the
// file; what reached it stays and is finalised.
class AudioFile {
 public:
  AudioFile(uint16_t channels, uint32_t rate, std::filesystem::path path, std::unique_ptr<RecordingTarget> target);
  virtual ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  uint16_t channels() const { return channels_; }
  const std::filesystem::path& path() const { return path_; }
  bool failed() const { return failed_; }
  // The error that stopped the file, handed out once; its text stays for the take's report.
  std::optional<nusk_core::Error> take_write_error() { return std::exchange(write_error_, std::nullopt); }
  const std::string& error_text() const { return error_text_; }

  // Whether the file on the disk has what a reader needs.
  virtual bool readable() const = 0;
  // Frames a reader finds in the file.
  virtual uint64_t frames_kept() const = 0;
  // Frames the file keeps once it is finalised: the whole frames on the disk.
  virtual uint64_t frames_on_disk() const = 0;
  // How many more samples the file takes before it is full (and the take goes on in the next
  // numbered file), given the largest data a file of the format may hold.
  virtual uint64_t samples_room(uint64_t max_data_bytes) const = 0;

  // `samples` interleaved for a stereo file.
  virtual void write_samples(std::span<const float> samples) = 0;

  // During the take: what is buffered goes to the file, the format brings the file's own
  // description of itself up to date, and the file is synced. A failure stops the file like a
  // failed write.
  void checkpoint();

  // Writes what is buffered, completes the file as its format wants it and closes it.
  nusk_core::Status finalise();

 protected:
  // What checkpoint() writes between the flush and the sync; nothing by default.
  virtual nusk_core::Status update_description() { return {}; }
  // What finalise() does before the file is closed.
  virtual nusk_core::Status complete() = 0;

  RecordingTarget& target() { return *target_; }
  uint32_t rate() const { return rate_; }
  uint64_t committed() const { return committed_; }  // bytes that reached the file

  void fail(nusk_core::Error e);
  void flush();
  // Writes past the buffer (what is buffered must have gone first).
  void direct(std::span<const std::byte> bytes);
  void append_bytes(std::span<const std::byte> bytes);

 private:
  uint16_t channels_;
  uint32_t rate_;
  std::filesystem::path path_;
  std::unique_ptr<RecordingTarget> target_;
  std::vector<std::byte> buf_;
  uint64_t committed_ = 0;
  bool failed_ = false;
  std::optional<nusk_core::Error> write_error_;
  std::string error_text_;
};

}  // namespace nusk_ws_server
