#pragma once
// What the start-up takes from the parts of the server built elsewhere: the WebSocket connection
// logic and the route handlers, and the finishing of MIDI playback and of a recording. Each is a
// replaceable function with a working default, so the program runs whatever is wired in.
#include <functional>
#include <memory>

#include "ws_server/http/router.hpp"
#include "ws_server/http/ws_stream.hpp"
#include "ws_server/state.hpp"

namespace nusk_kivo_lib {

using nusk_ws_server::SharedState;

struct ServiceHooks {
  // The router every HTTP connection is answered by. The default binds no handler: every /api
  // route answers 501 (after the access check), /ws performs the handshake.
  std::function<std::shared_ptr<const nusk_ws_server::http::Router>(const SharedState&)> make_router;
  // Runs one upgraded WebSocket connection. The default closes it at once.
  std::function<nusk_ws_server::http::HandleSocket(const SharedState&)> make_socket_handler;
};

// The hooks in force; set them before run().
ServiceHooks& service_hooks();

// The router with the access check over the state's settings and secret, no handler bound.
std::shared_ptr<nusk_ws_server::http::Router> default_router(const SharedState& state);

// Stops the MIDI playback thread, if one runs: fires its stop signal and waits until it has ended
// (holding the `midi_handle` lock while it waits).
nusk_ws_server::kit::Task<void> stop_midi_playback(nusk_ws_server::ServerState& state);

}  // namespace nusk_kivo_lib
