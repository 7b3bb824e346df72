/*
 * Supplies the default service hooks: building the HTTP router, making the socket handler and
 * starting a thread. The router hook goes through default_router, which binds each group of API
 * routes to the shared state and gives the router a StateAccess for its access checks. The hooks
 * sit in one process-wide object that callers get by reference and may change.
 */
#include "app/hooks.hpp"

#include <boost/asio/awaitable.hpp>

#include <thread>

#include "server/api/config.hpp"
#include "server/api/devices.hpp"
#include "server/api/library.hpp"
#include "server/api/song_load.hpp"
#include "server/api/transport.hpp"
#include "server/api/template_routes.hpp"
#include "server/api/upload_routes.hpp"
#include "server/remote/ws_connection.hpp"

namespace nusk_kivo_lib {

namespace {

namespace http = nusk_ws_server::http;

// The access check's view of the running settings and the signing secret.
class StateAccess : public http::AccessSource {
 public:
  explicit StateAccess(SharedState state) : state_(std::move(state)) {}
  // The setting is read afresh on each call, so a changed configuration applies from the next
  // check without rebuilding the router.
  boost::asio::awaitable<bool> access_control_enabled() override {
    auto cfg = co_await state_->config.read();
    co_return cfg->access_control;
  }
  // The reference points into the state, which the state_ member keeps alive; auth must be set by
  // the time this is called.
  const nusk_ws_server::auth::AuthConfig& auth_config() const override { return *state_->auth; }

 private:
  SharedState state_;
};

ServiceHooks make_default_hooks() {
  ServiceHooks h;
  h.make_router = [](const SharedState& state,
                      const SharedConnections& connections) -> std::shared_ptr<const http::Router> {
    return default_router(state, connections);
  };
  h.make_socket_handler = [](const SharedState& state, const SharedConnections& connections) -> http::HandleSocket {
    return nusk_ws_server::make_handle_socket(state, connections);
  };
  // The thread is detached, so nobody can join it: the body must own, or otherwise keep alive,
  // whatever it uses.
  h.spawn_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  return h;
}

}  // namespace

// Built on the first call. The same object is returned each time, so a replaced hook is seen by
// later callers; no lock guards such a change.
ServiceHooks& service_hooks() {
  static ServiceHooks hooks = make_default_hooks();
  return hooks;
}

std::shared_ptr<http::Router> default_router(const SharedState& state, const SharedConnections& connections) {
  auto router = std::make_shared<http::Router>(std::make_shared<StateAccess>(state));
  nusk_ws_server::api::bind_library_routes(*router, state);
  nusk_ws_server::api::bind_upload_routes(*router, state);
  nusk_ws_server::api::bind_template_routes(*router, state);
  // The callback holds its own copy of `connections`, so it can still close the open connections
  // after this function has returned.
  nusk_ws_server::api::bind_config_routes(*router, state,
                                          [connections] { connections->open_connections.close_unchecked(); });
  nusk_ws_server::api::bind_song_load_routes(*router, state);
  nusk_ws_server::api::bind_transport_routes(*router, state);
  nusk_ws_server::api::bind_device_routes(*router, state);
  return router;
}

}  // namespace nusk_kivo_lib
