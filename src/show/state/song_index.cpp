#include "show/state/song_index.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "core/data_folder.hpp"
#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace nusk_ws_server {

namespace fs = std::filesystem;
namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
using nusk_core::LogLevel;
using nusk_core::logf;

namespace {

constexpr std::string_view kTarget = "nusk_ws_server::songs";

// The song file of a folder: the one named after the folder when it is there (a copy made by hand
// beside it is never taken for the song), else the first entry, in listing order, whose extension
// is exactly "json".
std::optional<fs::path> song_file_in(const fs::path& folder) {
  if (fs::path own = paths::own_song_file(folder); paths::exists_no_follow(own)) return own;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (paths::has_json_extension(it->path())) return it->path();
  }
  return std::nullopt;
}

// One song file per song folder; folders that cannot be listed and plain files are passed over.
std::vector<fs::path> candidate_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(paths::songs_dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec) || paths::is_songs_temporary_folder(it->path())) continue;
    if (auto file = song_file_in(it->path())) out.push_back(std::move(*file));
  }
  return out;
}

struct Indexed {
  std::string id;
  fs::path path;
  SongMeta meta;
};

// Two folders holding one song (a song folder copied by hand): the one listed later is the song's.
// Said whenever the index takes the second, since deleting that song with its files deletes both
// folders.
void warn_same_song(const fs::path& earlier, const fs::path& later, std::string_view id) {
  logf(LogLevel::Warn, kTarget, "Song files {} and {} hold the same song ({}); listing the second",
       paths::log_path(earlier), paths::log_path(later), id);
}

}  // namespace

Setlist SongIndex::resolve_startup_setlist() {
  if (auto marker = paths::read_last_setlist()) {
    auto s = songs::load_named_setlist(*marker);
    if (s) {
      logf(LogLevel::Info, kTarget, "Loaded last-used setlist '{}'", s->name);
      return std::move(*s);
    }
    // Its file renamed, removed or broken by hand: another one opens, and the log says why.
    logf(LogLevel::Warn, kTarget, "Could not open the last-used setlist '{}': {}", *marker, s.error().message);
  }
  if (auto names = songs::list_setlist_names(); names && !names->empty()) {
    if (auto s = songs::load_named_setlist(names->front())) {
      (void)paths::write_last_setlist(s->name);
      logf(LogLevel::Info, kTarget, "Loaded first available setlist '{}'", s->name);
      return std::move(*s);
    }
  }
  // A "My Setlist" already on disk (an unreadable setlist sorted before it) keeps its songs: it
  // is loaded instead of being replaced by an empty one.
  if (auto existing = songs::load_named_setlist(kDefaultSetlistName)) {
    (void)paths::write_last_setlist(existing->name);
    logf(LogLevel::Info, kTarget, "Loaded first available setlist '{}'", existing->name);
    return std::move(*existing);
  }
  Setlist s{std::string(kDefaultSetlistName), {}, std::nullopt};
  if (paths::exists(paths::setlist_file_path(kDefaultSetlistName))) {
    // The file is there but cannot be read: never overwrite it.
    logf(LogLevel::Warn, kTarget, "Failed to save default setlist: {}",
         "a setlist file of that name exists and cannot be read");
  } else if (auto st = songs::save_named_setlist(s); !st) {
    logf(LogLevel::Warn, kTarget, "Failed to save default setlist: {}", st.error().message);
  }
  if (auto st = paths::write_last_setlist(kDefaultSetlistName); !st)
    logf(LogLevel::Warn, kTarget, "Failed to write last setlist marker: {}", st.error().message);
  logf(LogLevel::Info, kTarget, "Created default setlist '{}'", kDefaultSetlistName);
  return s;
}

SongIndex SongIndex::build() {
  SongIndex index;
  // A setlist file copied by hand under a name the program never makes is named with a file name
  // to give it, once per start (the listings leave it out).
  songs::name_unlisted_setlist_files();
  index.setlist = resolve_startup_setlist();
  const std::vector<fs::path> files = candidate_files();
  // Read and parse on the data-parallel pool; results keep the order of the candidates.
  std::vector<std::optional<Indexed>> results(files.size());
  // A file that cannot be read or parsed is skipped, and named in the log with the reason.
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    auto song = songs::read_scanned_song(files[i]);
    if (!song) return;
    results[i] = Indexed{song->id, files[i], song->meta()};
  });
  index.song_paths.reserve(results.size());
  index.song_metas.reserve(results.size());
  for (auto& r : results) {
    if (!r) continue;
    if (auto seen = index.song_paths.find(r->id); seen != index.song_paths.end())
      warn_same_song(seen->second, r->path, r->id);
    index.song_paths[r->id] = std::move(r->path);
    index.song_metas[r->id] = std::move(r->meta);
  }
  logf(LogLevel::Info, kTarget, "Song index built: {} songs indexed, setlist '{}'",
       index.song_paths.size(), index.setlist.name);
  return index;
}

