#pragma once
// POST /api/transport: play (with a count-in from a position past 0), stop, record and seek.
// It runs the same recording and MIDI operations as the WebSocket transport messages, writes no
// log lines of its own, and takes an absent or null seek position as 0. A recording that cannot
// start is answered 500 with the reason as plain text (the WebSocket client gets the same text
// as an `Error`); a record while a take runs is a 200 that changes nothing.
#include <optional>
#include <string>

#include "core/json/fwd.hpp"
#include "server/http/router.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server::api {

struct TransportRequest {
  std::string action;
  std::optional<double> position_secs;
};
bool json_read(nusk_core::json::Source& s, TransportRequest& v);
void json_write(nusk_core::json::Writer& w, const TransportRequest& v);

void bind_transport_routes(http::Router& router, SharedState state);

// Runs one transport request; the reply is 200 with an empty body, 400 for an unknown action, or
// 500 for a recording that cannot start.
kit::Task<http::HttpReply> run_transport(ServerState& state, TransportRequest req);

}  // namespace nusk_ws_server::api
