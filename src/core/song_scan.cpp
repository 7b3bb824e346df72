// The library's scans for songs: the start-up index's reads, the reads of a file the index names,
// the searches for an id, a deletion's look for every file of a song, and the look into one song
// folder. The scans of the whole library remember what each song file held, with the file's stamp,
// for the life of the process: a file unchanged since is not read again to learn that it holds
// another song, or none, and a file that cannot be read or parsed is named at WARN when it is
// first met and again only once it changed.
//
// The scans use nothing of the library's changes (songs.cpp): those build on the scans, never the
// other way round.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/data_folder.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/songs.hpp"
#include "core/step_hooks.hpp"
#include "core/text.hpp"

namespace nusk_core::songs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nusk_core::songs";

// Which file a path led to and in what state: device and inode (a file replaced, as every save of
// this program replaces it, is another file), size, and the modification and change times (a hand
// edit, a touch, new permissions).
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_s = 0, mtime_ns = 0;
  int64_t ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file a path leads to (of the link itself when it leads nowhere); nothing when
// nothing is there any more.
std::optional<FileStamp> stamp_of(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 && ::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// What a song file held when a scan read it: the song's id, or nothing when it could not be read
// or parsed.
using Held = std::optional<std::string>;

// What the scans of this process have read, by path: each file's stamp then and what it held. The
// lock is held only to look up or note one file, never while a file is read, so scans on several
// threads (the preload's, a search under the song-index lock) share it.
class SongFileMemory {
 public:
  // What `file` held when it was last read, when it has that same stamp now.
  std::optional<Held> recall(const fs::path& file, const FileStamp& stamp) {
    std::lock_guard l(mu_);
    auto it = files_.find(file.native());
    if (it == files_.end() || it->second.stamp != stamp) return std::nullopt;
    return it->second.held;
  }
  // Notes what `file` holds with `stamp`; true when that is news: the file was not known holding
  // it in that state (two scans that read one changed file at once: one of them has the news).
  bool note(const fs::path& file, const FileStamp& stamp, Held held) {
    std::lock_guard l(mu_);
    auto [it, added] = files_.try_emplace(file.native(), Entry{stamp, held});
    if (added) return true;
    if (it->second.stamp == stamp && it->second.held == held) return false;
    it->second = Entry{stamp, std::move(held)};
    return true;
  }

 private:
  struct Entry {
    FileStamp stamp;
    Held held;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> files_;
};

SongFileMemory& memory() {
  // Never destroyed: a scan may still run on another thread while the process ends.
  static auto* m = new SongFileMemory;
  return *m;
}

// The files the index named for one song that held another, as found in each state: the index's
// reads tell such a file once per state, though every joining device looks the active song up.
SongFileMemory& replaced_found() {
  static auto* m = new SongFileMemory;
  return *m;
}

// The line that names a song file that cannot be read or parsed ("read", "parse"), with the
// reason cut short: the reader's message may quote the file's own text.
std::string broken_song_line(std::string_view verb, const fs::path& file, const Error& reason) {
  return fmt::format("Failed to {} song {}: {}", verb, paths::log_path(file), clip_text(reason.message));
}

}  // namespace

Error song_not_found(std::string_view id) { return paths::not_found(fmt::format("Song not found: {}", id)); }

Result<Song> read_song_file(const fs::path& file) {
  auto text = paths::read_text_file(file);
  if (!text) return Error(broken_song_line("read", file, text.error()));
  auto song = song_from_json(*text);
  if (!song) return Error(broken_song_line("parse", file, song.error()));
  return song;
}

namespace {

// A scan's read of a song file, which had `stamp` just before: what it holds is noted, and a file
// that cannot be read or parsed is named at WARN unless it was known so in that same state.
std::optional<Song> read_and_note(const fs::path& file, const FileStamp& stamp) {
  const int fault = step_fault(SongScanStep::ReadFile);
  auto song = fault != 0 ? Result<Song>(Error(broken_song_line("read", file, paths::io_error(fault))))
                         : read_song_file(file);
  const bool news = memory().note(file, stamp, song ? Held(song->id) : Held());
  if (!song) {
    if (news) log(LogLevel::Warn, kTarget, song.error().message);
    return std::nullopt;
  }
  return std::move(*song);
}

// An entry directly under songs/ that may hold songs: a folder, and not one of this program's
// temporaries (a copy being built, a deleted song's folder moved aside).
bool is_song_folder(const fs::path& entry) {
  std::error_code ec;
  return fs::is_directory(entry, ec) && !paths::is_songs_temporary_folder(entry);
}

// The songs that may be song `id`, each with its file, in listing order (in each folder the file
// named after the folder first), until `visit` returns true: of the JSON files directly inside the
// song folders under songs/ (temporaries passed over), those this process has not read in the
// state they are in now, and those that held that song when it did. The files known to hold
// another song, or none, are passed over unread. No songs folder: nothing to visit. Fails when a
// folder cannot be listed.
template <class Visit>
Status for_each_candidate(std::string_view id, Visit&& visit) {
  const fs::path root = paths::songs_dir();
  if (!paths::exists(root)) return {};
  auto folders = paths::list_dir(root);
  if (!folders) return folders.take_error();
  for (const auto& folder : *folders) {
    if (!is_song_folder(folder)) continue;
    auto files = paths::list_json_files(folder);
    if (!files) return files.take_error();
    // The file named after the folder first: the song's own, before any copy made by hand.
    const fs::path own = paths::own_song_file(folder);
    std::stable_partition(files->begin(), files->end(), [&](const fs::path& f) { return f == own; });
    for (const auto& file : *files) {
      const auto stamp = stamp_of(file);
      if (!stamp) continue;  // gone since the listing
      if (auto held = memory().recall(file, *stamp); held && *held != id) continue;
      auto song = read_and_note(file, *stamp);
      if (song && song->id == id && visit(std::move(*song), file)) return {};
    }
  }
  return {};
}

}  // namespace

std::optional<Song> read_scanned_song(const fs::path& file) {
  const auto stamp = stamp_of(file);
  if (!stamp) return std::nullopt;
  // Known to hold no song, and unchanged since: neither read nor named again.
  if (auto held = memory().recall(file, *stamp); held && !*held) return std::nullopt;
  return read_and_note(file, *stamp);
}

namespace {

// A file the index names that cannot be read or parsed (broken by hand while the program runs):
// noted as holding no song, as a scan notes it, and named at WARN unless it was known so in the
// state it is in now, whichever of the index's reads and the scans met it first. The error is
// given back as it is.
Error note_broken_indexed_file(const fs::path& file, const std::optional<FileStamp>& stamp, std::string_view verb,
                               Error error) {
  if (stamp && memory().note(file, *stamp, Held())) log(LogLevel::Warn, kTarget, broken_song_line(verb, file, error));
  return error;
}

}  // namespace

Result<Song> read_indexed_song_file(const fs::path& file, std::string_view id, bool& replaced_news) {
  replaced_news = false;
  // The stamp is taken before the read, so a change made while the file is read is read again.
  const auto stamp = stamp_of(file);
  auto text = paths::read_text_file(file);
  if (!text) return note_broken_indexed_file(file, stamp, "read", text.take_error());
  auto song = song_from_json(*text);
  if (!song) return note_broken_indexed_file(file, stamp, "parse", song.take_error());
  if (stamp) {
    (void)memory().note(file, *stamp, Held(song->id));
    if (song->id != id) replaced_news = replaced_found().note(file, *stamp, Held(song->id));
  }
  return song;
}

std::optional<Song> other_song_in_folder(const fs::path& folder, std::string_view own_id) {
  if (!paths::exists(folder)) return std::nullopt;
  auto files = paths::list_json_files(folder);
  if (!files) return std::nullopt;
  // Every file is read: what a change of the library checks before it writes is the disk's own word.
  for (const auto& file : *files)
    if (auto song = read_song_file(file); song && song->id != own_id) return std::move(*song);
  return std::nullopt;
}

Result<FoundSong> find_song(std::string_view id, std::vector<fs::path>* passed_over) {
  std::optional<FoundSong> hit;
  auto st = for_each_candidate(id, [&](Song&& s, const fs::path& file) {
    // The first file of each folder that holds the song (the folder's own first); a later folder's
    // takes over, as in the index built at start.
    if (hit && hit->file.parent_path() == file.parent_path()) return false;
    if (hit && passed_over) passed_over->push_back(std::move(hit->file));
    hit = FoundSong{std::move(s), file};
    return false;
  });
  if (!st) return st.take_error();
  if (hit) return std::move(*hit);
  return song_not_found(id);
}

Result<std::vector<FoundSong>> find_song_files(std::string_view id) {
  std::vector<FoundSong> found;
  auto st = for_each_candidate(id, [&](Song&& s, const fs::path& file) {
    found.push_back(FoundSong{std::move(s), file});
    return false;
  });
  if (!st) return st.take_error();
  if (found.empty()) return song_not_found(id);
  return found;
}

}  // namespace nusk_core::songs
