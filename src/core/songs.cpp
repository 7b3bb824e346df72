#include "core/songs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/data_folder.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/setlists.hpp"
#include "core/song_settings.hpp"
#include "core/step_hooks.hpp"

namespace nusk_core::songs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nusk_core::songs";

void log_saved(std::string_view name, const fs::path& file) {
  logf(LogLevel::Info, kTarget, "Saved song '{}' to {}", name, paths::log_path(file));
}

// Writes the song's file form to `file` atomically, without a log line.
Status write_song_text(const Song& song, const fs::path& file) {
  auto text = song_to_json_pretty(song);
  if (!text) return text.take_error();
  return paths::write_file_atomic(file, *text);
}

Status write_song_file(const Song& song, const fs::path& file) {
  if (auto st = write_song_text(song, file); !st) return st;
  log_saved(song.name, file);
  return {};
}

// True when the file reads as the song with that id.
bool holds_song(const fs::path& file, std::string_view id) {
  auto song = read_song_file(file);
  return song && song->id == id;
}

// The song folder and its four sub-folders made for a song (create_song_dirs): undo() removes the
// ones this made again, as long as they are empty.
struct MadeSongFolders {
  std::vector<fs::path> made;

  Status create(std::string_view name) {
    const fs::path dir = paths::song_dir(name);
    for (const fs::path& d : {dir, dir / "recordings", dir / "backtracks", dir / "midi", dir / "regions"})
      if (!paths::exists_no_follow(d)) made.push_back(d);
    auto st = paths::create_song_dirs(name);
    if (!st) undo();
    return st;
  }
  void undo() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
    made.clear();
  }
};

Error song_name_taken(std::string_view name, const Song& other) {
  return paths::name_conflict(
      fmt::format("Song name '{}' is already used by the song '{}'", name, other.name));
}

// A folder at a new song name's place that holds no song: never merged into, never replaced.
Error folder_taken(const fs::path& folder) {
  return paths::name_conflict(fmt::format("A folder named '{}' already exists in the songs folder",
                                          paths::path_text(folder.filename())));
}

}  // namespace

SongMeta Song::meta() const {
  return SongMeta{id,
                  name,
                  created_at,
                  updated_at,
                  channel_names.size(),
                  bus_names.size(),
                  file_tracks.size(),
                  midi_tracks.size()};
}

Result<FoundSong> read_song(std::string_view id, std::vector<fs::path>* passed_over) {
  auto found = find_song(id, passed_over);
  if (!found) return found.take_error();
  found->migrated = migrate_paths_to_relative(found->song);
  return found;
}

Result<Song> load_song(std::string_view id) {
  auto found = read_song(id);
  if (!found) return found.take_error();
  if (found->migrated) {
    // Written back where it was found, so the stored file itself loses its old paths.
    if (auto st = write_song_file(found->song, found->file); !st)
      logf(LogLevel::Warn, kTarget, "Failed to save migrated song '{}': {}", found->song.name,
           st.error().message);
  }
  return std::move(found->song);
}

Status save_song(const Song& song) {
  const fs::path dir = paths::song_dir(song.name);
  const fs::path file = paths::song_file_path(song.name);
  if (auto st = paths::check_name_fits("Song", file); !st) return st;
  if (auto other = other_song_in_folder(dir, song.id)) return song_name_taken(song.name, *other);
  // A file at the target that does not read as a song may be a damaged one: never overwritten.
  if (paths::exists_no_follow(file)) {
    auto text = paths::read_text_file(file);
    if (!text || !song_from_json(*text)) return paths::unreadable_file_conflict("Song", song.name, file);
  }
  MadeSongFolders folders;
  if (auto st = folders.create(song.name); !st) return st;
  if (auto st = write_song_file(song, file); !st) {
    folders.undo();
    return st;
  }
  return {};
}

Status write_song_back(const Song& song, const fs::path& file) {
  if (!holds_song(file, song.id)) return song_not_found(song.id);
  return write_song_file(song, file);
}

