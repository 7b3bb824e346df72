#pragma once
// Songs as stored in the library: one indented JSON file per song in its own folder
// songs/<sanitised name>/<sanitised name>.json, found by id, never by file or folder name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_types.hpp"
#include "core/json/fwd.hpp"
#include "core/result.hpp"
#include "core/setlists.hpp"
#include "core/types.hpp"

namespace nusk_core::songs {

struct SongMeta {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  uint64_t channel_count = 0;
  uint64_t bus_count = 0;
  uint64_t file_track_count = 0;
  uint64_t midi_track_count = 0;
  bool operator==(const SongMeta&) const = default;
};

struct Song {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  audio_types::MixerState mixer_state;
  std::vector<std::string> channel_names;
  std::vector<std::string> bus_names;
  std::vector<std::optional<std::string>> channel_colors;
  std::vector<std::optional<std::string>> bus_colors;
  std::vector<types::FileTrackConfig> file_tracks;
  std::vector<types::MidiTrackConfig> midi_tracks;
  std::optional<audio_types::StreamConfig> stream_config;
  std::vector<audio_types::ChannelMapping> input_mapping;
  std::vector<audio_types::ChannelMapping> output_mapping;
  bool multitrack_recording = false;
  std::string recording_format = types::default_recording_format();
  std::optional<types::TempoSource> tempo_source;
  std::optional<std::string> regions_file;
  bool click_enabled = false;
  types::ClickSound click_sound = types::ClickSound::Digital;

