#pragma once
// The data folder as one program's own: the lock a running program holds on it, and the clean-up
// of what a crash left there (temporary files, song copies being built, interrupted renames).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace nusk_core::paths {

namespace fs = std::filesystem;

// The exclusive lock on the data folder (flock on ~/NUSK/.lock) that a running program holds for
// its whole life, so a second start knows the folder is in use. Released when dropped.
class DataFolderLock {
 public:
  DataFolderLock() = default;
  DataFolderLock(DataFolderLock&& o) noexcept;
  DataFolderLock& operator=(DataFolderLock&& o) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  // Takes the lock without waiting: the lock; nothing when another process holds it; the I/O
  // error when it cannot be taken for another reason (the lock file cannot be opened or made, as
  // in a read-only folder, or the file system keeps no locks).
  static Result<std::optional<DataFolderLock>> take();

 private:
  int fd_ = -1;
};

// Removes what a crash can leave behind, by exact names only, never through links: regular files
// named "upload-" followed by 16 lower-case hexadecimal digits in .uploads; regular files named
// ".tmp-" followed by 12 lower-case hexadecimal digits directly in the data folder, setlists,
// templates, each song folder and each folder inside a song folder (a deleted song's file set
// aside among them); and the folders directly in songs that is_songs_temporary_folder names (a
// song copy being built, a deleted song's folder set aside), with all they hold.
// Returns how many were removed. Then settles interrupted renames of songs by the notes they left
// (kSongRenameNote): in a song folder with such a note, the side of the rename that is not the
// file named after the folder goes when it holds the same song (by id), logged at INFO, and the
// note goes. Any other song file holding the song of the file named after the folder (a copy made
// by hand) stays, named at WARN. Then settles the template files (templates::settle_template_files:
// one id per file, each file at its name's path), removing none. Setlists are never removed by
// what they hold. Only while holding DataFolderLock, before anything of this program writes.
size_t remove_crash_leftovers();

// The note a song rename keeps in the song's folder while it has two files there (the old file and
// the new one, before the old one is removed): the old file's name and the new file's name, each
// on a line of its own. The start-up settles a rename a crash cut short by it, and by nothing
// else: two files of one song without it are both kept.
inline constexpr std::string_view kSongRenameNote = ".song-rename";

// What a start found at the data folder's lock.
struct DataFolderClaim {
  // Taken: to be kept until the process ends.
  std::optional<DataFolderLock> lock;
  // Another running program holds the lock; nothing in the data folder was changed.
  bool in_use = false;
};

// Start-up: takes the data-folder lock. When another running program holds it, the claim says so
// and nothing is changed or logged: that start is to end. Otherwise the folder is laid out
// (ensure_nusk_dir; ERROR "Failed to create NUSK directory: {}" when it cannot be) and, holding the
// lock, crash leftovers (INFO "Removed {} temporary files left by an earlier run" when there were
// any) and the log files of all but the last 10 starts (INFO "Removed {} log files of starts
// before the last 10") are removed. A lock that cannot be taken for another reason (a read-only
// folder) is named at WARN, "Could not lock the data folder ~/NUSK/: {}; skipping the clean-up of
// temporary files", and the start goes on without it, nothing removed.
DataFolderClaim claim_data_folder();

// True when `folder`, an entry directly in songs, is one of this program's temporaries there: a
// song copy being built (".copy-" and 12 lower-case hexadecimal digits) or the folder of a deleted
// song moved aside (".deleted-" and 12 such digits). Every scan of the songs folder passes over
// them, so what they hold is never taken for a song of the library.
bool is_songs_temporary_folder(const fs::path& folder);

// Moves a song folder (directly in songs) aside in one rename, to a new name ".deleted-" and 12
// lower-case hexadecimal digits directly in songs, which the scans pass over and the start-up
// clean-up removes; the new path, or the rename's error (nothing moved then).
Result<fs::path> move_song_folder_aside(const fs::path& folder);

// Moves a file aside in one rename, to a new name ".tmp-" and 12 lower-case hexadecimal digits in
// its own folder, which no scan reads as a song and the start-up clean-up removes; the new path,
// or the rename's error (nothing moved then).
Result<fs::path> move_file_aside(const fs::path& file);

// A new, empty folder directly in songs (made with its parents) in which a song copy, or the new
// folder of a song renamed out of a folder it shares, is built before it is renamed into place:
// ".copy-" and 12 lower-case hexadecimal digits, a name that remove_crash_leftovers removes with
// all it holds.
Result<fs::path> create_copy_folder();

}  // namespace nusk_core::paths