bool migrate_paths_to_relative(Song& song) {
  bool changed = false;
  auto relativise = [&](std::string& path) {
    std::string rel = paths::to_relative_song_path(song.name, path);
    if (rel != path) {
      path = std::move(rel);
      changed = true;
    }
  };
  for (auto& t : song.file_tracks) relativise(t.file_path);
  for (auto& t : song.midi_tracks) relativise(t.file_path);
  if (song.tempo_source) {
    if (auto* mf = std::get_if<types::TempoSource::MidiFile>(&song.tempo_source->v)) {
      if (auto name = extract_filename(mf->file_path)) {
        mf->file_path = std::move(*name);
        changed = true;
      }
    }
  }
  if (song.regions_file) {
    if (auto name = extract_filename(*song.regions_file)) {
      song.regions_file = std::move(*name);
      changed = true;
    }
  }
  return changed;
}

std::optional<std::string> extract_filename(std::string_view path) {
  // Components as a path walk yields them: separators collapse, "." is dropped except as the
  // first component, a leading "/" is the root.
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && !(part == "." && !(first && !rooted))) parts.push_back(part);
    if (!part.empty() || j != i) first = false;
    i = j + 1;
  }
  if (parts.empty()) return std::nullopt;                       // "" or "/"
  if (!rooted && parts.size() == 1) return std::nullopt;          // a bare name: parent is empty
  const std::string_view last = parts.back();
  if (last == ".." || last == ".") return std::nullopt;
  return paths::path_text(fs::path(std::string(last)));
}

Song song_from_state(std::string id, std::string_view name, const audio_types::MixerState& mixer,
                     const types::ServerConfig& config) {
  Song song;
  song.id = std::move(id);
  song.created_at = ids::rfc3339_utc_now();
  song.updated_at = song.created_at;
  song.mixer_state = mixer;
  for (auto& ch : song.mixer_state.channels) ch.peak_l = ch.peak_r = 0.0f;
  song.name = std::string(name);
  store_running_settings(song, config);
  return song;
}

Result<Song> create_song_from_state(std::string_view name, const audio_types::MixerState& mixer,
                                    const types::ServerConfig& config) {
  auto id = ids::new_uuid_v4();
  if (!id) return id.take_error();
  if (auto other = other_song_in_folder(paths::song_dir(name), *id))
    return song_name_taken(name, *other);
  if (auto st = paths::create_song_dirs(name); !st) return st.take_error();
  return song_from_state(std::move(*id), name, mixer, config);
}

namespace {

// Copies one file into `to`, which does not exist yet; flushed to disk.
Status copy_file_new(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return paths::io_error(errno);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return paths::io_error(err);
  }
  int err = paths::copy_fd(in, out);
  ::close(in);
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return paths::io_error(err);
  return {};
}

// The copy's folders and files, built inside `build`.
Status build_song_copy(const Song& copy, const fs::path& source_folder, const fs::path& build) {
  if (auto st = paths::create_song_subdirs(build); !st) return st;
  for (const char* sub : {"backtracks", "midi", "regions"}) {
    const fs::path from = source_folder / sub;
    if (!paths::exists(from)) continue;
    auto entries = paths::list_dir(from);
    if (!entries) return entries.take_error();
    for (const auto& entry : *entries) {
      std::error_code ec;
      if (!fs::is_regular_file(entry, ec)) {
        if (ec) return paths::io_error(ec);
        continue;
      }
      if (auto st = copy_file_new(entry, build / sub / entry.filename()); !st) return st;
    }
  }
  return write_song_text(copy, build / paths::song_file_path(copy.name).filename());
}

}  // namespace

Status store_song_copy(const Song& copy, const fs::path& source_folder) {
  const fs::path target = paths::song_dir(copy.name);
  if (auto st = paths::check_name_fits("Song", paths::song_file_path(copy.name)); !st) return st;
  // Checked first, so nothing is copied for a name that cannot be had; the rename at the end
  // never replaces anything either.
  if (paths::exists_no_follow(target)) {
    if (auto other = other_song_in_folder(target, copy.id)) return song_name_taken(copy.name, *other);
    return folder_taken(target);
  }
  auto build = paths::create_copy_folder();
  if (!build) return build.take_error();
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(*build, ec);
  };
  if (auto st = build_song_copy(copy, source_folder, *build); !st) {
    discard();
    return st;
  }
  if (const int err = paths::rename_no_replace(*build, target); err != 0) {
    discard();
    if (err == EEXIST || err == ENOTEMPTY) return folder_taken(target);
    return paths::io_error(err);
  }
  paths::sync_folder(paths::songs_dir());
  log_saved(copy.name, paths::song_file_path(copy.name));
  return {};
}

