#pragma once
// The data folder ~/NUSK and the paths inside it: where it is, the folders and files of songs,
// setlists and templates (named through sanitize_name, text.hpp), song-relative paths, the
// shortened form of paths in log lines, the last-used setlist marker, and the start-up creation of
// the folder with its migration of older layouts. The file helpers are in files.hpp, the text
// filters in text.hpp, the folder's lock and crash clean-up in data_folder.hpp.
//
// Every call asks for the home directory again; nothing here keeps state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace nusk_core::paths {

namespace fs = std::filesystem;

// The home directory: $HOME when set and not empty, else the user database's entry for the
// current user, else "." (the current directory).
fs::path home_dir();

// The data folder: home directory / "NUSK". Creates nothing.
fs::path nusk_dir();

fs::path songs_dir();                               // data folder / songs
fs::path setlists_dir();                            // data folder / setlists
fs::path templates_dir();                           // data folder / templates
fs::path logs_dir();                                // data folder / .logs
fs::path song_dir(std::string_view song_name);      // songs / sanitised name
fs::path song_file_path(std::string_view song_name);  // song_dir / sanitised name + ".json"
fs::path own_song_file(const fs::path& song_folder);  // the folder's file named after it: folder / name + ".json"
fs::path song_regions_dir(std::string_view song_name);  // song_dir / regions
fs::path song_midi_dir(std::string_view song_name);     // song_dir / midi
fs::path song_recordings_dir(std::string_view song_name);  // song_dir / recordings
fs::path setlist_file_path(std::string_view setlist_name);
fs::path template_file_path(std::string_view template_name);
fs::path last_setlist_path();                       // data folder / .last_setlist
fs::path auth_file_path();                          // data folder / .auth.json

// Creates recordings, backtracks, midi and regions in the song folder (with missing parents);
// returns the first failure and attempts nothing after it.
Status create_song_dirs(std::string_view song_name);

// The same four folders inside an existing song folder (which is never made here).
Status create_song_subdirs(const fs::path& song_folder);

// Refuses (with an error is_name_too_long recognises; 400 over REST) a library file whose name or
// path would pass the file system's limits: a component longer than the folder allows (255 bytes
// on the usual file systems), or a path too long to hold it and the temporary names beside it.
// `kind` ("Song", "Setlist") starts the message.
Status check_name_fits(std::string_view kind, const fs::path& file);

// The longest file name, in bytes, that the file system allows where `p` is (asked of its
// nearest existing folder); 255 when the system cannot tell.
long name_max_at(fs::path p);

// A path stored in a song, made usable: an absolute path is returned unchanged, a relative one is
// joined to the song folder. A relative path that would lead out of the song folder (through "..")
// is refused: the result is then the empty path, which every open reports as a missing file.
fs::path resolve_song_path(std::string_view song_name, const fs::path& stored);

// The same for a bare name stored for one of the song's sub-folders ("midi", "regions"):
// song folder / sub / name, or the empty path when the name leads out of the song folder.
fs::path resolve_song_subpath(std::string_view song_name, std::string_view sub,
                              const fs::path& stored);

// True when a relative path stays inside the folder it is joined to (judged on its text alone).
bool relative_path_stays_inside(const fs::path& relative);

// The path relative to the song folder when it begins with the song folder followed by "/",
// else the path unchanged; "" stays "".
std::string to_relative_song_path(std::string_view song_name, std::string_view path);

// A path for log lines: inside the data folder it reads "~/NUSK/<rest>", elsewhere the full path.
std::string log_path(const fs::path& p);

// The setlist named in .last_setlist, trimmed; nothing when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_last_setlist();
// Stores the name in .last_setlist (bytes as given, no line break). Does not create the data folder.
Status write_last_setlist(std::string_view name);

// Start-up, what the log file needs: moves ~/ORLIND to ~/NUSK when only the former exists, then
// creates the data folder and .logs. Returns the first failed creation.
Status ensure_nusk_root();

// Start-up: ensure_nusk_root, then renames tracks/tracklists/.last_tracklist to
// songs/setlists/.last_setlist where the new name is still free, and creates setlists and
// templates. Returns the first failed creation.
Status ensure_nusk_dir();

}  // namespace nusk_core::paths
