// The song routes: list, read, create, save the running state, rename, delete and duplicate.
//
// Names from request bodies are trimmed first. A name whose folder already belongs to another
// song is refused with 409, and one too long for the file system with 400, before anything on
// disk changes. Every route that writes a song file runs whole under the show-operations lock, so
// two requests at the same time can never both take one folder, and a song is written only where
// it was read: one that was renamed or deleted meanwhile is never brought back.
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
#include "server/api/library.hpp"
#include "server/api/library_replies.hpp"
#include "server/api/library_requests.hpp"
#include "show/autosave.hpp"
#include "show/tempo.hpp"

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
using songs::FoundSong;

constexpr std::string_view kTarget = "nusk_ws_server::api::songs";
constexpr std::string_view kEmptyName = "Song name cannot be empty";

std::string trimmed(std::string_view s) { return std::string(paths::trim_unicode_ws(s)); }

// The song as stored and the file it is in, read under the song-index lock; nothing is written.
kit::Task<Result<FoundSong>> find_song(ServerState& state, const std::string& id) {
  auto index = co_await state.song_index.lock();
  co_return co_await kit::run_blocking([&] { return index->find_song(id); });
}

// Registers a new song (stored under the show-operations lock the caller holds) and appends it to
// the current setlist. The song is in the library from then on: a setlist file that cannot be
// written is logged, and the current setlist stays as it was.
kit::Task<HttpReply> register_new_song(ServerState& state, const Song& song) {
  auto index = co_await state.song_index.lock();
  index->register_song(song);
  Setlist next = index->setlist;
  next.song_ids.push_back(song.id);
  auto st = co_await kit::run_blocking([&] { return songs::save_named_setlist(next); });
  if (st)
    index->setlist = std::move(next);
  else
    logf(LogLevel::Warn, kTarget, "Song '{}' was stored, but the setlist '{}' could not be saved with it: {}",
         song.name, next.name, st.error().message);
  index.unlock();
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
  auto found = co_await find_song(state, id);
  if (!found) co_return text_reply(404, found.error().message);
  if (!found->migrated) co_return songs::song_json_response(found->song);
  // Old absolute paths were rewritten: the file is written back, a library write like any other.
  auto show = co_await state.show_ops.lock();
  auto index = co_await state.song_index.lock();
  auto song = co_await kit::run_blocking([&] { return index->load_song(id); });
  index.unlock();
  if (!song) co_return text_reply(404, song.error().message);
  co_return songs::song_json_response(*song);
}

// ---- POST /api/songs ----

Song song_from_template(std::string id, const std::string& name, const nusk_core::templates::SessionTemplate& t,
                        const ServerConfig& config) {
  Song song;
  song.id = std::move(id);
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
  return song;
}

// Saves a new song (save_song: its folder must hold no song yet, and a failed save removes the
// folders it made); the caller holds the show-operations lock.
kit::Task<HttpReply> store_new_song(ServerState& state, Song song) {
  auto stored = co_await kit::run_blocking([&] { return songs::save_song(song); });
  if (!stored) co_return library_error(500, stored.error());
  co_return co_await register_new_song(state, song);
}

kit::Task<HttpReply> create_song(ServerState& state, CreateSongRequest req) {
  const std::string name = trimmed(req.name);
  if (name.empty()) co_return text_reply(400, std::string(kEmptyName));
  std::optional<nusk_core::templates::SessionTemplate> tmpl;
  if (req.template_id) {
    const std::string template_id = *req.template_id;
    auto loaded = co_await kit::run_blocking([&] { return nusk_core::templates::load_template(template_id); });
    if (!loaded) co_return text_reply(400, loaded.error().message);
    tmpl = std::move(*loaded);
  }
  auto show = co_await state.show_ops.lock();
  auto id = nusk_core::ids::new_uuid_v4();
  if (!id) co_return text_reply(500, id.error().message);
  if (!tmpl) {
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
    co_return co_await store_new_song(state, songs::song_from_state(std::move(*id), name, mix, config));
  }
  ServerConfig config;
  {
    auto guard = co_await state.config.read();
    config = *guard;
  }
  co_return co_await store_new_song(state, song_from_template(std::move(*id), name, *tmpl, config));
}