namespace {

// Setlist files rewritten by a deletion, each with what it held before its first rewrite, so that
// a later step that fails can put them back as they were (in reverse order).
class SetlistRewrites {
 public:
  // Runs `write`, which writes `file`, after noting what the file held before its first rewrite:
  // `read` when the caller has just read it, else what it holds now.
  template <class Write>
  Status rewrite(const fs::path& file, DeleteStep step, Write&& write, std::optional<std::string> read = std::nullopt) {
    const bool noted = std::any_of(before_.begin(), before_.end(), [&](const Before& b) { return b.file == file; });
    Before entry{file, std::move(read)};
    if (!noted && !entry.old && paths::exists_no_follow(file)) {
      auto bytes = paths::read_file(file);
      if (!bytes) return bytes.take_error();
      entry.old = std::move(*bytes);
    }
    if (const int err = step_fault(step); err != 0) return paths::io_error(err);
    if (auto st = write(); !st) return st;
    // A file rewritten again is put back by the note of its first rewrite.
    if (!noted) before_.push_back(std::move(entry));
    return {};
  }

  void undo() {
    for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
      Status st = it->old ? paths::write_file_atomic(it->file, *it->old) : Status{};
      if (!it->old && ::unlink(it->file.c_str()) != 0 && errno != ENOENT) st = paths::io_error(errno);
      if (!st)
        logf(LogLevel::Error, kTarget, "Could not put back setlist file {}: {}", paths::log_path(it->file),
             st.error().message);
    }
    before_.clear();
  }

 private:
  struct Before {
    fs::path file;
    std::optional<std::string> old;  // nothing: the file was not there
  };
  std::vector<Before> before_;  // the writes made, in order
};

// Takes the id out of a setlist: from its song ids and as its active song. False when it named
// the song in neither.
bool drop_song(Setlist& setlist, std::string_view id) {
  const size_t before = setlist.song_ids.size();
  std::erase(setlist.song_ids, std::string(id));
  // A setlist can name as its active song one it does not list (a song loaded while it was
  // current): that name goes too, or loading the setlist would switch to a song that is gone.
  const bool was_active = setlist.active_song_id == id;
  if (was_active) setlist.active_song_id.reset();
  return setlist.song_ids.size() != before || was_active;
}

// Step 1 of a deletion: every setlist file naming the song, rewritten without it.
Status remove_song_from_setlist_files(std::string_view id, SetlistRewrites& rewrites) {
  const fs::path dir = paths::setlists_dir();
  if (!paths::exists(dir)) return {};
  auto entries = paths::list_json_files(dir);
  if (!entries) return entries.take_error();
  for (const auto& file : *entries) {
    auto text = paths::read_text_file(file);
    if (!text) continue;
    auto setlist = setlist_from_json(*text);
    if (!setlist || !drop_song(*setlist, id)) continue;
    auto out = setlist_to_json_pretty(*setlist);
    if (!out) return out.take_error();
    auto write = [&] { return paths::write_file_atomic(file, *out); };
    if (auto st = rewrites.rewrite(file, DeleteStep::WriteSetlist, write, std::move(*text)); !st) return st;
    logf(LogLevel::Info, kTarget, "Removed song {} from setlist '{}'", id, setlist->name);
  }
  return {};
}

}  // namespace

