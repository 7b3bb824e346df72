// The setlist routes: list, current (read and replace), create, copy of the current one, rename,
// delete and load.
//
// The replies that describe the current setlist (its read and replacement, a load, a rename of it)
// carry its tag; a replacement that names a tag no longer the current setlist's changes nothing
// (tag_check.hpp).
//
// A setlist name in a path is decoded twice (the router once, setlist_path_name once more). Every
// route but the listing does its file work under the song-index lock, so an existence check and
// the write that follows it cannot be split by another setlist route.
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "server/api/library.hpp"
#include "server/api/replies.hpp"
#include "server/api/library_requests.hpp"
#include "server/api/tag_check.hpp"
#include "show/handed_out.hpp"
#include "show/apply_song.hpp"
#include "show/autosave.hpp"
#include "server/http/url.hpp"
#include "show/tempo.hpp"

namespace nusk_ws_server::api {

std::string setlist_path_name(std::string_view once_decoded) {
  std::string twice = http::percent_decode(once_decoded);
  if (!nusk_core::paths::is_valid_utf8(twice)) return std::string(once_decoded);
  return twice;
}

namespace {

namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
using nusk_core::Error;
using nusk_core::Result;
using nusk_core::Status;
using http::RequestContext;
using http::RouteId;
using nusk_core::LogLevel;
using nusk_core::logf;

constexpr std::string_view kTarget = "nusk_ws_server::api";
constexpr std::string_view kEmptyName = "Setlist name cannot be empty";

HttpReply setlist_reply(const Setlist& s) { return json_reply(s); }
// The reply describing the current setlist: with its tag.
HttpReply current_setlist_reply(Setlist s) { return tagged_reply(setlist_as_handed_out(std::move(s))); }

std::string trimmed(std::string_view s) { return std::string(paths::trim_unicode_ws(s)); }

// ---- GET /api/setlists ----

kit::Task<HttpReply> list_setlists() {
  auto infos = co_await kit::run_blocking([] { return songs::list_setlist_info(); });
  if (!infos) co_return text_reply(500, infos.error().message);
  co_return json_reply(*infos);
}

// ---- GET and PUT /api/setlists/current ----

kit::Task<HttpReply> get_current(ServerState& state) {
  Setlist copy = co_await state.song_index.get(&SongIndex::setlist);
  co_return current_setlist_reply(std::move(copy));
}

kit::Task<HttpReply> update_current(ServerState& state, Setlist received, std::variant<ClaimedTags, HttpReply> claim) {
  if (auto* refusal = std::get_if<HttpReply>(&claim)) co_return std::move(*refusal);
  // It may name another active song: a show change, never in the middle of a load or a save.
  auto show = co_await state.show_ops.lock();
  auto index = co_await state.song_index.lock();
  // A copy read before the setlist changed (a song created into it, another one loaded) changes
  // nothing: checked under the lock every change of the current setlist is made under.
  if (auto stale = refusal_unless_current(std::get<ClaimedTags>(claim), setlist_tag(index->setlist), kSetlistChanged))
    co_return std::move(*stale);
  auto st = co_await kit::run_blocking([&]() -> Status {
    // What a screen sends may be older than the library: an id the setlist does not hold goes in
    // only for a song the library has, so a song deleted meanwhile never comes back. The body's
    // name is never used: this route cannot rename the setlist.
    received = songs::checked_setlist_update(index->setlist, std::move(received),
                                             [&](std::string_view id) { return index->has_song(id); });
    // A damaged file at the current setlist's own path is kept aside and replaced, so the current
    // setlist can always be repaired from a client.
    if (auto aside = songs::set_aside_unreadable_setlist(received.name); !aside) return aside;
    return songs::save_named_setlist(received);
  });
  if (!st) co_return library_error(500, st.error());
  index->setlist = received;
  index.unlock();
  co_return current_setlist_reply(std::move(received));
}

// ---- POST /api/setlists and /api/setlists/current/duplicate ----

// Writes `s` as a new setlist; fails (a name conflict) when its name's file exists. The caller
// holds the lock.
Status store_new_setlist(const Setlist& s) {
  if (paths::exists_no_follow(paths::setlist_file_path(s.name)))
    return paths::name_conflict(fmt::format("Setlist '{}' already exists", s.name));
  return songs::save_named_setlist(s);
}

kit::Task<HttpReply> create_setlist(ServerState& state, CreateSetlistRequest req) {
  Setlist s;
  s.name = trimmed(req.name);
  if (s.name.empty()) co_return text_reply(400, std::string(kEmptyName));
  auto index = co_await state.song_index.lock();
  auto st = co_await kit::run_blocking([&] { return store_new_setlist(s); });
  index.unlock();
  if (!st) co_return library_error(500, st.error());
  co_return setlist_reply(s);
}

kit::Task<HttpReply> duplicate_current(ServerState& state, DuplicateSetlistRequest req) {
  Setlist s;
  s.name = trimmed(req.name);
  if (s.name.empty()) co_return text_reply(400, std::string(kEmptyName));
  auto index = co_await state.song_index.lock();
  s.song_ids = index->setlist.song_ids;
  s.active_song_id = index->setlist.active_song_id;
  auto st = co_await kit::run_blocking([&] { return store_new_setlist(s); });
  index.unlock();
  if (!st) co_return library_error(500, st.error());
  co_return setlist_reply(s);
}

// True when a path name means the current setlist: its own name, or any name that maps to its file.
bool names_current_setlist(const SongIndex& index, std::string_view name) {
  return name == index.setlist.name || paths::setlist_file_path(name) == paths::setlist_file_path(index.setlist.name);
}

// ---- PUT /api/setlists/:name/rename ----

kit::Task<HttpReply> rename_setlist(ServerState& state, std::string old_name, RenameSetlistRequest req) {
  const std::string new_name = trimmed(req.new_name);
  if (new_name.empty()) co_return text_reply(400, std::string(kEmptyName));
  auto index = co_await state.song_index.lock();
  // Another spelling of the current setlist's name renames the current setlist as well.
  const bool current = names_current_setlist(*index, old_name);
  if (current) old_name = index->setlist.name;
  // The library refuses a new name whose file holds another setlist (a name conflict: 409).
  auto renamed = co_await kit::run_blocking([&] { return songs::rename_named_setlist(old_name, new_name); });
  if (!renamed) co_return library_error(500, renamed.error());
  if (current) {
    // The setlist in use keeps what it holds in memory (the song a load or the start made active
    // in place of one that does not read, which its file takes with its next save): only its name
    // changes.
    index->setlist.name = renamed->name;
    state.broadcast(ServerMessage{ServerMessage::SetlistLoaded{new_name}});
    Setlist copy = index->setlist;
    index.unlock();
    co_return current_setlist_reply(std::move(copy));
  }
  index.unlock();
  co_return setlist_reply(*renamed);
}

// ---- DELETE /api/setlists/:name ----

kit::Task<HttpReply> delete_setlist(ServerState& state, std::string name) {
  auto index = co_await state.song_index.lock();
  // Refused also through another name that maps to the current setlist's file.
  if (names_current_setlist(*index, name))
    co_return text_reply(400, "Cannot delete the currently loaded setlist");
  auto st = co_await kit::run_blocking([&] { return songs::delete_named_setlist(name); });
  index.unlock();
  if (!st) co_return text_reply(400, st.error().message);
  co_return empty_ok();
}

// ---- POST /api/setlists/:name/load ----

// Asks the audio-management thread to preload the setlist and waits for its reply, at most
// kPreloadReplyLimit. Nothing of the outcome is reported: the load goes on in every case.
kit::Task<void> preload_setlist(ServerState& state, const std::string& name) {
  const uint32_t sample_rate = co_await state.running_rate();
  // Held across the send and the wait, so a second load waits for this preload to be over.
  auto tx = co_await state.preload_tx.lock();
  if (!tx->has_value()) co_return;
  auto reply = kit::signal();
  PreloadRequest request{name, sample_rate, std::move(reply.first)};
  const bool sent = co_await (*tx)->send(std::move(request));
  if (sent)
    (void)co_await reply.second.wait_for(*state.clock, kPreloadReplyLimit);
}

// The preload comes first and holds no lock of the library; the rest, from the auto-save of the
// song being left to the new active song running, happens under the show-operations lock. The song
// made active is chosen before the switch, among the songs that read; once the switch has happened
// the load answers 200, or 500 when the engine could not be rebuilt for that song (which stays the
// active one: the next load or settings post tries the device again).
kit::Task<HttpReply> load_setlist(ServerState& state, std::string name) {
  co_await preload_setlist(state, name);
  auto show = co_await state.show_ops.lock_waiting_on_engine();
  co_await auto_save_held(state, *show);
  std::optional<Song> song;
  Setlist copy;
  {
    auto index = co_await state.song_index.lock();
    auto switched = co_await kit::run_blocking([&] { return index->switch_setlist(name); });
    if (!switched) co_return text_reply(404, switched.error().message);
    song = std::move(*switched);
    copy = index->setlist;
  }
  state.broadcast(ServerMessage{ServerMessage::SetlistLoaded{name}});
  if (!song) co_return current_setlist_reply(std::move(copy));

  // The same decision as a song load: topology, tracks, click and stream settings against what
  // the running engine plays.
  const bool rebuild = (co_await song_rebuild_need(state, *song)).any();
  const nusk_core::Status engine = co_await apply_loaded_song(state, *song, rebuild);
  show->running_song = song->id;
  co_await settle_loaded_song(state, *song, rebuild);
  show.unlock();
  state.broadcast(ServerMessage{ServerMessage::SongLoaded{song->id, song->name}});
  if (engine.ok()) co_return current_setlist_reply(std::move(copy));
  logf(LogLevel::Warn, kTarget, "Setlist '{}' loaded, but the audio engine did not restart: {}", name,
       engine.error().message);
  co_return text_reply(500, engine.error().message);
}

}  // namespace

void bind_setlist_routes(http::Router& router, SharedState state) {
  router.bind(RouteId::ListSetlists, [](RequestContext&) { return list_setlists(); });
  router.bind(RouteId::GetCurrentSetlist, [state](RequestContext&) { return get_current(*state); });
  router.bind_json<Setlist>(RouteId::UpdateCurrentSetlist, [state](RequestContext& ctx, Setlist s) {
    return update_current(*state, std::move(s), claimed_tags(ctx.request));
  });
  router.bind_json<CreateSetlistRequest>(RouteId::CreateSetlist, [state](RequestContext&, CreateSetlistRequest r) {
    return create_setlist(*state, std::move(r));
  });
  router.bind_json<DuplicateSetlistRequest>(RouteId::DuplicateCurrentSetlist,
                                            [state](RequestContext&, DuplicateSetlistRequest r) {
                                              return duplicate_current(*state, std::move(r));
                                            });
  router.bind_json<RenameSetlistRequest>(RouteId::RenameSetlist,
                                         [state](RequestContext& ctx, RenameSetlistRequest r) {
                                           return rename_setlist(*state, setlist_path_name(ctx.param.value_or("")),
                                                                 std::move(r));
                                         });
  router.bind(RouteId::DeleteSetlist, [state](RequestContext& ctx) {
    return delete_setlist(*state, setlist_path_name(ctx.param.value_or("")));
  });
  router.bind(RouteId::LoadSetlist, [state](RequestContext& ctx) {
    return load_setlist(*state, setlist_path_name(ctx.param.value_or("")));
  });
}

}  // namespace nusk_ws_server::api
