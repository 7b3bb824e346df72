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
  state->broadcast(ServerMessage{ServerMessage::SongLoaded{id, loaded->name}});
  co_return song_json_response(*loaded);
}

}  // namespace

void bind_song_load_routes(http::Router& router, SharedState state) {
  router.bind(http::RouteId::LoadSong, [state](http::RequestContext& ctx) -> kit::Task<HttpReply> {
    return load_song(state, ctx.param.value_or(std::string()));
  });
}

}  // namespace nusk_ws_server::api