namespace {

// What step 3 of a deletion moved aside, with where each came from, to be moved back should a
// later move fail.
struct SetAside {
  fs::path from, to;
};

Status set_aside(const fs::path& from, bool whole_folder, std::vector<SetAside>& done) {
  if (const int err = step_fault(DeleteStep::SetAside); err != 0) return paths::io_error(err);
  auto to = whole_folder ? paths::move_song_folder_aside(from) : paths::move_file_aside(from);
  if (!to) return to.take_error();
  done.push_back({from, std::move(*to)});
  paths::sync_folder(whole_folder ? paths::songs_dir() : from.parent_path());
  return {};
}

void put_back(std::vector<SetAside>& done) {
  for (auto it = done.rbegin(); it != done.rend(); ++it)
    if (const int err = paths::rename_no_replace(it->to, it->from); err != 0)
      logf(LogLevel::Error, kTarget, "Could not put back {} (set aside as {}): {}", paths::log_path(it->from),
           paths::log_path(it->to), paths::io_error(err).message);
  done.clear();
}

// Step 3: each file of the song out of the library, its folder with it when asked and when the
// folder holds no other song. The lines saying so are added to `said`, to be logged once all are.
Status set_song_aside(std::vector<FoundSong> found, bool delete_files, std::vector<SetAside>& done,
                      std::vector<std::string>& said) {
  // Stray copies first, the file named after the song last: a crash in between leaves the song
  // whole where it belongs.
  std::stable_partition(found.begin(), found.end(),
                        [](const FoundSong& f) { return f.file != paths::song_file_path(f.song.name); });
  std::vector<fs::path> folders_gone;
  for (const auto& [song, file, migrated] : found) {
    // The scan only looks directly inside folders under songs/, so this is such a folder.
    const fs::path folder = file.parent_path();
    if (std::find(folders_gone.begin(), folders_gone.end(), folder) != folders_gone.end()) continue;
    if (delete_files && !other_song_in_folder(folder, song.id)) {
      if (auto st = set_aside(folder, true, done); !st) return st;
      folders_gone.push_back(folder);
      said.push_back(fmt::format("Deleted song '{}' and folder {}", song.name, paths::log_path(folder)));
      continue;
    }
    // Only the file the song was read from; a folder shared with another song stays.
    if (auto st = set_aside(file, false, done); !st) return st;
    said.push_back(fmt::format("Deleted song '{}' (kept folder {})", song.name, paths::log_path(folder)));
  }
  return {};
}

}  // namespace

Result<SongDeletion> delete_song(std::vector<FoundSong> files, bool delete_files, const Setlist& current) {
  if (files.empty()) return Error("No file of the song to delete");
  const std::string id = files.front().song.id;
  SetlistRewrites rewrites;
  SongDeletion deletion{current, {}};
  (void)drop_song(deletion.current, id);
  auto fail = [&](Error e) -> Result<SongDeletion> {
    rewrites.undo();
    return e;
  };
  if (auto st = remove_song_from_setlist_files(id, rewrites); !st) return fail(st.take_error());
  // The setlist in use is saved whether or not it named the song: its file then holds what the
  // program holds.
  if (auto st = rewrites.rewrite(paths::setlist_file_path(deletion.current.name), DeleteStep::SaveCurrentSetlist,
                                 [&] { return save_named_setlist(deletion.current); });
      !st)
    return fail(st.take_error());

  std::vector<SetAside> done;
  std::vector<std::string> said;
  if (auto st = set_song_aside(std::move(files), delete_files, done, said); !st) {
    put_back(done);
    return fail(st.take_error());
  }
  for (const auto& line : said) log(LogLevel::Info, kTarget, line);
  for (auto& d : done) deletion.set_aside.push_back(std::move(d.to));
  return deletion;
}

void remove_set_aside(const SongDeletion& deletion) {
  for (const auto& p : deletion.set_aside) {
    std::error_code ec;
    if (const int err = step_fault(DeleteStep::RemoveSetAside); err != 0)
      ec = std::error_code(err, std::generic_category());
    else
      fs::remove_all(p, ec);
    if (ec)
      logf(LogLevel::Warn, kTarget, "Could not remove {}, what remains of a deleted song: {}; it goes at the next start",
           paths::log_path(p), paths::io_error(ec).message);
  }
}