  SongMeta meta() const;
};

// JSON forms. The file form is indented by two spaces; the compact form has no white space.
Result<Song> song_from_json(std::string_view text);
Result<std::string> song_to_json_pretty(const Song& song);
Result<std::string> song_to_json(const Song& song);
Result<std::string> song_meta_to_json(const SongMeta& meta);

bool json_read(json::Source& s, Song& v);
void json_write(json::Writer& w, const Song& v);
bool json_read(json::Source& s, SongMeta& v);
void json_write(json::Writer& w, const SongMeta& v);

// A song and the file it was read from.
struct FoundSong {
  Song song;
  std::filesystem::path file;
  // Old absolute paths were rewritten in `song` (migrate_paths_to_relative); the file still holds
  // them.
  bool migrated = false;
};

// The error of a song that is not in the library: "Song not found: {}" with the id.
Error song_not_found(std::string_view id);

// A song file as a scan of the library reads it: the song, or nothing when the file cannot be read
// or parsed. Such a file is skipped, and named with its reason at WARN ("Failed to read song {}:
// {}" or "Failed to parse song {}: {}", the reason cut short) when a scan first meets it, and again
// only once it has changed. The scans remember, for the life of the process, what each song file
// held (a song's id, or none) with the file's stamp (device, inode, size, modification and change
// times); a file with another stamp is read again. A file known to hold no song, unchanged since,
// is not read again.
std::optional<Song> read_scanned_song(const std::filesystem::path& file);

// The song `file` holds; when it cannot be read or parsed, an error whose text names the file and
// the reason ("Failed to read song …: …", "Failed to parse song …: …"). Nothing is logged or noted.
Result<Song> read_song_file(const std::filesystem::path& file);

// The song file the index names for song `id`, read whole: the song, or the error of reading or
// parsing it as read_text_file and song_from_json give it. What it read is noted as a scan's read
// is, so the scans that follow pass over a file known to hold another song or none, and a file
// that cannot be read or parsed is named at WARN as a scan names it: once per state of the file.
// `replaced_news` is set when the file holds another song than `id` and no read of this function
// found that yet in the state the file is in now: the caller tells it once per state of the file.
Result<Song> read_indexed_song_file(const std::filesystem::path& file, std::string_view id, bool& replaced_news);

// Searches every song folder (directly under songs/, this program's temporaries there passed over)
// for the JSON file holding the id, without changing anything. The song is taken from the folder
// the song index built at start lists it from: when several folders hold it (a song folder copied
// by hand), the one listed last, and in a folder the file named after it before any copy made
// beside it. `passed_over`, when given, gets the files of the folders listed before that hold the
// song too, in listing order. Only the files that may hold it are read: those new or changed since
// a scan last read them, and those that held the id then; files it skips are named at WARN as
// read_scanned_song says. So an id not found stays not found, and costs a listing of the folders,
// until a song file or a folder of the library changes. Fails with "Song not found: {}" or the
// error of listing the folders.
Result<FoundSong> find_song(std::string_view id, std::vector<std::filesystem::path>* passed_over = nullptr);

// The steps of the library's scans, for the tests' step hooks (core/step_hooks.hpp): a song file
// about to be read by a scan (an error number fails the read with it).
enum class SongScanStep { ReadFile };

// find_song, then the rewrite of old absolute paths in the song returned; nothing is written.
Result<FoundSong> read_song(std::string_view id, std::vector<std::filesystem::path>* passed_over = nullptr);

// read_song; a rewritten song is saved back to the file it came from (a failed save is logged at
// WARN and the rewritten song returned all the same).
Result<Song> load_song(std::string_view id);

// Writes the song file (after creating the song folders) atomically. Refuses, with a name-conflict
// error, a name whose folder already holds a different song (another id). On failure the folders
// it created are removed again.
Status save_song(const Song& song);

// Writes a stored song over the file it was read from, atomically, after checking that the file
// still holds that song (by id): a song moved or deleted meanwhile is never written again (a
// not-found error "Song not found: {}"). Creates no folder.
Status write_song_back(const Song& song, const std::filesystem::path& file);

// Rewrites track paths lying in the song folder as relative ones and tempo and regions file paths
// as bare file names; true when anything changed.
bool migrate_paths_to_relative(Song& song);

// The last component of a path that has a folder part; nothing for a bare name, the root, an
// empty path or a path ending in "..".
std::optional<std::string> extract_filename(std::string_view path);

// A song with the given id and name from the running mix and settings, timestamps now, meter
// peaks 0; touches no file. The snapshot of an existing song (auto-save) starts from it.
Song song_from_state(std::string id, std::string_view name, const audio_types::MixerState& mixer,
                     const types::ServerConfig& config);

// A new song (fresh id, timestamps now) from the running mix and settings; creates the song's
// folders but writes no file. Refuses a name whose folder already holds a song.
Result<Song> create_song_from_state(std::string_view name, const audio_types::MixerState& mixer,
                                    const types::ServerConfig& config);

// Stores `copy`, a new song, with copies of the regular files (links followed) directly inside
// the "backtracks", "midi" and "regions" folders of `source_folder`. It is built whole in a new
// folder (paths::create_copy_folder) that is renamed to the copy's own folder at the end. That
// folder must not exist yet: a name-conflict error before anything is copied (the song there, or
// "A folder named '{}' already exists in the songs folder"). On failure the build folder goes
// again and nothing has changed.
Status store_song_copy(const Song& copy, const std::filesystem::path& source_folder);

// A deletion that has taken its song out of the library: the current setlist without the song,
// and the files and folders set aside, for remove_set_aside once the library's locks are let go.
struct SongDeletion {
  Setlist current;
  std::vector<std::filesystem::path> set_aside;
};

// Every file holding song `id`, in the folders directly under songs/ (this program's temporaries
// there passed over): its own and any copy an earlier fault left; it reads the files find_song
// reads, and names those it skips as it does. Fails with "Song not found: {}" when no file holds
// it, or with the error of listing the folders.
Result<std::vector<FoundSong>> find_song_files(std::string_view id);

// Deletes the song that `files` hold (found by find_song_files, nothing changed in the library
// since) all or nothing, in this order. (1) Every setlist file that names it (in its song ids or
// as its active song) is rewritten without it, atomically ("Removed song {} from setlist '{}'");
// setlist files that cannot be read or parsed are passed over. (2) `current`, the setlist in use
// (as it is in memory), is saved without it. (3) Every file holding the song goes out of the
// library, each in one rename: with delete_files its whole folder is moved aside
// (paths::move_song_folder_aside; "Deleted song '{}' and folder {}"), unless that folder holds
// another song; otherwise the file alone is (paths::move_file_aside; "Deleted song '{}' (kept
// folder {})"); these lines are logged once all are out. A step that fails undoes the ones before
// it (the setlists get their old text back), so an error means nothing has changed. A crash
// leaves the song whole (perhaps out of the setlists already) or out of the library, what was set
// aside being removed at the next start.
Result<SongDeletion> delete_song(std::vector<FoundSong> files, bool delete_files, const Setlist& current);

// Removes what a deletion set aside. A removal that fails is logged at WARN and left to the start-up
// clean-up; the song is deleted all the same.
void remove_set_aside(const SongDeletion& deletion);

// The steps of a deletion, for the tests' step hooks (core/step_hooks.hpp), the removals of
// remove_set_aside included.
enum class DeleteStep { WriteSetlist, SaveCurrentSetlist, SetAside, RemoveSetAside };

// A song stored under its new name (`renamed` carries it), moved from the file it was read from to
// the file of the new name, in three steps, so that a lock the caller holds over the names on disk
// is held only while they change:
// - prepare: the checks (a name-conflict error for a new name whose folder holds another song, or
//   is a folder without a song, or whose file there does not read as a song; a name too long for
//   the file system), the old file's content read, and the new file written and flushed: beside
//   the old one when the folder moves with the song (it holds no other song), in place when the new
//   name keeps the folder, or in a new folder built aside (paths::create_copy_folder) when the song
//   shares its folder with another song.
// - commit: the check that the new name's folder is still free (something may have made it since
//   the checks), the folder (or the one built aside) renamed to it, never merging into or replacing
//   anything there, and the old file removed.
// - finish: the folders synced, "Renamed song folder '{}' -> '{}'" (both full paths, when the folder
//   moved) and "Saved song '{}' to {}" logged.
// A step that fails undoes the ones before it, so on failure nothing has changed; a rename
// prepared but not committed takes back what it wrote when it goes. A crash between the steps is
// settled at the next start (remove_crash_leftovers).
class SongRename {
 public:
  static Result<SongRename> prepare(const Song& renamed, const std::filesystem::path& from);
  Status commit();
  void finish();

