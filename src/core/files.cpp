// The file helpers every library writer and reader uses: bounded whole-file reads, atomic writes,
// temporary files, no-replace renames, folder listings, and the errors they report.
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/hex.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace nusk_core::paths {
namespace {

std::atomic<int> g_rename_failure{0};

// The kind of a library error rides in its cause, which display never shows.
constexpr std::string_view kNameConflict = "name conflict";
constexpr std::string_view kNotFound = "not found";
constexpr std::string_view kNameTooLong = "name too long";

Error tagged(std::string message, std::string_view tag) { return Error(std::move(message), Error(std::string(tag))); }
bool has_tag(const Error& e, std::string_view tag) { return e.cause && e.cause->message == tag; }

}  // namespace

bool is_real_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


Status create_dir_all(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return io_error(ec);
  return {};
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    // The name only has to be unlikely to exist; the open below is exclusive anyway.
    for (auto& b : buf) b = static_cast<unsigned char>(std::rand());
  }
  return to_hex(buf);
}

Error io_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

Error io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error(ec.value());
  return Error(ec.message());
}

Error name_conflict(std::string message) { return tagged(std::move(message), kNameConflict); }
bool is_name_conflict(const Error& e) { return has_tag(e, kNameConflict); }
Error not_found(std::string message) { return tagged(std::move(message), kNotFound); }
bool is_not_found(const Error& e) { return has_tag(e, kNotFound); }
Error name_too_long(std::string message) { return tagged(std::move(message), kNameTooLong); }
bool is_name_too_long(const Error& e) { return has_tag(e, kNameTooLong); }

Error unreadable_file_conflict(std::string_view kind, std::string_view name, const fs::path& file) {
  return name_conflict(
      fmt::format("{} name '{}' is already used by {}, which cannot be read", kind, name, log_path(file)));
}

Result<std::vector<fs::path>> list_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return io_error(ec);
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error(ec);
    out.push_back(it->path());
  }
  if (ec) return io_error(ec);
  return out;
}

Result<std::vector<fs::path>> list_json_files(const fs::path& dir) {
  auto entries = list_dir(dir);
  if (!entries) return entries;
  std::erase_if(*entries, [](const fs::path& p) { return !has_json_extension(p); });
  return entries;
}

bool exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool has_json_extension(const fs::path& p) { return p.extension() == ".json"; }

Result<std::string> read_file(const fs::path& p, uint64_t max_bytes) {
  // Non-blocking open: a FIFO is refused below instead of waiting for a writer.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return io_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return io_error(errno);
  if (S_ISDIR(st.st_mode)) return io_error(EISDIR);  // what reading a folder reports
  if (!S_ISREG(st.st_mode)) return Error(fmt::format("{} is not a regular file", log_path(p)));
  auto too_large = [&] { return Error(fmt::format("{} is larger than {} bytes", log_path(p), max_bytes)); };
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno == EAGAIN ? EIO : errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_text_file(const fs::path& p, uint64_t max_bytes) {
  auto out = read_file(p, max_bytes);
  if (out.ok() && !is_valid_utf8(*out)) return Error("stream did not contain valid UTF-8");
  return out;
}

Result<NewTempFile> create_temp_file(const fs::path& folder, unsigned mode, std::string_view prefix,
                                     size_t random_bytes) {
  // The default name starts with "." and does not end in ".json", so folder scans skip it. It
  // does not carry the target's name: a target name near the file-name limit would push it over.
  for (int attempt = 0; attempt < 16; ++attempt) {
    NewTempFile t;
    t.path = (folder.empty() ? fs::path(".") : folder) / (std::string(prefix) + random_hex(random_bytes));
    t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (t.fd >= 0) return t;
    if (errno != EEXIST) return io_error(errno);
  }
  return io_error(EEXIST);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int copy_fd(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    break;
  }
  // No in-kernel copy between these file systems: read and write, from where the copy got to.
  std::vector<char> chunk(size_t{128} * 1024);
  for (;;) {
    const ssize_t got = ::read(in, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return 0;
    if (const int err = write_all(out, std::string_view(chunk.data(), static_cast<size_t>(got))); err != 0) return err;
  }
}

void sync_folder(const fs::path& folder) {
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  (void)::fsync(dfd);
  ::close(dfd);
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  if (is_real_dir(from)) {
    // Folders cannot be linked: looked for first, then renamed.
    if (exists_no_follow(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  // A hard link never replaces anything either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Status write_file_atomic(const fs::path& target, std::string_view content, unsigned mode) {
  const fs::path folder = target.parent_path();
  auto created = create_temp_file(folder, mode);
  if (!created) return created.take_error();
  int fd = created->fd;
  const fs::path tmp = created->path;

  auto fail = [&](int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return io_error(err);
  };

  if (const int err = write_all(fd, content); err != 0) return fail(err);
  // The creation mode passed the process's file-creation mask; an explicit restrictive mode
  // (such as 0600 for secrets) must hold whatever the mask says.
  if ((mode & 0077) == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    fd = -1;
    return fail(errno);
  }
  fd = -1;
  if (const int injected = g_rename_failure.load(); injected != 0) return fail(injected);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; a failure here leaves the new content in place.
  sync_folder(folder);
  return {};
}

void set_atomic_rename_failure_for_tests(int err) { g_rename_failure.store(err); }

}  // namespace nusk_core::paths
