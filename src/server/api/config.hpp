#pragma once
// The configuration routes: GET /api/state (the running mix), GET /api/config (the running
// settings) and POST /api/config (replace the running settings, on the hot path or through an
// engine rebuild that carries every setting of the mix over).
#include <string>
#include <vector>

#include "core/types.hpp"
#include "server/http/router.hpp"
#include "show/state.hpp"

namespace nusk_ws_server::api {

void bind_config_routes(http::Router& router, SharedState state);

}  // namespace nusk_ws_server::api
