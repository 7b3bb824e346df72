#pragma once
// The library routes: the song list and the songs (list, read, create, save the running state,
// rename, delete, duplicate) and the setlists (list, current, create, copy, rename, delete, load).
// Every handler works on the shared server state; file work runs on the blocking pool.
#include <chrono>
#include <string>
#include <string_view>

#include "server/http/router.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server::api {

// How long a setlist load waits for the audio-management thread to finish its preload, on the
// server state's clock.
inline constexpr kit::Clock::duration kPreloadReplyLimit = std::chrono::seconds(120);

// Binds every song and setlist route of the table to its handler over `state`.
void bind_library_routes(http::Router& router, SharedState state);

void bind_song_routes(http::Router& router, SharedState state);
void bind_setlist_routes(http::Router& router, SharedState state);

// The setlist name of a path: the router's decoded segment, percent-decoded once more; the
// once-decoded text when the second pass does not give UTF-8. Not trimmed.
std::string setlist_path_name(std::string_view once_decoded);

}  // namespace nusk_ws_server::api