  // Moved, it leaves nothing to take back behind; a rename assigned over takes back what it made.
  SongRename(SongRename&& other) noexcept;
  SongRename& operator=(SongRename&& other) noexcept;
  ~SongRename();

 private:
  SongRename() = default;
  // Takes back what prepare made: the new file (or the old content, when it was written over the
  // old file), the folders made for it.
  void unstage();

  enum class Kind { InPlace, MoveFolder, NewFolder };
  Kind kind_ = Kind::InPlace;
  std::string name_;
  std::filesystem::path from_, from_dir_, new_dir_, new_file_;
  std::filesystem::path staged_;  // the new file as written, once it is
  std::filesystem::path build_;   // the folder built aside (NewFolder)
  std::string before_;            // the old file's content
  std::vector<std::filesystem::path> made_;  // song folders made for a rename in place
  std::filesystem::path note_;    // the rename's note in the song's folder, while it is there
  bool pending_ = false;          // prepared and not committed: unstage when it goes
};

// A rename's three steps in a row.
Status rename_song(const Song& renamed, const std::filesystem::path& from);

// The steps of a song rename, for the tests' step hooks (core/step_hooks.hpp): the new file about
// to be written (before the caller's lock), and the removal of the old file once the folder has
// moved (under it).
enum class SongRenameStep { WriteNewFile, RemoveOldFile };

// The song whose folder is the given one, other than the song with `own_id`: the first JSON file
// in that folder that reads as a song with another id. Nothing when the folder holds none.
std::optional<Song> other_song_in_folder(const std::filesystem::path& folder, std::string_view own_id);

}  // namespace nusk_core::songs
