// The song routes: list, read, create, save the running state, rename, delete and duplicate.
//
// Names from request bodies are trimmed first; an empty one is refused with 400. What writes a
// song is the show's (show/song_changes.hpp): a name whose folder already belongs to another song
// is answered 409, and one too long for the file system 400, before anything on disk changes.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/songs.hpp"
#include "core/templates.hpp"
#include "server/api/library.hpp"
#include "server/api/library_requests.hpp"
#include "server/api/replies.hpp"
#include "show/song_changes.hpp"

namespace nusk_ws_server::api {
namespace {

namespace paths = nusk_core::paths;
using http::RequestContext;
using http::RouteId;

constexpr std::string_view kEmptyName = "Song name cannot be empty";

std::string trimmed(std::string_view s) { return std::string(paths::trim_unicode_ws(s)); }

// A changed song as its JSON, or the reply to the failure.
HttpReply song_or_error(const ShowResult<Song>& done) {
  if (const auto* e = std::get_if<ShowError>(&done)) return show_error_reply(*e);
  return song_json_response(std::get<Song>(done));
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
  co_return json_reply(metas);
}

// ---- GET /api/songs/:id ----

kit::Task<HttpReply> get_song(ServerState& state, std::string id) {
  auto found = co_await find_song(state, id);
  if (!found) co_return text_reply(404, found.error().message);
  if (!found->migrated) co_return song_json_response(found->song);
  // Old absolute paths were rewritten: the file is written back, a library write like any other.
  auto reread = co_await reread_migrated_song(state, std::move(id));
  co_return song_or_error(reread);
}

// ---- POST /api/songs ----

kit::Task<HttpReply> create_song(ServerState& state, CreateSongRequest req) {
  std::string name = trimmed(req.name);
  if (name.empty()) co_return text_reply(400, std::string(kEmptyName));
  std::optional<nusk_core::templates::SessionTemplate> tmpl;
  if (req.template_id) {
    const std::string template_id = *req.template_id;
    auto loaded = co_await kit::run_blocking([&] { return nusk_core::templates::load_template(template_id); });
    if (!loaded) co_return text_reply(400, loaded.error().message);
    tmpl = std::move(*loaded);
  }
  auto created = co_await create_new_song(state, std::move(name), std::move(tmpl));
  co_return song_or_error(created);
}

// ---- PUT /api/songs/:id/save ----

kit::Task<HttpReply> save_song_state(ServerState& state, std::string id) {
  auto saved = co_await save_running_state_into(state, std::move(id));
  co_return song_or_error(saved);
}

// ---- PUT /api/songs/:id ----

kit::Task<HttpReply> rename_song(ServerState& state, std::string id, RenameSongRequest req) {
  std::string name = trimmed(req.name);
  if (name.empty()) co_return text_reply(400, std::string(kEmptyName));
  auto renamed = co_await rename_stored_song(state, std::move(id), std::move(name));
  co_return song_or_error(renamed);
}

// ---- DELETE /api/songs/:id ----

kit::Task<HttpReply> delete_song(ServerState& state, std::string id, bool delete_files) {
  auto deleted = co_await delete_stored_song(state, std::move(id), delete_files);
  if (const auto* e = std::get_if<ShowError>(&deleted)) co_return show_error_reply(*e);
  co_return empty_ok();
}

// ---- POST /api/songs/:id/duplicate ----

kit::Task<HttpReply> duplicate_song(ServerState& state, std::string id, DuplicateSongRequest req) {
  std::string name = trimmed(req.name);
  if (name.empty()) co_return text_reply(400, std::string(kEmptyName));
  auto copied = co_await duplicate_stored_song(state, std::move(id), std::move(name));
  co_return song_or_error(copied);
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
