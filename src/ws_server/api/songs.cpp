// The song routes: list, read, create, save the running state, rename, delete and duplicate.
//
// Names from request bodies are trimmed first. A name whose folder already belongs to another
// song is refused with 409 before anything on disk changes. Creation, duplication and renaming
// check the folder and write the song under one hold of the song-index lock, so two requests at
// the same time can never both take one folder.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/library_json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/templates.hpp"
#include "ws_server/api/library.hpp"
#include "ws_server/api/library_replies.hpp"
#include "ws_server/api/library_requests.hpp"
#include "ws_server/tempo.hpp"

namespace nusk_ws_server::api {
namespace {

namespace fs = std::filesystem;
namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
using nusk_core::Error;
using nusk_core::HttpReply;
using nusk_core::LogLevel;
using nusk_core::Result;
using nusk_core::Status;
using nusk_core::logf;
using http::RequestContext;
using http::RouteId;

constexpr std::string_view kTarget = "nusk_ws_server::api::songs";
constexpr std::string_view kEmptyName = "Song name cannot be empty";

std::string trimmed(std::string_view s) { return std::string(paths::trim_unicode_ws(s)); }

// The refusal of a name whose folder holds a song other than `own_id`.
std::optional<Error> folder_taken(std::string_view name, std::string_view own_id) {
  if (auto other = songs::other_song_in_folder(paths::song_dir(name), own_id))
    return paths::name_conflict(
        fmt::format("Song name '{}' is already used by the song '{}'", name, other->name));
  return std::nullopt;
}

// Appends the id to the current setlist and saves it; the caller holds the song-index lock.
// The in-memory setlist changes only when the file was written.
Status append_to_current_setlist(SongIndex& index, const std::string& id) {
  Setlist next = index.setlist;
  next.song_ids.push_back(id);
  if (auto st = songs::save_named_setlist(next); !st) return st;
  index.setlist = std::move(next);
  return {};
}

// Registers a new song and appends it to the current setlist; the caller holds the song-index lock
// (the same hold under which the song's folder was checked and its file written).
kit::Task<HttpReply> register_new_song(SongIndex& index, const Song& song) {
  index.register_song(song);
  auto st = co_await kit::run_blocking([&] { return append_to_current_setlist(index, song.id); });
  if (!st) co_return text_reply(500, st.error().message);
  co_return songs::song_json_response(song);
}

// ---- GET /api/songs ----

kit::Task<HttpReply> list_songs(ServerState& state) {
  std::vector<SongMeta> metas;
  {
    auto index = co_await state.song_index.lock();
    metas.reserve(index->song_metas.size());
    for (const auto& [id, meta] : index->song_metas) metas.push_back(meta);
    // std::string compares as unsigned bytes: byte order of the UTF-8 text, no locale.
    std::stable_sort(metas.begin(), metas.end(),
                     [](const SongMeta& a, const SongMeta& b) { return a.name < b.name; });
  }
  co_return nusk_core::library_json::json_reply(metas);
}

// ---- GET /api/songs/:id ----

kit::Task<HttpReply> get_song(ServerState& state, std::string id) {
  auto index = co_await state.song_index.lock();
  auto song = co_await kit::run_blocking([&] { return index->load_song(id); });
  index.unlock();
  if (!song) co_return text_reply(404, song.error().message);
  co_return songs::song_json_response(*song);
}

// ---- POST /api/songs ----

Result<Song> song_from_template(const std::string& name, const nusk_core::templates::SessionTemplate& t,
                                const ServerConfig& config) {
  auto id = nusk_core::ids::new_uuid_v4();
  if (!id) return id.take_error();
  if (auto taken = folder_taken(name, *id)) return std::move(*taken);
  if (auto st = paths::create_song_dirs(name); !st) return st.take_error();
  Song song;
  song.id = std::move(*id);
  song.name = name;
  song.created_at = nusk_core::ids::rfc3339_utc_now();
  song.updated_at = song.created_at;
  song.mixer_state = t.mixer_state;
  song.channel_names = t.channel_names;
  song.bus_names = t.bus_names;
  song.channel_colors = t.channel_colors;
  song.bus_colors = t.bus_colors;
  song.stream_config = config.stream_config;
  song.input_mapping = config.input_mapping;
  song.output_mapping = config.output_mapping;
  song.multitrack_recording = t.multitrack_recording;
  song.recording_format = t.recording_format;
  song.click_enabled = t.click_enabled;
  song.click_sound = t.click_sound;
  if (auto st = songs::save_song(song); !st) return st.take_error();
  return song;
}

// The check that the name's folder holds no song, the write of the song file and the registration
// happen under one hold of the song-index lock: of two creations of one name at the same time the
// second finds the first one's song in the folder and is refused (409).
kit::Task<HttpReply> create_song(ServerState& state, CreateSongRequest req) {
  const std::string name = trimmed(req.name);
  if (name.empty()) co_return text_reply(400, std::string(kEmptyName));

  if (!req.template_id) {
    MixerState mix;
    {
      auto guard = co_await state.mixer_state.read();
      mix = *guard;
    }
    ServerConfig config;
    {
      auto guard = co_await state.config.read();
      config = *guard;
    }
    auto index = co_await state.song_index.lock();
    auto made = co_await kit::run_blocking([&]() -> Result<Song> {
      auto song = songs::create_song_from_state(name, mix, config);
      if (!song) return song;
      if (auto st = songs::save_song(*song); !st) return st.take_error();
      return song;
    });
    if (!made) co_return library_error(500, made.error());
    co_return co_await register_new_song(*index, *made);
  }
  const std::string template_id = *req.template_id;
  auto tmpl = co_await kit::run_blocking([&] { return nusk_core::templates::load_template(template_id); });
  if (!tmpl) co_return text_reply(400, tmpl.error().message);
  // Held across the file work, so a settings change waits for the song to be written.
  auto config = co_await state.config.read();
  auto index = co_await state.song_index.lock();
  auto made = co_await kit::run_blocking([&] { return song_from_template(name, *tmpl, *config); });
  config.unlock();
  if (!made) co_return library_error(500, made.error());
  co_return co_await register_new_song(*index, *made);
}

// ---- PUT /api/songs/:id/save ----

kit::Task<HttpReply> save_song_state(ServerState& state, std::string id) {
  Result<Song> stored = Error();
  {
    auto index = co_await state.song_index.lock();
    stored = co_await kit::run_blocking([&] { return index->load_song(id); });
  }
  if (!stored) co_return text_reply(404, stored.error().message);
  MixerState mix;
  {
    auto guard = co_await state.mixer_state.read();
    mix = *guard;
  }
  ServerConfig config;
  {
    auto guard = co_await state.config.read();
    config = *guard;
  }
  auto written = co_await kit::run_blocking([&]() -> Result<Song> {
    // A snapshot of the running state that keeps the stored song's identity.
    Song song = songs::song_from_state(stored->id, stored->name, mix, config);
    song.created_at = stored->created_at;
    if (auto st = songs::save_song(song); !st) return st.take_error();
    return song;
  });
  if (!written) co_return library_error(500, written.error());
  {
    auto index = co_await state.song_index.lock();
    index->register_song(*written);
  }
  co_return songs::song_json_response(*written);
}

// ---- PUT /api/songs/:id ----

kit::Task<HttpReply> rename_song(ServerState& state, std::string id, RenameSongRequest req) {
  const std::string name = trimmed(req.name);
  if (name.empty()) co_return text_reply(400, std::string(kEmptyName));

  auto index = co_await state.song_index.lock();
  auto loaded = co_await kit::run_blocking([&] { return index->load_song(id); });
  if (!loaded) co_return text_reply(404, loaded.error().message);
  Song song = std::move(*loaded);
  const std::string old_name = song.name;
  song.name = name;
  song.updated_at = nusk_core::ids::rfc3339_utc_now();
  auto moved = co_await kit::run_blocking([&]() -> Status {
    // The new name's folder must not hold another song, whether or not the old folder exists.
    if (auto taken = folder_taken(name, song.id)) return std::move(*taken);
    if (auto st = songs::rename_song_dir(old_name, name); !st) return st;
    return songs::save_song(song);
  });
  if (!moved) co_return library_error(500, moved.error());
  index->register_song(song);
  const bool active = index->setlist.active_song_id && *index->setlist.active_song_id == id;
  index.unlock();

  if (active) {
    ServerConfig copy;
    {
      auto config = co_await state.config.write();
      config->file_tracks = song.file_tracks;
      config->midi_tracks = song.midi_tracks;
      config->tempo_source = song.tempo_source;
      config->regions_file = song.regions_file;
      copy = *config;
    }
    co_await load_tempo_map(state);
    auto regions = co_await load_regions_for_song(state);
    state.broadcast(ServerMessage{ServerMessage::ConfigChanged{std::move(copy)}});
    state.broadcast(ServerMessage{ServerMessage::RegionsLoaded{std::move(regions)}});
  }
  co_return songs::song_json_response(song);
}

// ---- DELETE /api/songs/:id ----

kit::Task<HttpReply> delete_song(ServerState& state, std::string id, bool delete_files) {
  // The whole deletion runs under the song-index lock, the setlist rewrites included, so a setlist
  // saved by another request at the same moment cannot lose either change.
  auto index = co_await state.song_index.lock();
  auto deleted = co_await kit::run_blocking([&]() -> Status {
    if (auto st = songs::delete_song(id, delete_files); !st) return st;
    if (auto st = songs::remove_song_from_all_setlists(id); !st)
      logf(LogLevel::Warn, kTarget, "Failed to remove song {} from the setlists: {}", id, st.error().message);
    return {};
  });
  if (!deleted) co_return text_reply(500, deleted.error().message);
  index->song_paths.erase(id);
  index->song_metas.erase(id);
  Setlist next = index->setlist;
  std::erase(next.song_ids, id);
  if (next.active_song_id == id) next.active_song_id.reset();
  auto saved = co_await kit::run_blocking([&] { return songs::save_named_setlist(next); });
  if (!saved) co_return text_reply(500, saved.error().message);
  index->setlist = std::move(next);
  co_return empty_ok();
}

// ---- POST /api/songs/:id/duplicate ----

constexpr const char* kMediaFolders[] = {"backtracks", "midi", "regions"};

// Copies the regular files directly inside `from` (links followed) into `to`. Each copy goes to a
// hidden temporary name first and is renamed into place, so no half-copied file ever carries a
// media file's name.
Status copy_media_files(const fs::path& from, const fs::path& to) {
  auto entries = paths::list_dir(from);
  if (!entries) return entries.take_error();
  for (const auto& entry : *entries) {
    std::error_code ec;
    if (!fs::is_regular_file(entry, ec)) {
      if (ec) return paths::io_error(ec);
      continue;
    }
    const fs::path target = to / entry.filename();
    const fs::path part = to / ("." + entry.filename().string() + ".part");
    if (!fs::copy_file(entry, part, fs::copy_options::overwrite_existing, ec)) {
      fs::remove(part, ec);
      return paths::io_error(ec);
    }
    fs::rename(part, target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(part, ignored);
      return paths::io_error(ec);
    }
  }
  return {};
}

// Makes the new song's folder, which must not exist yet (not even as an empty folder or a link),
// with its four sub-folders.
Status make_fresh_song_folder(std::string_view name) {
  const fs::path dir = paths::song_dir(name);
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return paths::io_error(ec);
  // create_directory reports an existing folder as "not created": the check and the creation are
  // one step, so two duplicates of the same name cannot both get the folder.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::not_found || !fs::create_directory(dir, ec)) {
    if (ec) return paths::io_error(ec);
    if (auto taken = folder_taken(name, {})) return std::move(*taken);
    return paths::name_conflict(fmt::format("Song folder {} already exists", paths::log_path(dir)));
  }
  return paths::create_song_dirs(name);
}

// The whole copy runs under one hold of the song-index lock, from reading the source to the
// registration: no creation, rename or other copy can take the new folder in between.
kit::Task<HttpReply> duplicate_song(ServerState& state, std::string id, DuplicateSongRequest req) {
  const std::string name = trimmed(req.name);
  if (name.empty()) co_return text_reply(400, std::string(kEmptyName));
  auto index = co_await state.song_index.lock();
  auto source = co_await kit::run_blocking([&] { return index->load_song(id); });
  if (!source) co_return text_reply(404, source.error().message);

  auto made = co_await kit::run_blocking([&]() -> Result<Song> {
    auto new_id = nusk_core::ids::new_uuid_v4();
    if (!new_id) return new_id.take_error();
    const std::string now = nusk_core::ids::rfc3339_utc_now();
    if (auto st = make_fresh_song_folder(name); !st) return st.take_error();
    const fs::path from_dir = paths::song_dir(source->name);
    const fs::path to_dir = paths::song_dir(name);
    for (const char* sub : kMediaFolders) {
      const fs::path from = from_dir / sub;
      if (!paths::exists(from)) continue;
      std::error_code ec;
      fs::create_directories(to_dir / sub, ec);
      if (ec) return paths::io_error(ec);
      if (auto st = copy_media_files(from, to_dir / sub); !st) return st.take_error();
    }
    Song song = *source;
    song.id = std::move(*new_id);
    song.name = name;
    song.created_at = now;
    song.updated_at = now;
    for (auto& ch : song.mixer_state.channels) ch.peak_l = ch.peak_r = 0.0f;
    if (auto st = songs::save_song(song); !st) return st.take_error();
    return song;
  });
  if (!made) co_return library_error(500, made.error());
  co_return co_await register_new_song(*index, *made);
}

}  // namespace

