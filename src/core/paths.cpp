#include "core/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/json/json.hpp"
#include "core/log.hpp"

namespace nusk_core::paths {
namespace {

constexpr std::string_view kTarget = "nusk_core::paths";

std::atomic<int> g_rename_failure{0};

// Appends one scalar value as UTF-8.
void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
  if (!err) out.append(buf, static_cast<size_t>(n));
}



// True when an entry exists at p, following links ("its metadata can be read").
bool exists_follow(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// True when anything at all sits at p, a dangling link included.
bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The kind of a library error rides in its cause, which display never shows.
constexpr std::string_view kNameConflict = "name conflict";
constexpr std::string_view kNotFound = "not found";
constexpr std::string_view kNameTooLong = "name too long";

Error tagged(std::string message, std::string_view tag) { return Error(std::move(message), Error(std::string(tag))); }
bool has_tag(const Error& e, std::string_view tag) { return e.cause && e.cause->message == tag; }

}  // namespace

// Trims Unicode white space (the White_Space property) at both ends of valid UTF-8 text.
std::string_view trim_unicode_ws(std::string_view s) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(b, i, len, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start = i;
  }
  int32_t end = len;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(b, start, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return fs::path(".");
}

fs::path nusk_dir() { return home_dir() / "NUSK"; }

bool is_unicode_alphanumeric(int32_t c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* b = reinterpret_cast<const uint8_t*>(name.data());
  const int32_t len = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(b, i, len, c);
    // A malformed byte sequence reads as U+FFFD, a symbol: it becomes "_".
    if (c >= 0 && (c == ' ' || c == '-' || c == '_' || is_unicode_alphanumeric(c)))
      append_utf8(out, c);
    else
      out.push_back('_');
  }
  // Only spaces can be white space now.
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "Untitled";
  const size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

fs::path songs_dir() { return nusk_dir() / "songs"; }
fs::path setlists_dir() { return nusk_dir() / "setlists"; }
fs::path templates_dir() { return nusk_dir() / "templates"; }
fs::path logs_dir() { return nusk_dir() / ".logs"; }
fs::path song_dir(std::string_view song_name) { return songs_dir() / sanitize_name(song_name); }
fs::path song_file_path(std::string_view song_name) {
  return song_dir(song_name) / (sanitize_name(song_name) + ".json");
}
fs::path song_regions_dir(std::string_view song_name) { return song_dir(song_name) / "regions"; }
fs::path song_midi_dir(std::string_view song_name) { return song_dir(song_name) / "midi"; }
fs::path song_recordings_dir(std::string_view song_name) {
  return song_dir(song_name) / "recordings";
}
fs::path setlist_file_path(std::string_view setlist_name) {
  return setlists_dir() / (sanitize_name(setlist_name) + ".json");
}
fs::path template_file_path(std::string_view template_name) {
  return templates_dir() / (sanitize_name(template_name) + ".json");
}
fs::path last_setlist_path() { return nusk_dir() / ".last_setlist"; }
fs::path auth_file_path() { return nusk_dir() / ".auth.json"; }

namespace {
constexpr const char* kSongSubdirs[] = {"recordings", "backtracks", "midi", "regions"};
}

Status create_song_dirs(std::string_view song_name) {
  const fs::path dir = song_dir(song_name);
  for (const char* sub : kSongSubdirs) {
    if (auto st = create_dir_all(dir / sub); !st) return st;
  }
  return {};
}

Status create_song_subdirs(const fs::path& song_folder) {
  for (const char* sub : kSongSubdirs) {
    const fs::path d = song_folder / sub;
    if (::mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) return io_error(errno);
  }
  return {};
}

namespace {

// The longest file name the file system allows where `p` is (its nearest existing folder).
long name_max_at(fs::path p) {
  while (p.has_relative_path() && !exists_follow(p)) p = p.parent_path();
  const long n = ::pathconf(p.empty() ? "." : p.c_str(), _PC_NAME_MAX);
  return n > 0 ? n : 255;
}

// Room left in a path for the temporary names written beside a file (".tmp-" and 12 digits,
// ".copy-" and 12 digits) when they are longer than its own name.
constexpr size_t kTempNameRoom = 32;

}  // namespace

Status check_name_fits(std::string_view kind, const fs::path& file) {
  const long max = name_max_at(file.parent_path());
  for (const auto& part : file) {
    const size_t n = part.native().size();
    if (n > static_cast<size_t>(max))
      return tagged(fmt::format("{} name is too long for the file system: it makes a file or folder name of {} "
                                "bytes, and at most {} are allowed",
                                kind, n, max),
                    kNameTooLong);
  }
  const size_t len = file.native().size() + kTempNameRoom;
  if (len >= PATH_MAX)
    return tagged(fmt::format("{} name is too long for the file system: it makes a path of {} bytes, and at "
                              "most {} are allowed",
                              kind, file.native().size(), PATH_MAX - 1 - kTempNameRoom),
                  kNameTooLong);
  return {};
}

bool relative_path_stays_inside(const fs::path& relative) {
  if (relative.has_root_path()) return false;
  long depth = 0;
  for (const auto& part : relative) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

fs::path resolve_song_path(std::string_view song_name, const fs::path& stored) {
  if (stored.is_absolute()) return stored;
  if (!relative_path_stays_inside(stored)) return {};
  return song_dir(song_name) / stored;
}

fs::path resolve_song_subpath(std::string_view song_name, std::string_view sub,
                              const fs::path& stored) {
  if (stored.has_root_path()) return {};
  if (!relative_path_stays_inside(fs::path(sub) / stored)) return {};
  return song_dir(song_name) / sub / stored;
}

std::string to_relative_song_path(std::string_view song_name, std::string_view path) {
  if (path.empty()) return {};
  const std::string prefix = path_text(song_dir(song_name)) + "/";
  if (path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix)
    return std::string(path.substr(prefix.size()));
  return std::string(path);
}

std::string path_text(const fs::path& p) {
  const std::string& s = p.native();
  if (is_valid_utf8(s)) return s;
  std::string out;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(b, i, len, c);
    append_utf8(out, c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string log_path(const fs::path& p) {
  // Component-wise prefix test; empty components (from doubled or trailing separators) and "."
  // after the first component do not count, as in a normalised component walk.
  auto components = [](const fs::path& q) {
    std::vector<fs::path> out;
    bool first = true;
    for (const auto& c : q) {
      const bool skip = c.empty() || (!first && c == ".");
      first = false;
      if (!skip) out.push_back(c);
    }
    return out;
  };
  const auto base = components(nusk_dir());
  const auto full = components(p);
  if (full.size() >= base.size() && std::equal(base.begin(), base.end(), full.begin())) {
    fs::path rest;
    for (size_t i = base.size(); i < full.size(); ++i) rest /= full[i];
    return "~/NUSK/" + path_text(rest);
  }
  return path_text(p);
}

std::optional<std::string> read_last_setlist() {
  auto text = read_text_file(last_setlist_path());
  if (!text) return std::nullopt;
  std::string name(trim_unicode_ws(*text));
  if (name.empty()) return std::nullopt;
  return name;
}

Status write_last_setlist(std::string_view name) {
  return write_file_atomic(last_setlist_path(), name);
}

Status ensure_nusk_dir() {
  const fs::path dir = nusk_dir();
  // The legacy move comes first, before anything (the log folder included) creates the data
  // folder and so makes the move look unnecessary.
  if (!exists_follow(dir)) {
    const fs::path legacy = home_dir() / "ORLIND";
    if (exists_follow(legacy)) {
      log(LogLevel::Info, kTarget, "Migrating data directory: ~/ORLIND/ \u2192 ~/NUSK/");
      if (::rename(legacy.c_str(), dir.c_str()) != 0) {
        logf(LogLevel::Warn, kTarget, "Could not migrate ~/ORLIND/ \u2192 ~/NUSK/: {}. Creating fresh directory.",
             io_error(errno).message);
      }
    }
  }
  if (auto st = create_dir_all(dir); !st) return st;
  if (auto st = create_dir_all(dir / ".logs"); !st) return st;

  struct Move {
    const char* from;
    const char* to;
    const char* message;
  };
  static constexpr Move kMoves[] = {
      {"tracks", "songs", "Migrating: ~/NUSK/tracks/ \u2192 ~/NUSK/songs/"},
      {"tracklists", "setlists", "Migrating: ~/NUSK/tracklists/ \u2192 ~/NUSK/setlists/"},
      {".last_tracklist", ".last_setlist", "Migrating: .last_tracklist \u2192 .last_setlist"},
  };
  for (const auto& m : kMoves) {
    const fs::path from = dir / m.from;
    const fs::path to = dir / m.to;
    // Anything already at the new name (even a dangling link) keeps it: nothing is replaced.
    if (exists_follow(from) && !exists_nofollow(to)) {
      log(LogLevel::Info, kTarget, m.message);
      (void)::rename(from.c_str(), to.c_str());
    }
  }

  if (auto st = create_dir_all(dir / "setlists"); !st) return st;
  if (auto st = create_dir_all(dir / "templates"); !st) return st;
  return {};
}

// ---- the data-folder lock and the clean-up after a crash ----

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

Result<DataFolderLock> DataFolderLock::take() {
  const fs::path file = nusk_dir() / ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return io_error(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return io_error(err);
  }
  DataFolderLock lock;
  lock.fd_ = fd;
  return lock;
}

namespace {

// True when `name` is `prefix` followed by exactly `digits` lower-case hexadecimal digits.
bool is_prefix_and_hex(std::string_view name, std::string_view prefix, size_t digits) {
  if (name.size() != prefix.size() + digits || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the regular files directly in `folder` whose names match; the number removed.
template <class Match>
size_t remove_matching_files(const fs::path& folder, Match&& match) {
  size_t removed = 0;
  auto entries = list_dir(folder);
  if (!entries) return 0;
  for (const auto& p : *entries) {
    if (!match(p.filename().native())) continue;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

namespace {

constexpr std::string_view kCopyFolderPrefix = ".copy-";
constexpr size_t kCopyFolderDigits = 12;

bool is_real_dir(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The real folders directly inside `dir`, links left out.
std::vector<fs::path> real_subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  if (auto entries = list_dir(dir))
    for (auto& p : *entries)
      if (is_real_dir(p)) out.push_back(std::move(p));
  return out;
}

// The id of the song a file holds (the "id" of its JSON object), or nothing.
std::optional<std::string> song_id_in(const fs::path& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  auto value = json::parse_value(*text);
  if (!value) return std::nullopt;
  const json::Value* id = value->find("id");
  if (!id || id->kind() != json::Value::Kind::String) return std::nullopt;
  return id->as_string();
}

// A rename writes the song's new file beside the old one, moves the folder, then removes the old
// file; a crash between leaves two files of one song in one folder. The one named after the folder
// is the song's: the others holding the same song go.
void settle_interrupted_rename(const fs::path& folder) {
  const fs::path own = folder / (folder.filename().native() + ".json");
  auto files = list_json_files(folder);
  if (!files || files->size() < 2) return;
  const auto id = song_id_in(own);
  if (!id) return;
  for (const auto& file : *files) {
    if (file == own || song_id_in(file) != id) continue;
    if (::unlink(file.c_str()) == 0)
      logf(LogLevel::Info, kTarget, "Removed {}, left by an interrupted rename of the song in {}", log_path(file),
           log_path(own));
  }
}

}  // namespace

size_t remove_crash_leftovers() {
  auto is_temp = [](std::string_view n) { return is_prefix_and_hex(n, ".tmp-", 12); };
  const fs::path dir = nusk_dir();
  size_t removed = remove_matching_files(dir / ".uploads", [](std::string_view n) {
    return is_prefix_and_hex(n, "upload-", 16);
  });
  for (const fs::path& folder : {dir, setlists_dir(), templates_dir()}) removed += remove_matching_files(folder, is_temp);
  for (const auto& folder : real_subfolders(songs_dir())) {
    if (is_prefix_and_hex(folder.filename().native(), kCopyFolderPrefix, kCopyFolderDigits)) {
      // remove_all removes a link itself, never what it leads to.
      std::error_code ec;
      if (fs::remove_all(folder, ec) > 0 && !ec) ++removed;
      continue;
    }
    removed += remove_matching_files(folder, is_temp);
    for (const auto& sub : real_subfolders(folder)) removed += remove_matching_files(sub, is_temp);
    settle_interrupted_rename(folder);
  }
  return removed;
}

Result<fs::path> create_copy_folder() {
  if (auto st = create_dir_all(songs_dir()); !st) return st.take_error();
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = songs_dir() / (std::string(kCopyFolderPrefix) + random_hex(kCopyFolderDigits / 2));
    if (::mkdir(p.c_str(), 0777) == 0) return p;
    if (errno != EEXIST) return io_error(errno);
  }
  return io_error(EEXIST);
}

std::optional<DataFolderLock> claim_data_folder() {
  auto lock = DataFolderLock::take();
  if (!lock) {
    logf(LogLevel::Warn, kTarget, "Could not lock the data folder ~/NUSK/: {}; skipping the clean-up of temporary files",
         lock.error().message);
    return std::nullopt;
  }
  if (const size_t n = remove_crash_leftovers(); n > 0)
    logf(LogLevel::Info, kTarget, "Removed {} temporary files left by an earlier run", n);
  if (const size_t n = remove_old_log_files(logs_dir()); n > 0)
    logf(LogLevel::Info, kTarget, "Removed {} log files of starts before the last {}", n, kLogStartsKept);
  return std::move(*lock);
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

bool exists(const fs::path& p) { return exists_follow(p); }

bool exists_no_follow(const fs::path& p) { return exists_nofollow(p); }

bool has_json_extension(const fs::path& p) { return p.extension() == ".json"; }

bool is_valid_utf8(std::string_view bytes) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const int32_t len = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(b, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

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
    if (exists_nofollow(to)) return EEXIST;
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
