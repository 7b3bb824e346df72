#pragma once
// The configuration routes: GET /api/state (the running mix), GET /api/config (the running
// settings, with their tag) and POST /api/config (replace the running settings, on the hot path or
// through an engine rebuild that carries every setting of the mix over; refused with 412 or 409
// when it names a tag that is no longer the running settings', see tag_check.hpp).
#include <functional>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "server/http/router.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server::api {

// Called by POST /api/config once settings with access control on are in force, before they are
// announced: the WebSocket side closes the connections it let in from elsewhere without a check
// (they come back through the admission gate). May be empty.
using AccessControlOn = std::function<void()>;

void bind_config_routes(http::Router& router, SharedState state, AccessControlOn access_control_on);

}  // namespace nusk_ws_server::api
