#pragma once
// The data folder ~/NUSK and everything about paths inside it: where it is, how names become
// folder and file names, song-relative paths, the shortened form of paths in log lines, the
// last-used setlist marker, the start-up creation of the folder with its migration of older
// layouts, and the small file helpers every library writer uses (whole-file reads, atomic writes).
//
// Every call asks for the home directory again; nothing here keeps state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace nusk_core::paths {

namespace fs = std::filesystem;

// The home directory: $HOME when set and not empty, else the user database's entry for the
// current user, else "." (the current directory).
fs::path home_dir();

// The data folder: home directory / "NUSK". Creates nothing.
fs::path nusk_dir();

// True for a scalar value with the Unicode Alphabetic property or of a number category (Nd, Nl,
// No); false for a negative value (a malformed sequence).
bool is_unicode_alphanumeric(int32_t c);

// The file-name form of a song, setlist or template name: Unicode letters and numbers, space,
// "-" and "_" stay, every other character (scalar value) becomes "_", spaces at both ends go, and
// an empty result is "Untitled".
std::string sanitize_name(std::string_view name);

fs::path songs_dir();                               // data folder / songs
fs::path setlists_dir();                            // data folder / setlists
fs::path templates_dir();                           // data folder / templates
fs::path logs_dir();                                // data folder / .logs
fs::path song_dir(std::string_view song_name);      // songs / sanitised name
fs::path song_file_path(std::string_view song_name);  // song_dir / sanitised name + ".json"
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

// The path as UTF-8 text, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);

// The setlist named in .last_setlist, trimmed; nothing when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_last_setlist();
// Stores the name in .last_setlist (bytes as given, no line break). Does not create the data folder.
Status write_last_setlist(std::string_view name);

// Start-up: moves ~/ORLIND to ~/NUSK when only the former exists, creates the data folder and
// .logs, renames tracks/tracklists/.last_tracklist to songs/setlists/.last_setlist where the new
// name is still free, and creates setlists and templates. Returns the first failed creation.
Status ensure_nusk_dir();

// The exclusive lock on the data folder (flock on ~/NUSK/.lock) that a running program holds for
// its whole life, so a second instance knows the folder is in use. Released when dropped.
class DataFolderLock {
 public:
  DataFolderLock() = default;
  DataFolderLock(DataFolderLock&& o) noexcept;
  DataFolderLock& operator=(DataFolderLock&& o) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  // Takes the lock without waiting; the I/O error when the lock file cannot be opened or another
  // process holds the lock ("Resource temporarily unavailable").
  static Result<DataFolderLock> take();

 private:
  int fd_ = -1;
};

// Removes what a crash can leave behind, by exact names only, never through links: regular files
// named "upload-" followed by 16 lower-case hexadecimal digits in .uploads; regular files named
// ".tmp-" followed by 12 lower-case hexadecimal digits directly in the data folder, setlists,
// templates, each song folder and each folder inside a song folder; and folders named ".copy-"
// followed by 12 such digits directly in songs (a song copy being built), with all they hold.
// Returns how many were removed. Then settles interrupted renames of songs: in a song folder whose
// file named after the folder holds a song, every other song file holding that same song (by id)
// goes, each logged at INFO. Only while holding DataFolderLock, before anything of this program
// writes.
size_t remove_crash_leftovers();

// Start-up: takes the data-folder lock and, holding it, removes crash leftovers (INFO "Removed {}
// temporary files left by an earlier run" when there were any) and the log files of all but the
// last 10 starts (INFO "Removed {} log files of starts before the last 10"). When the lock cannot be taken
// (another instance runs) nothing is removed and a WARN line says so: "Could not lock the data
// folder ~/NUSK/: {}; skipping the clean-up of temporary files". The lock, when taken, is to
// be kept until the process ends.
std::optional<DataFolderLock> claim_data_folder();

// ---- file helpers shared by the library writers and readers ----

// An input/output error as the user sees it: "<system text> (os error N)".
Error io_error(int err);
Error io_error(const std::error_code& ec);

// The error of a name that would take the file or folder of a different song, setlist or
// template; callers answer it as a conflict (409 over REST). is_name_conflict recognises it.
Error name_conflict(std::string message);
bool is_name_conflict(const Error& e);

// The error of a song, setlist or template that is not there (404 over REST).
Error not_found(std::string message);
bool is_not_found(const Error& e);