// ---- PUT /api/songs/:id/save ----

kit::Task<HttpReply> save_song_state(ServerState& state, std::string id) {
  auto show = co_await state.show_ops.lock();
  auto stored = co_await find_song(state, id);
  if (!stored) co_return text_reply(404, stored.error().message);
  // A snapshot of the running state that keeps the stored song's identity, written where the song
  // was read.
  const Song song = co_await running_state_as(state, stored->song);
  const fs::path file = stored->file;
  auto written = co_await kit::run_blocking([&]() -> Status {
    if (auto st = paths::create_song_subdirs(file.parent_path()); !st) return st;
    return songs::write_song_back(song, file);
  });
  if (!written) co_return library_error(500, written.error());
  {
    auto index = co_await state.song_index.lock();
    index->register_song(song, file);
  }
  co_return songs::song_json_response(song);
}

// ---- PUT /api/songs/:id ----

kit::Task<HttpReply> rename_song(ServerState& state, std::string id, RenameSongRequest req) {
  const std::string name = trimmed(req.name);
  if (name.empty()) co_return text_reply(400, std::string(kEmptyName));

  auto show = co_await state.show_ops.lock();
  auto found = co_await find_song(state, id);
  if (!found) co_return text_reply(404, found.error().message);
  Song song = std::move(found->song);
  song.name = name;
  song.updated_at = nusk_core::ids::rfc3339_utc_now();
  const fs::path from = found->file;
  // Every step that fails is undone by the library: an error means nothing has changed.
  auto moved = co_await kit::run_blocking([&] { return songs::rename_song(song, from); });
  if (!moved) co_return library_error(500, moved.error());
  bool active = false;
  {
    auto index = co_await state.song_index.lock();
    index->register_song(song);
    active = index->setlist.active_song_id && *index->setlist.active_song_id == id;
  }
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
  auto show = co_await state.show_ops.lock();
  auto deleted = co_await kit::run_blocking([&] { return songs::delete_song(id, delete_files); });
  if (!deleted) co_return text_reply(500, deleted.error().message);
  // The setlist files are rewritten under the song-index lock, like every setlist change, so a
  // setlist saved by another request at the same moment cannot lose either change.
  auto index = co_await state.song_index.lock();
  auto removed = co_await kit::run_blocking([&] { return songs::remove_song_from_all_setlists(id); });
  if (!removed)
    logf(LogLevel::Warn, kTarget, "Failed to remove song {} from the setlists: {}", id, removed.error().message);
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

kit::Task<HttpReply> duplicate_song(ServerState& state, std::string id, DuplicateSongRequest req) {
  const std::string name = trimmed(req.name);
  if (name.empty()) co_return text_reply(400, std::string(kEmptyName));
  auto show = co_await state.show_ops.lock();
  auto source = co_await find_song(state, id);
  if (!source) co_return text_reply(404, source.error().message);
  auto new_id = nusk_core::ids::new_uuid_v4();
  if (!new_id) co_return text_reply(500, new_id.error().message);

  Song copy = source->song;
  copy.id = std::move(*new_id);
  copy.name = name;
  copy.created_at = nusk_core::ids::rfc3339_utc_now();
  copy.updated_at = copy.created_at;
  for (auto& ch : copy.mixer_state.channels) ch.peak_l = ch.peak_r = 0.0f;
  // The media come from the folder the source is stored in; the copy is built aside and renamed
  // into place, so a failure (or a crash) leaves nothing under the new name.
  const fs::path from = source->file.parent_path();
  auto stored = co_await kit::run_blocking([&] { return songs::store_song_copy(copy, from); });
  if (!stored) co_return library_error(500, stored.error());
  co_return co_await register_new_song(state, copy);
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
