#pragma once
// The upload routes (audio, MIDI and regions files of the active song) and the regions removal.
//
//   auto router = std::make_shared<http::Router>(access);
//   api::bind_upload_routes(*router, state);
//
// binds POST /api/audio/upload, POST /api/midi/upload, POST /api/uploads/regions and
// DELETE /api/regions. An upload's part is streamed to a temporary file in the data folder's
// ".uploads" folder while it arrives (never held whole in memory), checked there, and renamed
// into the song's folder only once every check has passed: a refused upload leaves the song folder
// as it was. A symbolic link at the target name is never followed, written through or replaced.
#include <memory>

#include "server/http/router.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server::api {

void bind_upload_routes(http::Router& router, std::shared_ptr<ServerState> state);

}  // namespace nusk_ws_server::api
