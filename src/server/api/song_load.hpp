#pragma once
// POST /api/songs/:id/load: the stored song becomes the running song (show/song_load.hpp).
#include "server/http/router.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server::api {

void bind_song_load_routes(http::Router& router, SharedState state);

}  // namespace nusk_ws_server::api
