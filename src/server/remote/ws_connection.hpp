#pragma once
// One WebSocket connection from the hand-over to its end: the admission gate, the subscription
// to the broadcasts, the initial state, a forwarder of the broadcasts (which sends the whole
// state again when the client fell behind), the client count, and the receive loop that has each
// client request performed in turn.
//
// Per connection: one strand (the stream's executor), one reader, and one write in flight with a
// queue of shared, already serialised frames. Every write has a 10 s deadline on the server
// state's clock; a write that misses it closes the connection. A client turned away by the gate,
// or closed because access control was switched on, gets a close frame with code 1008 (policy
// violation) after the gate's answer.
#include <chrono>
#include <optional>
#include <string>

#include "server/http/ws_stream.hpp"
#include "server/remote/connections.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

inline constexpr std::chrono::seconds kWsSendDeadline{10};
// One connection's warnings (invalid messages, a lagging forwarder) are logged at most this many
// times in each window; the rest are counted and the count logged after the window.
inline constexpr size_t kWarnBurst = 5;
inline constexpr std::chrono::seconds kWarnWindow{60};
// A client whose broadcast receiver fell behind is sent the whole state again at most this often.
inline constexpr std::chrono::seconds kStateAgainInterval{1};

// Messages from a client are read in pieces of at most this size.
inline constexpr size_t kWsReadPiece = 16 * 1024;

// Runs one connection on its own strand, counted and registered in `connections`; returns at once.
// `hold` is kept until the connection's socket closes; `limits` (another device's) count against
// the memory budget what its messages hold, from their first byte until the dispatch is done with
// them, and what is made for it alone (the initial state, replies, the state sent again after a
// lag, refusals) until it is written (a message or a text that does not fit closes the connection
// with 1013, try again later); until the gate admits it by a token or the engineer's approval, in
// the part of the budget of what has no accepted token. Everything is given back when the socket
// closes. `peer_ip` overrides the address read from the socket (tests pose as other devices with
// it).
void handle_socket(SharedState state, SharedConnections connections, http::WsStream&& ws,
                   http::WsConnectParams params, bool is_localhost, http::ConnectionHold hold,
                   std::shared_ptr<http::PeerLimits> limits, std::optional<std::string> peer_ip = std::nullopt);

// The hand-over the HTTP server calls for every upgraded /ws connection.
http::HandleSocket make_handle_socket(SharedState state, SharedConnections connections);

}  // namespace nusk_ws_server
