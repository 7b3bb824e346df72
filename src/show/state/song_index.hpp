#pragma once
// The running server's picture of the library: the current setlist and, for every song in the
// data folder, the file it is stored in and its list entry. Built once at start-up, then kept up
// to date by the operations that save, rename, register or switch. Every operation but build()
// runs under the server state's `song_index` lock.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"

namespace nusk_ws_server {

using nusk_core::songs::Setlist;
using nusk_core::songs::Song;
using nusk_core::songs::SongMeta;

// Name of the setlist made when the library has no usable one, and of the song used when the
// setlist names no active song.
inline constexpr std::string_view kDefaultSetlistName = "My Setlist";
inline constexpr std::string_view kDefaultSongName = "My Song";

// Song ids and the files the songs are stored in.
using SongPaths = std::unordered_map<std::string, std::filesystem::path>;

// How read_known_song came to a song.
struct KnownSongRead {
  // By the library's search, not through the map.
  bool searched = false;
  // Files of song folders listed before the one the search took that hold the song too.
  std::vector<std::filesystem::path> passed_over;
};

// Song `id` read through `known` (a copy of the index's map, or the map itself), without writing
// anything: the file the map names when it still holds that song, one file read; the library's
// search for an id the map does not hold, whose file is gone, or whose file now holds another
// song (logged at WARN once per state of that file), which reads only the song files new or
// changed since the scans last read them and takes the song from the file the start's index
// would list (songs::find_song). A file that cannot be read or parsed is the error. Old absolute
// paths are rewritten in the song returned, not in the file. `how`, when given, tells how the
// song was found.
nusk_core::Result<nusk_core::songs::FoundSong> read_known_song(const SongPaths& known, std::string_view id,
                                                               KnownSongRead* how = nullptr);

// The song a setlist load or a start makes active: the setlist's active song when `read` reads it;
// else the first song after it in setlist order that reads, wrapping round (from the top when the
// active song is not listed), each id tried once; nothing when none reads or the setlist names no
// active song. With `tell`, a change of the active song is logged at WARN with the reason.
std::optional<Song> pick_active_song(const Setlist& setlist,
                                     const std::function<nusk_core::Result<Song>(std::string_view)>& read,
                                     bool tell = true);

// The active song: its id and its name.
struct ActiveSong {
  std::string id;
  std::string name;
};

struct SongIndex {
  SongPaths song_paths;
  std::unordered_map<std::string, SongMeta> song_metas;
  Setlist setlist;

  // Names the setlist files no name leads to, chooses the start-up setlist and indexes every song
  // folder, parsing the files in parallel.
  // Never fails: unreadable setlists and song files only shrink the index.
  static SongIndex build();
  // The setlist to start with: the last-used one, else the first by name, else a new
  // "My Setlist" (an existing file of that name is loaded, never overwritten).
  static Setlist resolve_startup_setlist();

  // The active song's name from its list entry, or "My Song". Reads no file.
  std::string active_song_name() const;
  // The active song when the setlist names one the index lists; nothing otherwise. Reads no file.
  std::optional<ActiveSong> active_song() const;
  // The name of song `id` from its list entry; nothing when the index does not list it. Reads no
  // file.
  std::optional<std::string> name_of(std::string_view id) const;
  // The song and the file it is stored in (read_known_song through song_paths). A song the search
  // found (copied into the library while the program runs, moved, or repaired by hand, or an
  // indexed song whose file was replaced) joins the index as the start's index would list it: its
  // id leads to the file found, with its list entry; other songs' entries stay as they are (one
  // of the same name included), and folders listed before that hold it too are named at WARN.
  nusk_core::Result<nusk_core::songs::FoundSong> find_song(std::string_view id);
  // find_song; a song whose paths were rewritten is written back to its file (a failure is
  // ignored). A write: only under the show-operations lock.
  nusk_core::Result<Song> load_song(std::string_view id);
  // Adds or replaces the song's entries under its id, with its canonical file path, or with the
  // file it is stored in.
  void register_song(const Song& song);
  void register_song(const Song& song, std::filesystem::path file);
  // Whether the library has song `id`: the index knows it, or a search finds its file (find_song).
  bool has_song(std::string_view id);
  // pick_active_song with load_song. A write: only under the show-operations lock.
  std::optional<Song> pick_active_song(const Setlist& s);
  // Makes the named setlist current and records it as last used, its active song the one it makes
  // active (pick_active_song, chosen first), which is returned; nothing changes on failure. Only
  // the active song in memory differs from the file, which takes it with the setlist's next save.
  nusk_core::Result<std::optional<Song>> switch_setlist(std::string_view name);
};

}  // namespace nusk_ws_server