std::optional<std::string> SongIndex::name_of(std::string_view id) const {
  if (auto it = song_metas.find(std::string(id)); it != song_metas.end()) return it->second.name;
  return std::nullopt;
}

std::optional<ActiveSong> SongIndex::active_song() const {
  if (!setlist.active_song_id) return std::nullopt;
  const std::string& id = *setlist.active_song_id;
  if (auto name = name_of(id)) return ActiveSong{id, std::move(*name)};
  return std::nullopt;
}

std::string SongIndex::active_song_name() const {
  if (auto active = active_song()) return std::move(active->name);
  return std::string(kDefaultSongName);
}

nusk_core::Result<songs::FoundSong> read_known_song(const SongPaths& known, std::string_view id, KnownSongRead* how) {
  auto search = [&] {
    if (!how) return songs::read_song(id);
    how->searched = true;
    return songs::read_song(id, &how->passed_over);
  };
  if (how) *how = KnownSongRead{};
  auto it = known.find(std::string(id));
  // A file gone from its place (moved by hand, or by a crash) is looked for like an unknown id.
  if (it == known.end() || !paths::exists_no_follow(it->second)) return search();
  bool news = false;
  auto song = songs::read_indexed_song_file(it->second, id, news);
  if (!song) return song.take_error();
  if (song->id != id) {
    // The file was replaced (by hand): it is another song's now, never to be taken for this one.
    // Named once, and again only once the file has changed: every joining device looks the active
    // song up.
    if (news)
      logf(LogLevel::Warn, kTarget, "Song file {} holds the song {} instead of {}; searching the library",
           paths::log_path(it->second), song->id, id);
    return search();
  }
  songs::FoundSong found{std::move(*song), it->second};
  found.migrated = songs::migrate_paths_to_relative(found.song);
  return found;
}

nusk_core::Result<songs::FoundSong> SongIndex::find_song(std::string_view id) {
  KnownSongRead how;
  auto found = read_known_song(song_paths, id, &how);
  // Listed from now on, from the file found (never the file of its name, which may be another
  // song's): as the next start's index lists it.
  if (found && how.searched) {
    for (const auto& earlier : how.passed_over) warn_same_song(earlier, found->file, id);
    register_song(found->song, found->file);
  }
  return found;
}

nusk_core::Result<Song> SongIndex::load_song(std::string_view id) {
  auto found = find_song(id);
  if (!found) return found.take_error();
  if (found->migrated) (void)songs::write_song_back(found->song, found->file);
  return std::move(found->song);
}

void SongIndex::register_song(const Song& song) { register_song(song, paths::song_file_path(song.name)); }

void SongIndex::register_song(const Song& song, fs::path file) {
  song_paths[song.id] = std::move(file);
  song_metas[song.id] = song.meta();
}

std::optional<Song> pick_active_song(const Setlist& setlist,
                                     const std::function<nusk_core::Result<Song>(std::string_view)>& read,
                                     bool tell) {
  if (!setlist.active_song_id) return std::nullopt;
  const std::string& active = *setlist.active_song_id;
  auto first = read(active);
  if (first) return std::move(*first);
  const auto& ids = setlist.song_ids;
  const auto at = std::find(ids.begin(), ids.end(), active);
  // After the active song to the end, then from the top up to it; from the top when it is not listed.
  std::vector<std::string_view> order(at == ids.end() ? ids.begin() : at + 1, ids.end());
  if (at != ids.end()) order.insert(order.end(), ids.begin(), at);
  std::vector<std::string_view> tried{active};
  for (std::string_view id : order) {
    if (std::find(tried.begin(), tried.end(), id) != tried.end()) continue;
    tried.push_back(id);
    auto song = read(id);
    if (!song) continue;
    if (tell)
      logf(LogLevel::Warn, kTarget, "The active song {} of setlist '{}' cannot be read ({}); making '{}' ({}) active",
           active, setlist.name, first.error().message, song->name, song->id);
    return std::move(*song);
  }
  if (tell)
    logf(LogLevel::Warn, kTarget, "The active song {} of setlist '{}' cannot be read ({}), nor can any other of its "
         "songs; no song is active", active, setlist.name, first.error().message);
  return std::nullopt;
}

bool SongIndex::has_song(std::string_view id) { return name_of(id).has_value() || find_song(id).ok(); }

std::optional<Song> SongIndex::pick_active_song(const Setlist& s) {
  return nusk_ws_server::pick_active_song(s, [this](std::string_view id) { return load_song(id); });
}

nusk_core::Result<std::optional<Song>> SongIndex::switch_setlist(std::string_view name) {
  auto loaded = songs::load_named_setlist(name);
  if (!loaded) return loaded.take_error();
  std::optional<Song> active = pick_active_song(*loaded);
  if (auto st = paths::write_last_setlist(name); !st) return st.take_error();
  setlist = std::move(*loaded);
  setlist.active_song_id = active ? std::optional(active->id) : std::nullopt;
  logf(LogLevel::Info, kTarget, "Switched to setlist '{}'", name);
  return active;
}

}  // namespace nusk_ws_server
