#pragma once
// What the start-up takes from the parts of the server built elsewhere: the WebSocket connection
// logic and the router. Each is a replaceable function with a working default, so the program
// runs whatever is wired in.
#include <functional>
#include <memory>

#include "server/http/router.hpp"
#include "server/http/ws_stream.hpp"
#include "server/remote/connections.hpp"
#include "show/state/server_state.hpp"

namespace nusk_kivo_lib {

using nusk_ws_server::SharedConnections;
using nusk_ws_server::SharedState;

struct ServiceHooks {
  // The router every HTTP connection is answered by. The default binds the library routes;
  // every other /api route answers 501 (after the access check), /ws performs the handshake.
  std::function<std::shared_ptr<const nusk_ws_server::http::Router>(const SharedState&, const SharedConnections&)>
      make_router;
  // Runs one upgraded WebSocket connection. The default runs it as a client connection: access
  // check, initial state, then messages until either side closes.
  std::function<nusk_ws_server::http::HandleSocket(const SharedState&, const SharedConnections&)> make_socket_handler;
  // Runs `body` on a thread of its own, detached; throws when no thread can be made.
  std::function<void(std::function<void()> body)> spawn_thread;
};

// The hooks in force; set them before run().
ServiceHooks& service_hooks();

// The router with the access check over the state's settings and secret and the library routes;
// switching access control on through the settings route closes the unchecked connections of
// `connections`.
std::shared_ptr<nusk_ws_server::http::Router> default_router(const SharedState& state,
                                                             const SharedConnections& connections);

}  // namespace nusk_kivo_lib
