#pragma once
// Performs one client request: the mix changes (clamped, sent to the engine, stored, announced),
// the transport with its count-in, seek, effects, panic, the queries answered to the asking
// client, and the engineer's answers to waiting connections.
#include <cstdint>

#include "server/remote/admission.hpp"
#include "server/remote/connections.hpp"
#include "server/remote/ws_sender.hpp"
#include "show/state/server_state.hpp"
#include "protocol/protocol.hpp"

namespace nusk_ws_server {

// Who sent a request: the computer itself (the engineer's connection) and what it was admitted as.
struct ClientAccess {
  bool is_localhost = false;
  Admission admission;
};

// With a restricted admission (a scope other than engineer) while access control is on: whether
// the scope allows the request. "stage" may read, run the transport and trigger panic (not clear
// it); "musician" may read, change the sends to its own bus and that bus's level and mute, and
// trigger panic.
bool scope_allows_message(const Admission& admission, const protocol::ClientMessage& msg);

// While access control is on: whether the connection may have the request performed. This
// computer and "engineer" may do everything; the other scopes what scope_allows_message allows;
// another device admitted without a check (while access control was off) may only read.
bool access_allows_message(const ClientAccess& access, const protocol::ClientMessage& msg);

// Performs the request to its end (the engineer's answers to waiting connections reach their
// entries in `connections`). A request the connection may not make while access control is on is
// answered with an Error and not performed.
kit::Task<void> handle_client_message(protocol::ClientMessage msg, ServerState& state, Connections& connections,
                                      WsSender& sender, const ClientAccess& access);

}  // namespace nusk_ws_server