// The error of check_name_fits.
bool is_name_too_long(const Error& e);

// The name-conflict error for a name whose file exists but does not read as a `kind` ("Song",
// "Setlist", "Template"): such a file is never overwritten.
Error unreadable_file_conflict(std::string_view kind, std::string_view name, const fs::path& file);

// Lists a folder's entries in the file system's order; fails with the error of opening the listing
// or of reading any entry.
Result<std::vector<fs::path>> list_dir(const fs::path& dir);

// The entries of a folder whose extension is exactly "json", in listing order; fails like list_dir.
Result<std::vector<fs::path>> list_json_files(const fs::path& dir);

// True when something exists at p, following links (its metadata can be read).
bool exists(const fs::path& p);

// True when anything at all sits at p, a dangling link included.
bool exists_no_follow(const fs::path& p);

// True when the file name's extension is exactly "json".
bool has_json_extension(const fs::path& p);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The largest files read whole: MIDI files and regions lists at the size their upload routes
// accept, the library's JSON files (songs, setlists, templates, settings) far above any real one.
inline constexpr uint64_t kMaxMidiFileBytes = 50ull * 1024 * 1024;
inline constexpr uint64_t kMaxRegionsFileBytes = 10ull * 1024 * 1024;
inline constexpr uint64_t kMaxLibraryFileBytes = 16ull * 1024 * 1024;

// Reads a whole regular file as bytes; fails with the I/O error (a folder's included), "<path> is
// not a regular file" (a device or FIFO, which is never read), or "<path> is larger than
// <max_bytes> bytes".
// The open never blocks.
Result<std::string> read_file(const fs::path& p, uint64_t max_bytes = kMaxLibraryFileBytes);

// Reads a whole file as read_file does; fails as read_file, or with "stream did not contain valid
// UTF-8" when the content is not UTF-8.
Result<std::string> read_text_file(const fs::path& p, uint64_t max_bytes = kMaxLibraryFileBytes);

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_ws(std::string_view s);

// A new, empty file in `folder` named `prefix` followed by 2 × `random_bytes` lower-case
// hexadecimal digits (".tmp-" and 12 by default), opened for writing only if nothing was there
// (never through a link), with `mode` before the file-creation mask. The caller closes `fd`.
// Whatever a crash leaves under the default names directly in the data folder, its setlists and
// templates folders and each song folder, and under "upload-" and 16 digits in its uploads folder,
// is removed at the next start (remove_crash_leftovers).
struct NewTempFile {
  int fd = -1;
  fs::path path;
};
Result<NewTempFile> create_temp_file(const fs::path& folder, unsigned mode = 0666,
                                     std::string_view prefix = ".tmp-", size_t random_bytes = 6);

// Writes all of `data` to `fd`; 0 or the error number.
int write_all(int fd, std::string_view data);

// Copies what `in` holds from its offset on to `out` (in the kernel where the file systems allow
// it, else read and written); 0 or the error number.
int copy_fd(int in, int out);

// A new, empty folder directly in songs (made with its parents) in which a song copy is built
// before it is renamed into place: ".copy-" and 12 lower-case hexadecimal digits, a name that
// remove_crash_leftovers removes with all it holds.
Result<fs::path> create_copy_folder();

// Makes a rename or a new name in `folder` durable; a failure changes nothing that was done.
void sync_folder(const fs::path& folder);

// Renames `from` to `to` only when nothing is at `to`: 0, or the error number (EEXIST when
// something is there). On a file system without the no-replace rename a hard link, then the
// removal of `from`, stands in for it for a file; a folder is renamed after a look at `to`.
int rename_no_replace(const fs::path& from, const fs::path& to);

// Writes a whole file so that readers see either the old or the new content, never a torn one:
// the bytes go to a fresh temporary file in the same folder, are flushed to disk, given `mode`
// (a short name beginning with ".", so a target of any valid file-name length can be written) and
// renamed over the target. `mode` is the creation mode before the process's file-creation
// mask; a mode granting nothing to group and others (0600) is applied as given. The folder is not
// created. On failure the temporary file is removed and the target is left as it was.
Status write_file_atomic(const fs::path& target, std::string_view content, unsigned mode = 0666);

// Test hook: when set, the rename step of write_file_atomic fails with this error number,
// standing in for a crash between writing and renaming.
void set_atomic_rename_failure_for_tests(int err);

}  // namespace nusk_core::paths