void bind_song_routes(http::Router& router, SharedState state) {
  router.bind(RouteId::ListSongs, [state](RequestContext&) { return list_songs(*state); });
  router.bind(RouteId::GetSong, [state](RequestContext& ctx) { return get_song(*state, ctx.param.value_or("")); });
  router.bind_json<CreateSongRequest>(RouteId::CreateSong, [state](RequestContext&, CreateSongRequest req) {
    return create_song(*state, std::move(req));
  });
  router.bind(RouteId::SaveSongState,
              [state](RequestContext& ctx) { return save_song_state(*state, ctx.param.value_or("")); });
  router.bind_json<RenameSongRequest>(RouteId::RenameSong, [state](RequestContext& ctx, RenameSongRequest req) {
    return rename_song(*state, ctx.param.value_or(""), std::move(req));
  });
  router.bind(RouteId::DeleteSong, [state](RequestContext& ctx) {
    return delete_song(*state, ctx.param.value_or(""), ctx.query.flag("delete_files").value_or(false));
  });
  router.bind_json<DuplicateSongRequest>(RouteId::DuplicateSong,
                                         [state](RequestContext& ctx, DuplicateSongRequest req) {
                                           return duplicate_song(*state, ctx.param.value_or(""), std::move(req));
                                         });
}

void bind_library_routes(http::Router& router, SharedState state) {
  bind_song_routes(router, state);
  bind_setlist_routes(router, std::move(state));
}

}  // namespace nusk_ws_server::api
