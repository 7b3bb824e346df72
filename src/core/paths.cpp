// The data folder ~/NUSK and the paths of songs, setlists and templates inside it.
#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace nusk_core::paths {
namespace {

// Builds the paths of the data folder and prepares that folder at start-up. Song, setlist and
// template paths grow from home_dir through nusk_dir, with names passed through sanitize_name
// before they become folder or file names. A second group works on stored paths: it tests whether
// a relative one climbs out, joins it to its song folder and turns it back into relative form. The
// start-up functions touch the disk in a fixed order: ensure_nusk_dir runs ensure_nusk_root first,
// then renames old entries, then creates what is still absent.
constexpr std::string_view kTarget = "nusk_core::paths";

}  // namespace

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, so the buffer then gets 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and leaves found null, so both are
  // tested. pw_dir points into buf, so the path must be built before buf goes out of scope.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return fs::path(".");
}

fs::path nusk_dir() { return home_dir() / "NUSK"; }

fs::path songs_dir() { return nusk_dir() / "songs"; }
fs::path setlists_dir() { return nusk_dir() / "setlists"; }
fs::path templates_dir() { return nusk_dir() / "templates"; }
fs::path logs_dir() { return nusk_dir() / ".logs"; }
fs::path song_dir(std::string_view song_name) { return songs_dir() / sanitize_name(song_name); }
fs::path own_song_file(const fs::path& song_folder) {
  // The extension is appended, not replaced, so a dot in the folder name survives: "songs/v1.2"
  // gives "songs/v1.2/v1.2.json". The folder must come without a trailing separator, since its
  // filename would then be empty.
  return song_folder / (song_folder.filename().native() + ".json");
}
fs::path song_file_path(std::string_view song_name) { return own_song_file(song_dir(song_name)); }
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
    // mkdir creates a single level, so an absent song folder ends in an error instead of being
    // created. EEXIST is accepted, which lets the call be repeated on a folder that is already
    // complete.
    if (::mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) return io_error(errno);
  }
  return {};
}

namespace {

// Room left in a path for the temporary names written beside a file (".tmp-" and 12 digits,
// ".copy-" and 12 digits) when they are longer than its own name.
constexpr size_t kTempNameRoom = 32;

}  // namespace

// pathconf needs a path that exists, so the loop climbs to the nearest existing parent. It stops
// at the root, whose parent is itself, and a relative path with no existing part runs out empty
// and is asked as ".".
long name_max_at(fs::path p) {
  while (p.has_relative_path() && !paths::exists(p)) p = p.parent_path();
  const long n = ::pathconf(p.empty() ? "." : p.c_str(), _PC_NAME_MAX);
  return n > 0 ? n : 255;
}

Status check_name_fits(std::string_view kind, const fs::path& file) {
  const long max = name_max_at(file.parent_path());
  // Every component is measured because one name can become both a folder and a file. With a limit
  // of 255, a 251-byte song name passes as a folder but fails as a file, where ".json" makes it
  // 256.
  for (const auto& part : file) {
    const size_t n = part.native().size();
    if (n > static_cast<size_t>(max))
      return name_too_long(fmt::format("{} name is too long for the file system: it makes a file or folder name of {} "
                                "bytes, and at most {} are allowed",
                                kind, n, max));
  }
  // PATH_MAX includes the terminating null byte, hence >= in the test. With 4096, a path of 4063
  // bytes passes (4063 + 32 = 4095) and one of 4064 is refused.
  const size_t len = file.native().size() + kTempNameRoom;
  if (len >= PATH_MAX)
    return name_too_long(fmt::format("{} name is too long for the file system: it makes a path of {} bytes, and at "
                              "most {} are allowed",
                              kind, file.native().size(), PATH_MAX - 1 - kTempNameRoom));
  return {};
}

bool relative_path_stays_inside(const fs::path& relative) {
  if (relative.has_root_path()) return false;
  long depth = 0;
  for (const auto& part : relative) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // The depth is tested at each step, not at the end: "a/../b" goes 1, 0, 1 and passes, while
      // "../a" is refused at -1 although it would finish at 0.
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
  // The sub-folder counts as one level, so a single ".." may still reach a sibling: "midi" with
  // "../regions/x" passes, and "../../x" does not.
  if (!relative_path_stays_inside(fs::path(sub) / stored)) return {};
  return song_dir(song_name) / sub / stored;
}

std::string to_relative_song_path(std::string_view song_name, std::string_view path) {
  if (path.empty()) return {};
  // The closing "/" keeps a folder whose name merely starts the same from matching: "songs/Intro
  // 2/a.wav" is not inside "songs/Intro".
  const std::string prefix = path_text(song_dir(song_name)) + "/";
  if (path.size() >= prefix.size() && path.substr(0, prefix.size()) == prefix)
    return std::string(path.substr(prefix.size()));
  return std::string(path);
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
  // The size test must come first, because this form of std::equal does not check where full ends.
  // Comparing whole components keeps a neighbour such as "NUSK2" from counting as the data folder.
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

Status ensure_nusk_root() {
  const fs::path dir = nusk_dir();
  // The legacy move comes first, before anything (the log folder included) creates the data
  // folder and so makes the move look unnecessary.
  if (!paths::exists(dir)) {
    const fs::path legacy = home_dir() / "ORLIND";
    if (paths::exists(legacy)) {
      log(LogLevel::Info, kTarget, "Migrating data directory: ~/ORLIND/ \u2192 ~/NUSK/");
      // A failed move does not stop the start: the old folder stays where it is and an empty data
      // folder is created below. Later starts then find that folder and do not try the move again.
      if (::rename(legacy.c_str(), dir.c_str()) != 0) {
        logf(LogLevel::Warn, kTarget, "Could not migrate ~/ORLIND/ \u2192 ~/NUSK/: {}. Creating fresh directory.",
             io_error(errno).message);
      }
    }
  }
  if (auto st = create_dir_all(dir); !st) return st;
  return create_dir_all(dir / ".logs");
}

Status ensure_nusk_dir() {
  if (auto st = ensure_nusk_root(); !st) return st;
  const fs::path dir = nusk_dir();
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
  // These moves must precede the creation of setlists below, which would otherwise occupy the new
  // name and leave tracklists unmoved.
  for (const auto& m : kMoves) {
    const fs::path from = dir / m.from;
    const fs::path to = dir / m.to;
    // Anything already at the new name (even a dangling link) keeps it: nothing is replaced.
    if (paths::exists(from) && !exists_no_follow(to)) {
      log(LogLevel::Info, kTarget, m.message);
      (void)::rename(from.c_str(), to.c_str());
    }
  }

  if (auto st = create_dir_all(dir / "setlists"); !st) return st;
  if (auto st = create_dir_all(dir / "templates"); !st) return st;
  return {};
}

}  // namespace nusk_core::paths
