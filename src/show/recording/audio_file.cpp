/*
 * Creates recording files and writes to them through a RecordingTarget. AudioFile collects small
 * appends in a buffer and passes them on in order; PosixTarget turns them into system calls and
 * finishes partial writes. The first error is kept, and later appends are then ignored.
 */
#include "show/recording/audio_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.hpp"

namespace nusk_ws_server {

namespace fs = std::filesystem;
using nusk_core::Error;
using nusk_core::Status;
using nusk_core::paths::io_error;

namespace {

constexpr size_t kWriteBufferBytes = 8192;

// A plain file created by open_exclusive_file.
class PosixTarget final : public RecordingTarget {
 public:
  explicit PosixTarget(int fd) : fd_(fd) {}
  ~PosixTarget() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // On an error, written still tells how many bytes reached the file, so the caller's count stays
  // exact.
  Appended append(std::span<const std::byte> bytes) override {
    Appended a;
    while (a.written < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + a.written, bytes.size() - a.written);
      if (n < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so it is reported as EIO instead of looping forever.
      if (n <= 0) {
        a.error = io_error(n < 0 ? errno : EIO);
        break;
      }
      a.written += static_cast<size_t>(n);
    }
    return a;
  }

  Status write_at(uint64_t offset, std::span<const std::byte> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      // pwrite leaves the file position alone, so the next append continues where the last one
      // ended.
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return io_error(n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Status truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return io_error(errno);
    }
    return {};
  }

  Status sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return io_error(errno);
    }
    return {};
  }

  Status close() override {
    // Clearing fd_ first makes a second close, or the destructor, do nothing. EINTR is not
    // retried: Linux has already released the descriptor, and its number may be in use again.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return io_error(errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace

OpenOutcome open_exclusive_file(const fs::path& path) { return open_exclusive_file_in(AT_FDCWD, path); }

OpenOutcome open_exclusive_file_in(int dir_fd, const fs::path& path) {
  // With a directory descriptor only the last path component is used, so "a/b/take" opens "take"
  // inside that directory.
  const fs::path name = dir_fd == AT_FDCWD ? path : path.filename();
  OpenOutcome o;
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0)
    o.target = std::make_unique<PosixTarget>(fd);
  else if (errno == EEXIST)
    o.exists = true;
  else
    o.error = io_error(errno);
  return o;
}

AudioFile::AudioFile(uint16_t channels, uint32_t rate, std::filesystem::path path,
                     std::unique_ptr<RecordingTarget> target)
    : channels_(channels), rate_(rate), path_(std::move(path)), target_(std::move(target)) {
  buf_.reserve(kWriteBufferBytes);
}

AudioFile::~AudioFile() = default;

// Buffered data goes out first, then the description, so that the single sync covers both.
void AudioFile::checkpoint() {
  if (failed_) return;
  flush();
  if (failed_) return;
  if (Status st = update_description(); !st.ok()) return fail(st.error());
  if (Status st = target_->sync(); !st.ok()) fail(st.error());
}

// The target is closed even if completing failed; the earlier error is the one returned.
Status AudioFile::finalise() {
  Status st = complete();
  Status closed = target_->close();
  if (st.ok()) st = std::move(closed);
  return st;
}

void AudioFile::fail(Error e) {
  if (failed_) return;
  failed_ = true;
  error_text_ = e.to_string();
  write_error_ = std::move(e);
  buf_.clear();
}

void AudioFile::flush() {
  if (failed_ || buf_.empty()) return;
  direct(buf_);
  buf_.clear();
}

void AudioFile::direct(std::span<const std::byte> bytes) {
  auto a = target_->append(bytes);
  committed_ += a.written;
  if (a.error)
    fail(std::move(*a.error));
  else if (a.written < bytes.size())
    fail(io_error(EIO));
}

void AudioFile::append_bytes(std::span<const std::byte> bytes) {
  if (failed_) return;
  if (buf_.size() + bytes.size() > kWriteBufferBytes) {
    flush();
    if (failed_) return;
  }
  // The buffer is empty here, as any held bytes plus these exceed the limit and were flushed
  // above, so order is kept. With 8000 held, 300 more flush the 8000 and are then buffered.
  if (bytes.size() >= kWriteBufferBytes) {
    direct(bytes);
    return;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

}  // namespace nusk_ws_server
