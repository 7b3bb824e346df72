// The data folder as one program's own: its lock, and the clean-up of what a crash left there.
#include "core/data_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/songs.hpp"
#include "core/template_settle.hpp"

namespace nusk_core::paths {

DataFolderLock::DataFolderLock(DataFolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<DataFolderLock>> DataFolderLock::take() {
  const fs::path file = nusk_dir() / ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return io_error(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<DataFolderLock>();
    return io_error(err);
  }
  DataFolderLock lock;
  lock.fd_ = fd;
  return std::optional<DataFolderLock>(std::move(lock));
}

namespace {

constexpr std::string_view kTarget = "nusk_core::paths";

// True when `name` is `prefix` followed by exactly `digits` lower-case hexadecimal digits.
bool is_prefix_and_hex(std::string_view name, std::string_view prefix, size_t digits) {
  if (name.size() != prefix.size() + digits || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the regular files among `entries` (what one folder lists) whose names match; the number
// removed.
template <class Match>
size_t remove_matching(const std::vector<fs::path>& entries, Match&& match) {
  size_t removed = 0;
  for (const auto& p : entries) {
    if (!match(p.filename().native())) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

// Removes the regular files directly in `folder` whose names match; the number removed.
template <class Match>
size_t remove_matching_files(const fs::path& folder, Match&& match) {
  auto entries = list_dir(folder);
  return entries ? remove_matching(*entries, match) : 0;
}

constexpr std::string_view kCopyFolderPrefix = ".copy-";
constexpr std::string_view kDeletedFolderPrefix = ".deleted-";
constexpr std::string_view kTempFilePrefix = ".tmp-";
constexpr size_t kTempDigits = 12;

// Makes something at a new name in `folder`: `prefix` and 12 random lower-case hexadecimal
// digits. `make` tries one name and answers 0 or its error number; a name that is taken (EEXIST,
// ENOTEMPTY) is tried again under another, up to 16 names. Nothing is ever replaced.
template <class Make>
Result<fs::path> make_at_new_temporary(const fs::path& folder, std::string_view prefix, Make&& make) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path to = folder / (std::string(prefix) + random_hex(kTempDigits / 2));
    const int err = make(to);
    if (err == 0) return to;
    if (err != EEXIST && err != ENOTEMPTY) return io_error(err);
  }
  return io_error(EEXIST);
}

// Renames `from` to a new temporary name in `folder` (make_at_new_temporary).
Result<fs::path> rename_to_new_temporary(const fs::path& from, const fs::path& folder, std::string_view prefix) {
  return make_at_new_temporary(folder, prefix, [&](const fs::path& to) { return rename_no_replace(from, to); });
}

// The real folders directly inside `dir`, links left out.
std::vector<fs::path> real_subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  if (auto entries = list_dir(dir))
    for (auto& p : *entries)
      if (is_real_dir(p)) out.push_back(std::move(p));
  return out;
}

// The two sides of a rename that a note names (its old file and its new one, in `folder`), or
// nothing when there is no note or it does not read as one.
std::optional<std::pair<fs::path, fs::path>> rename_note_sides(const fs::path& folder) {
  auto text = read_text_file(folder / kSongRenameNote);
  if (!text) return std::nullopt;
  const size_t end_old = text->find('\n');
  if (end_old == std::string::npos) return std::nullopt;
  const size_t end_new = text->find('\n', end_old + 1);
  const std::string old_name = text->substr(0, end_old);
  const std::string new_name =
      text->substr(end_old + 1, end_new == std::string::npos ? std::string::npos : end_new - end_old - 1);
  // Names of files directly in the folder, nothing else.
  for (const std::string& n : {old_name, new_name})
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) return std::nullopt;
  return std::pair{folder / old_name, folder / new_name};
}

// A rename writes the song's new file beside the old one (noting both), moves the folder, then
// removes the old file and the note; a crash between leaves two files of one song in one folder.
// The one named after the folder is the song's, and the other side of the rename goes: the old
// file once the folder carries the new name, the new file while it still carries the old one. Any
// other file holding the same song (a copy the user made, or both sides of a rename of an earlier
// version, which left no note) stays, with a WARN at each start while both are there; the library
// reads the song from the file named after the folder. `entries` is what the folder lists.
void settle_files_of_one_song(const fs::path& folder, const std::vector<fs::path>& entries) {
  const fs::path own = own_song_file(folder);
  std::vector<fs::path> files;
  std::ranges::copy_if(entries, std::back_inserter(files), has_json_extension);
  if (files.size() < 2) return;
  const auto song = songs::read_song_file(own);
  if (!song) return;
  std::optional<fs::path> left_over;
  if (const auto sides = rename_note_sides(folder)) {
    if (own == sides->second) left_over = sides->first;
    if (own == sides->first) left_over = sides->second;
  }
  for (const auto& file : files) {
    if (file == own) continue;
    const auto other = songs::read_song_file(file);
    if (!other || other->id != song->id) continue;
    if (file != left_over) {
      logf(LogLevel::Warn, kTarget,
           "Kept {} beside {}: both hold the song '{}' ({}), which the library reads from the latter; remove the "
           "copy if it is not wanted",
           log_path(file), log_path(own), song->name, song->id);
    } else if (::unlink(file.c_str()) == 0) {
      logf(LogLevel::Info, kTarget, "Removed {}, left by an interrupted rename of the song in {}", log_path(file),
           log_path(own));
    }
  }
}

void settle_interrupted_rename(const fs::path& folder, const std::vector<fs::path>& entries) {
  settle_files_of_one_song(folder, entries);
  // The note has served once the files are settled (or cannot be, the song's own file unreadable).
  const fs::path note = folder / kSongRenameNote;
  if (std::ranges::find(entries, note) != entries.end()) (void)::unlink(note.c_str());
}

}  // namespace

size_t remove_crash_leftovers() {
  auto is_temp = [](std::string_view n) { return is_prefix_and_hex(n, kTempFilePrefix, kTempDigits); };
  const fs::path dir = nusk_dir();
  size_t removed = remove_matching_files(dir / ".uploads", [](std::string_view n) {
    return is_prefix_and_hex(n, "upload-", 16);
  });
  for (const fs::path& folder : {dir, setlists_dir(), templates_dir()}) removed += remove_matching_files(folder, is_temp);
  for (const auto& folder : real_subfolders(songs_dir())) {
    if (is_songs_temporary_folder(folder)) {
      // remove_all removes a link itself, never what it leads to.
      std::error_code ec;
      if (fs::remove_all(folder, ec) > 0 && !ec) ++removed;
      continue;
    }
    // Listed once for its temporary files, the folders in it and its song files.
    auto entries = list_dir(folder);
    if (!entries) continue;
    removed += remove_matching(*entries, is_temp);
    for (const auto& sub : *entries)
      if (is_real_dir(sub)) removed += remove_matching_files(sub, is_temp);
    settle_interrupted_rename(folder, *entries);
  }
  templates::settle_template_files();
  return removed;
}

bool is_songs_temporary_folder(const fs::path& folder) {
  const std::string name = folder.filename().native();
  return is_prefix_and_hex(name, kCopyFolderPrefix, kTempDigits) ||
         is_prefix_and_hex(name, kDeletedFolderPrefix, kTempDigits);
}

Result<fs::path> move_song_folder_aside(const fs::path& folder) {
  return rename_to_new_temporary(folder, songs_dir(), kDeletedFolderPrefix);
}

Result<fs::path> move_file_aside(const fs::path& file) {
  return rename_to_new_temporary(file, file.parent_path(), kTempFilePrefix);
}

Result<fs::path> create_copy_folder() {
  if (auto st = create_dir_all(songs_dir()); !st) return st.take_error();
  return make_at_new_temporary(songs_dir(), kCopyFolderPrefix,
                               [](const fs::path& p) { return ::mkdir(p.c_str(), 0777) == 0 ? 0 : errno; });
}

DataFolderClaim claim_data_folder() {
  auto lock = DataFolderLock::take();
  // The folder is another program's: this start touches nothing of it.
  if (lock.ok() && !*lock) return DataFolderClaim{.in_use = true};
  if (auto st = ensure_nusk_dir(); !st.ok())
    logf(LogLevel::Error, kTarget, "Failed to create NUSK directory: {}", st.error().to_string());
  if (!lock) {
    logf(LogLevel::Warn, kTarget, "Could not lock the data folder ~/NUSK/: {}; skipping the clean-up of temporary files",
         lock.error().message);
    return {};
  }
  if (const size_t n = remove_crash_leftovers(); n > 0)
    logf(LogLevel::Info, kTarget, "Removed {} temporary files left by an earlier run", n);
  if (const size_t n = remove_old_log_files(logs_dir()); n > 0)
    logf(LogLevel::Info, kTarget, "Removed {} log files of starts before the last {}", n, kLogStartsKept);
  return DataFolderClaim{.lock = std::move(*lock)};
}

}  // namespace nusk_core::paths
