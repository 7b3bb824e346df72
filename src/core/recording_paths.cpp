#include "core/recording_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace nusk_core::songs {
namespace {

namespace fs = std::filesystem;

// The error of a folder that cannot be made or opened, as the system words it.
Error folder_error(int err) { return Error(std::error_code(err, std::generic_category()).message()); }

// The path the system has for an open file or folder now; empty when it cannot tell.
fs::path real_path_of(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

int open_folder(const fs::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool taken(const fs::path& p, const std::vector<fs::path>& so_far) {
  if (std::find(so_far.begin(), so_far.end(), p) != so_far.end()) return true;
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The longest beginning of `name` (well-formed UTF-8) of whole characters in at most `room` bytes,
// without the spaces a cut leaves at its end.
std::string cut_name(std::string name, size_t room) {
  if (name.size() <= room) return name;
  size_t end = room;
  // A byte 10xxxxxx continues the character before it: the cut goes before that character.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  while (end > 0 && name[end - 1] == ' ') --end;
  name.resize(end);
  return name;
}

}  // namespace

fs::path numbered_recording_path(const fs::path& path, unsigned n) {
  fs::path p = path;
  p.replace_filename(path.stem().string() + "_" + std::to_string(n) + path.extension().string());
  return p;
}

std::vector<fs::path> recording_paths_in(const fs::path& folder, std::time_t when, std::string_view song_name,
                                         const std::vector<std::string>& channel_names, bool multitrack,
                                         std::string_view recording_format) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  const size_t stamp_len = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  const std::string ext = recording_format == "mp3" ? "mp3" : "wav";
  // What every name holds besides its name part: "<stamp>_", the room for "_<number>" and ".<ext>".
  const size_t fixed = stamp_len + 1 + std::to_string(kMaxRecordingNameNumber).size() + 1 + 1 + ext.size();
  const size_t name_max = static_cast<size_t>(paths::name_max_at(folder));
  const size_t name_room = name_max > fixed ? name_max - fixed : 0;

  std::vector<fs::path> out;
  auto add = [&](std::string_view item) {
    const std::string name = cut_name(paths::sanitize_name(item), name_room);
    const fs::path first = folder / (std::string(stamp, stamp_len) + "_" + name + "." + ext);
    fs::path p = first;
    for (unsigned n = 2; taken(p, out); ++n) p = numbered_recording_path(first, n);
    out.push_back(std::move(p));
  };
  if (multitrack)
    for (const auto& name : channel_names) add(name);
  add(song_name);
  return out;
}

std::vector<fs::path> generate_recording_paths_at(std::time_t when, std::string_view song_name,
                                                  const std::vector<std::string>& channel_names,
                                                  bool multitrack, std::string_view recording_format) {
  return recording_paths_in(paths::song_recordings_dir(song_name), when, song_name, channel_names, multitrack,
                            recording_format);
}

std::vector<fs::path> generate_recording_paths(std::string_view song_name,
                                               const std::vector<std::string>& channel_names,
                                               bool multitrack, std::string_view recording_format) {
  return generate_recording_paths_at(std::time(nullptr), song_name, channel_names, multitrack,
                                     recording_format);
}

Result<RecordingsFolder> RecordingsFolder::in_song_folder(const fs::path& song_dir, bool& made) {
  made = false;
  const fs::path dir = song_dir / "recordings";
  // mkdir makes no parent: a song folder that is not there stays away.
  if (::mkdir(dir.c_str(), 0777) == 0)
    made = true;
  else if (errno != EEXIST)
    return folder_error(errno);
  const int fd = open_folder(dir);
  if (fd < 0) {
    const int err = errno;
    if (made) ::rmdir(dir.c_str());
    made = false;
    return folder_error(err);
  }
  return RecordingsFolder(fd, dir);
}

Result<RecordingsFolder> RecordingsFolder::with_parents(const fs::path& dir, std::vector<fs::path>& made) {
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) made.push_back(p);
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  const int fd = open_folder(dir);
  if (fd < 0) return folder_error(errno);
  return RecordingsFolder(fd, dir);
}

RecordingsFolder::RecordingsFolder(int fd, fs::path opened) : fd_(fd), opened_(std::move(opened)) {
  song_real_ = real_path_of(fd_).parent_path();
  if (!song_real_.empty()) songs_real_ = song_real_.parent_path();
}

RecordingsFolder::RecordingsFolder(RecordingsFolder&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      opened_(std::move(o.opened_)),
      songs_real_(std::move(o.songs_real_)),
      song_real_(std::move(o.song_real_)) {}

RecordingsFolder& RecordingsFolder::operator=(RecordingsFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    opened_ = std::move(o.opened_);
    songs_real_ = std::move(o.songs_real_);
    song_real_ = std::move(o.song_real_);
  }
  return *this;
}

RecordingsFolder::~RecordingsFolder() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RecordingsFolder::path_now() const {
  if (songs_real_.empty()) return opened_;
  const fs::path real = real_path_of(fd_);
  // A folder removed from the disk reads "<path> (deleted)": no longer the folder's own name.
  if (real.filename() != opened_.filename()) return opened_;
  const fs::path song = real.parent_path();
  if (song == song_real_) return opened_;
  // Renamed with its song: still a song folder of the same songs folder. Folders whose names
  // begin with "." are no songs' (a deleted song's folder set aside, a copy being built).
  const std::string name = song.filename().string();
  if (song.parent_path() != songs_real_ || name.empty() || name[0] == '.') return opened_;
  return opened_.parent_path().parent_path() / name / opened_.filename();
}

bool RecordingsFolder::in_song_folder_now() const {
  // path_now() names the opened path also when the folder has left the songs folder: it counts
  // only when that path is this very folder, and in a folder no deletion set aside.
  const fs::path now = path_now();
  const std::string song = now.parent_path().filename().string();
  if (song.empty() || song[0] == '.') return false;
  struct stat open_st, now_st;
  if (::fstat(fd_, &open_st) != 0 || ::stat(now.c_str(), &now_st) != 0) return false;
  return open_st.st_dev == now_st.st_dev && open_st.st_ino == now_st.st_ino;
}

}  // namespace nusk_core::songs
