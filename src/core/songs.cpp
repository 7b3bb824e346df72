#include "core/songs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"

namespace nusk_core::songs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nusk_core::songs";

Error song_not_found(std::string_view id) { return Error(fmt::format("Song not found: {}", id)); }

// The songs held by the JSON files directly inside one folder, in listing order, each with its file.
// Unreadable and unparsable files are skipped.
template <class Visit>
Status for_each_song_in(const fs::path& folder, Visit&& visit) {
  auto entries = paths::list_json_files(folder);
  if (!entries) return entries.take_error();
  for (const auto& file : *entries) {
    auto text = paths::read_text_file(file);
    if (!text) continue;
    auto song = song_from_json(*text);
    if (!song) continue;
    if (visit(std::move(*song), file)) break;
  }
  return {};
}

Status write_song_file(const Song& song, const fs::path& file) {
  auto text = song_to_json_pretty(song);
  if (!text) return text.take_error();
  if (auto st = paths::write_file_atomic(file, *text); !st) return st;
  logf(LogLevel::Info, kTarget, "Saved song '{}' to {}", song.name, paths::log_path(file));
  return {};
}

Error song_name_taken(std::string_view name, const Song& other) {
  return paths::name_conflict(
      fmt::format("Song name '{}' is already used by the song '{}'", name, other.name));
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

std::optional<Song> other_song_in_folder(const fs::path& folder, std::string_view own_id) {
  std::optional<Song> found;
  if (!paths::exists(folder)) return found;
  (void)for_each_song_in(folder, [&](Song&& s, const fs::path&) {
    if (s.id == own_id) return false;
    found = std::move(s);
    return true;
  });
  return found;
}

Result<FoundSong> find_song(std::string_view id) {
  const fs::path root = paths::songs_dir();
  if (!paths::exists(root)) return song_not_found(id);
  auto folders = paths::list_dir(root);
  if (!folders) return folders.take_error();
  for (const auto& folder : *folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    std::optional<FoundSong> hit;
    auto st = for_each_song_in(folder, [&](Song&& s, const fs::path& file) {
      if (s.id != id) return false;
      hit = FoundSong{std::move(s), file};
      return true;
    });
    if (!st) return st.take_error();
    if (hit) return std::move(*hit);
  }
  return song_not_found(id);
}

Result<Song> load_song(std::string_view id) {
  auto found = find_song(id);
  if (!found) return found.take_error();
  Song song = std::move(found->song);
  if (migrate_paths_to_relative(song)) {
    // Written back where it was found, so the stored file itself loses its old paths.
    if (auto st = write_song_file(song, found->file); !st)
      logf(LogLevel::Warn, kTarget, "Failed to save migrated song '{}': {}", song.name,
           st.error().message);
  }
  return song;
}

Status save_song(const Song& song) {
  const fs::path dir = paths::song_dir(song.name);
  const fs::path file = paths::song_file_path(song.name);
  if (auto other = other_song_in_folder(dir, song.id)) return song_name_taken(song.name, *other);
  // A file at the target that does not read as a song may be a damaged one: never overwritten.
  if (paths::exists_no_follow(file)) {
    auto text = paths::read_text_file(file);
    if (!text || !song_from_json(*text)) return paths::unreadable_file_conflict("Song", song.name, file);
  }
  // The folders this save creates, removed again when the save fails.
  std::vector<fs::path> created;
  for (const fs::path& d : {dir, dir / "recordings", dir / "backtracks", dir / "midi", dir / "regions"})
    if (!paths::exists_no_follow(d)) created.push_back(d);
  auto undo = [&] {
    for (auto it = created.rbegin(); it != created.rend(); ++it) (void)::rmdir(it->c_str());
  };
  if (auto st = paths::create_song_dirs(song.name); !st) {
    undo();
    return st;
  }
  if (auto st = write_song_file(song, file); !st) {
    undo();
    return st;
  }
  return {};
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
  song.channel_names = config.channel_names;
  song.bus_names = config.bus_names;
  song.channel_colors = config.channel_colors;
  song.bus_colors = config.bus_colors;
  song.file_tracks = config.file_tracks;
  song.midi_tracks = config.midi_tracks;
  song.input_mapping = config.input_mapping;
  song.output_mapping = config.output_mapping;
  song.multitrack_recording = config.multitrack_recording;
  song.recording_format = config.recording_format;
  song.tempo_source = config.tempo_source;
  song.regions_file = config.regions_file;
  song.click_enabled = config.click_enabled;
  song.click_sound = config.click_sound;
  song.stream_config = config.stream_config;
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

Status delete_song(std::string_view id, bool delete_files) {
  auto found = find_song(id);
  if (!found) return found.take_error();
  const Song& song = found->song;
  // The scan only looks directly inside folders under songs/, so this is such a folder.
  const fs::path folder = found->file.parent_path();
  std::error_code ec;
  if (delete_files && !other_song_in_folder(folder, song.id)) {
    fs::remove_all(folder, ec);
    if (ec) return paths::io_error(ec);
    logf(LogLevel::Info, kTarget, "Deleted song '{}' and folder {}", song.name, paths::log_path(folder));
    return {};
  }
  // Only the file the song was read from; a folder shared with another song stays.
  if (!fs::remove(found->file, ec) && ec) return paths::io_error(ec);
  logf(LogLevel::Info, kTarget, "Deleted song '{}' (kept folder {})", song.name, paths::log_path(folder));
  return {};
}

Status remove_song_from_all_setlists(std::string_view id) {
  const fs::path dir = paths::setlists_dir();
  if (!paths::exists(dir)) return {};
  auto entries = paths::list_json_files(dir);
  if (!entries) return entries.take_error();
  for (const auto& file : *entries) {
    auto text = paths::read_text_file(file);
    if (!text) continue;
    auto setlist = setlist_from_json(*text);
    if (!setlist) continue;
    const size_t before = setlist->song_ids.size();
    std::erase(setlist->song_ids, std::string(id));
    if (setlist->active_song_id == id) setlist->active_song_id.reset();
    if (setlist->song_ids.size() == before) continue;
    auto out = setlist_to_json_pretty(*setlist);
    if (!out) return out.take_error();
    if (auto st = paths::write_file_atomic(file, *out); !st) return st;
    logf(LogLevel::Info, kTarget, "Removed song {} from setlist '{}'", id, setlist->name);
  }
  return {};
}

Status rename_song_dir(std::string_view old_name, std::string_view new_name) {
  const fs::path old_dir = paths::song_dir(old_name);
  const fs::path new_dir = paths::song_dir(new_name);
  if (!paths::exists(old_dir)) return {};
  if (old_dir == new_dir) return {};
  if (auto other = other_song_in_folder(new_dir, {})) return song_name_taken(new_name, *other);
  // Whatever else is at the new name is left to the rename itself: an empty folder is replaced; a
  // folder with anything in it, a file or a link makes it fail, and nothing has changed.
  if (::rename(old_dir.c_str(), new_dir.c_str()) != 0) return paths::io_error(errno);
  const std::string old_file = paths::sanitize_name(old_name) + ".json";
  const std::string new_file = paths::sanitize_name(new_name) + ".json";
  if (old_file != new_file && paths::exists(new_dir / old_file)) {
    // Never onto an existing file: that would be another song's.
    if (const int err = paths::rename_no_replace(new_dir / old_file, new_dir / new_file); err != 0)
      return paths::io_error(err);
  }
  logf(LogLevel::Info, kTarget, "Renamed song folder '{}' -> '{}'", paths::path_text(old_dir),
       paths::path_text(new_dir));
  return {};
}

}  // namespace nusk_core::songs

// ---------------------------------------------------------------------------------------------
// JSON forms

#include "core/json/record.hpp"
#include "core/library_json.hpp"

namespace nusk_core::songs {

using namespace nusk_core::json;

namespace {

const auto kSong = record<Song>(
    "struct Song", "struct Song with 20 elements", field("id", &Song::id), field("name", &Song::name),
    field("created_at", &Song::created_at), field("updated_at", &Song::updated_at),
    field("mixer_state", &Song::mixer_state), field("channel_names", &Song::channel_names),
    field("bus_names", &Song::bus_names), field("channel_colors", &Song::channel_colors).or_default(),
    field("bus_colors", &Song::bus_colors).or_default(), field("file_tracks", &Song::file_tracks).or_default(),
    field("midi_tracks", &Song::midi_tracks).or_default(),
    field("stream_config", &Song::stream_config).or_default(),
    field("input_mapping", &Song::input_mapping).or_default(),
    field("output_mapping", &Song::output_mapping).or_default(),
    field("multitrack_recording", &Song::multitrack_recording).or_default(),
    field("recording_format", &Song::recording_format).or_default(types::default_recording_format),
    field("tempo_source", &Song::tempo_source).or_default(),
    field("regions_file", &Song::regions_file).or_default(),
    field("click_enabled", &Song::click_enabled).or_default(),
    field("click_sound", &Song::click_sound).or_default());

const auto kSongMeta = record<SongMeta>(
    "struct SongMeta", "struct SongMeta with 8 elements", field("id", &SongMeta::id),
    field("name", &SongMeta::name), field("created_at", &SongMeta::created_at),
    field("updated_at", &SongMeta::updated_at), field("channel_count", &SongMeta::channel_count),
    field("bus_count", &SongMeta::bus_count), field("file_track_count", &SongMeta::file_track_count),
    field("midi_track_count", &SongMeta::midi_track_count));

}  // namespace

bool json_read(Source& s, Song& v) { return read_record(s, v, kSong); }
void json_write(Writer& w, const Song& v) { write_record(w, v, kSong); }
bool json_read(Source& s, SongMeta& v) { return read_record(s, v, kSongMeta); }
void json_write(Writer& w, const SongMeta& v) { write_record(w, v, kSongMeta); }

Result<Song> song_from_json(std::string_view text) { return library_json::from_text<Song>(text); }
Result<std::string> song_to_json_pretty(const Song& song) { return library_json::file_text(song); }
Result<std::string> song_to_json(const Song& song) { return json::to_string(song); }
Result<std::string> song_meta_to_json(const SongMeta& meta) { return json::to_string(meta); }

HttpReply song_json_response(const Song& song) { return library_json::json_reply(song); }

HttpReply song_json_response(const HttpError& error) { return error_reply(error); }

}  // namespace nusk_core::songs