Result<SongRename> SongRename::prepare(const Song& renamed, const fs::path& from) {
  SongRename r;
  r.name_ = renamed.name;
  r.from_ = from;
  r.from_dir_ = from.parent_path();
  r.new_dir_ = paths::song_dir(renamed.name);
  r.new_file_ = paths::song_file_path(renamed.name);
  if (auto st = paths::check_name_fits("Song", r.new_file_); !st) return st.take_error();
  if (auto other = other_song_in_folder(r.new_dir_, renamed.id)) return song_name_taken(renamed.name, *other);
  // Another folder at the new name holds no song (media a delete kept, or a folder made by hand):
  // nothing is moved or merged into it.
  if (r.new_dir_ != r.from_dir_ && paths::exists_no_follow(r.new_dir_)) return folder_taken(r.new_dir_);
  // What stands where the new file goes must be nothing or the file the song is read from: a file
  // that does not read as a song, or a copy of this song made by hand, is never replaced.
  auto free_or_own = [&](const fs::path& target) -> Status {
    if (!paths::exists_no_follow(target) || target == from) return {};
    if (holds_song(target, renamed.id))
      return paths::name_conflict(fmt::format("Song name '{}' is already used by {}, a copy of this song",
                                              renamed.name, paths::log_path(target)));
    return paths::unreadable_file_conflict("Song", renamed.name, target);
  };
  // The old content, to put back should a rewrite in place have to be undone.
  auto before = paths::read_file(from);
  if (!before) return before.take_error();
  r.before_ = std::move(*before);

  fs::path target;  // where the new file is written

  if (r.from_dir_ == r.new_dir_) {
    // The file alone, rewritten in place (or beside a file of another name in the same folder).
    r.kind_ = Kind::InPlace;
    target = r.new_file_;
  } else if (!other_song_in_folder(r.from_dir_, renamed.id)) {
    // The folder moves with the song: the new file beside the old one. A crash before the old one
    // is removed leaves two files of the song in one folder, and the one named after the folder
    // wins at the next start.
    r.kind_ = Kind::MoveFolder;
    target = r.from_dir_ / r.new_file_.filename();
  } else {
    // The song shares its folder with another song: its new folder is built aside, to be renamed
    // into place.
    r.kind_ = Kind::NewFolder;
  }
  if (r.kind_ != Kind::NewFolder)
    if (auto st = free_or_own(target); !st) return st.take_error();
  if (const int err = step_fault(SongRenameStep::WriteNewFile); err != 0) return paths::io_error(err);

  // From here on, what this makes is taken away again when a step fails (when `r` goes).
  r.pending_ = true;
  if (r.kind_ == Kind::NewFolder) {
    auto build = paths::create_copy_folder();
    if (!build) {
      r.pending_ = false;
      return build.take_error();
    }
    r.build_ = std::move(*build);
    target = r.build_ / r.new_file_.filename();
    if (auto st = paths::create_song_subdirs(r.build_); !st) return st.take_error();
  } else if (r.kind_ == Kind::InPlace) {
    MadeSongFolders folders;
    if (auto st = folders.create(renamed.name); !st) return st.take_error();
    r.made_ = std::move(folders.made);
  }
  // Two files of the song in its folder from here until the old one goes: the note names them, so
  // that a crash in between is settled at the next start by what this rename made, and a copy the
  // user keeps there is never taken for its other side.
  if (r.kind_ != Kind::NewFolder && target != from) {
    const fs::path note = r.from_dir_ / paths::kSongRenameNote;
    const std::string text = paths::path_text(from.filename()) + "\n" + paths::path_text(target.filename()) + "\n";
    if (auto st = paths::write_file_atomic(note, text); !st) return st.take_error();
    r.note_ = note;
  }
  // An atomic write that fails leaves its target as it was: nothing of the new file to take back.
  if (auto st = write_song_text(renamed, target); !st) return st.take_error();
  r.staged_ = std::move(target);
  return r;
}

SongRename::SongRename(SongRename&& o) noexcept { *this = std::move(o); }

