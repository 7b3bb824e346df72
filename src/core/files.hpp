#pragma once
// The file helpers every library writer and reader uses: bounded whole-file reads, atomic writes,
// temporary files, no-replace renames, folder listings, and the errors they report (with the kind
// the REST handlers answer with a status of their own).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace nusk_core::paths {

namespace fs = std::filesystem;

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

// The error of a library file whose name or path would pass the file system's limits (400 over
// REST; check_name_fits makes it). is_name_too_long recognises it.
Error name_too_long(std::string message);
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

// True when p is a folder itself, not a link to one.
bool is_real_dir(const fs::path& p);

// Creates the folder with its missing parents; the I/O error otherwise.
Status create_dir_all(const fs::path& p);

// True when the file name's extension is exactly "json".
bool has_json_extension(const fs::path& p);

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

// `bytes` random bytes as lower-case hexadecimal digits, for the names of temporary files and
// folders.
std::string random_hex(size_t bytes);

// Writes all of `data` to `fd`; 0 or the error number.
int write_all(int fd, std::string_view data);

// Copies what `in` holds from its offset on to `out` (in the kernel where the file systems allow
// it, else read and written); 0 or the error number.
int copy_fd(int in, int out);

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
