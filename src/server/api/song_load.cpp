#include "server/api/song_load.hpp"

#include <string>
#include <utility>

#include "server/api/replies.hpp"
#include "show/song_load.hpp"

namespace nusk_ws_server::api {

namespace {

kit::Task<HttpReply> load_song(SharedState state, std::string id) {
  auto loaded = co_await internal_load_song(*state, id);
  if (!loaded) co_return text_reply(404, loaded.error().message);
  // The song is the active one whether or not its engine runs: the screens show it.
  state->broadcast(ServerMessage{ServerMessage::SongLoaded{id, loaded->song.name}});
  if (!loaded->engine.ok()) co_return text_reply(500, loaded->engine.error().message);
  co_return song_json_response(loaded->song);
}

}  // namespace

void bind_song_load_routes(http::Router& router, SharedState state) {
  router.bind(http::RouteId::LoadSong, [state](http::RequestContext& ctx) -> kit::Task<HttpReply> {
    return load_song(state, ctx.param.value_or(std::string()));
  });
}

}  // namespace nusk_ws_server::api