SongRename& SongRename::operator=(SongRename&& o) noexcept {
  if (this == &o) return *this;
  if (pending_) unstage();
  kind_ = o.kind_;
  name_ = std::move(o.name_);
  from_ = std::move(o.from_);
  from_dir_ = std::move(o.from_dir_);
  new_dir_ = std::move(o.new_dir_);
  new_file_ = std::move(o.new_file_);
  staged_ = std::move(o.staged_);
  build_ = std::move(o.build_);
  before_ = std::move(o.before_);
  made_ = std::move(o.made_);
  note_ = std::move(o.note_);
  pending_ = std::exchange(o.pending_, false);
  return *this;
}

SongRename::~SongRename() {
  if (pending_) unstage();
}

void SongRename::unstage() {
  pending_ = false;
  if (kind_ == Kind::NewFolder) {
    std::error_code ec;
    if (!build_.empty()) fs::remove_all(build_, ec);
    return;
  }
  if (!staged_.empty()) {
    if (staged_ == from_)
      (void)paths::write_file_atomic(from_, before_);
    else
      ::unlink(staged_.c_str());
  }
  // The note goes last: one file of the song is left by then.
  if (!note_.empty()) ::unlink(note_.c_str());
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)::rmdir(it->c_str());
  made_.clear();
}

Status SongRename::commit() {
  if (!pending_) return Error("The song rename was not prepared");
  auto fail = [&](int err) -> Status {
    unstage();
    return paths::io_error(err);
  };
  if (kind_ == Kind::InPlace) {
    if (from_ != new_file_) {
      int err = step_fault(SongRenameStep::RemoveOldFile);
      if (err == 0 && ::unlink(from_.c_str()) != 0) err = errno;
      if (err != 0) return fail(err);
    }
    if (!note_.empty()) ::unlink(note_.c_str());
    pending_ = false;
    return {};
  }
  // The new name's folder is looked at again: something may have made it since the checks (a
  // Record with no active song makes the default song's folder). It is never merged into or
  // replaced.
  if (paths::exists_no_follow(new_dir_)) {
    unstage();
    return folder_taken(new_dir_);
  }
  const fs::path moving = kind_ == Kind::MoveFolder ? from_dir_ : build_;
  if (const int err = paths::rename_no_replace(moving, new_dir_); err != 0) {
    if (err == EEXIST || err == ENOTEMPTY) {
      unstage();
      return folder_taken(new_dir_);
    }
    return fail(err);
  }
  // The old file goes: from the moved folder, or from the folder it shares with another song.
  const fs::path old_file = kind_ == Kind::MoveFolder ? new_dir_ / from_.filename() : from_;
  int err = 0;
  if (old_file != new_file_) {
    err = step_fault(SongRenameStep::RemoveOldFile);
    if (err == 0 && ::unlink(old_file.c_str()) != 0) err = errno;
  }
  if (err != 0) {
    // Moved back, then what was staged goes; a folder that cannot be moved back keeps the song
    // under its new name, with its old file too, and the note that lets the next start remove it.
    if (paths::rename_no_replace(new_dir_, moving) == 0) return fail(err);
    pending_ = false;
    return paths::io_error(err);
  }
  if (!note_.empty()) ::unlink((new_dir_ / note_.filename()).c_str());
  pending_ = false;
  return {};
}

void SongRename::finish() {
  switch (kind_) {
    case Kind::InPlace:
      paths::sync_folder(from_dir_);
      break;
    case Kind::MoveFolder:
      paths::sync_folder(new_dir_);
      paths::sync_folder(paths::songs_dir());
      logf(LogLevel::Info, kTarget, "Renamed song folder '{}' -> '{}'", paths::path_text(from_dir_),
           paths::path_text(new_dir_));
      break;
    case Kind::NewFolder:
      paths::sync_folder(paths::songs_dir());
      paths::sync_folder(from_dir_);
      break;
  }
  log_saved(name_, new_file_);
}

Status rename_song(const Song& renamed, const fs::path& from) {
  auto steps = SongRename::prepare(renamed, from);
  if (!steps) return steps.take_error();
  if (auto st = steps->commit(); !st) return st;
  steps->finish();
  return {};
}

}  // namespace nusk_core::songs
