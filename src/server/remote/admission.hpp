#pragma once
// The admission gate of a WebSocket connection: who may stay (this computer, a valid token, or
// the engineer's approval of a waiting connection), and the waiting connections' entries in the
// connections' record.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.hpp"
#include "server/remote/connections.hpp"
#include "server/remote/ws_sender.hpp"
#include "show/state/server_state.hpp"
#include "protocol/auth.hpp"

namespace nusk_ws_server {

// How long a waiting connection waits for the engineer.
inline constexpr std::chrono::seconds kApprovalTimeout{300};
// At most this many connections wait at once, and at most this many from one peer address.
inline constexpr size_t kMaxPendingTotal = 16;
inline constexpr size_t kMaxPendingPerPeer = 4;

// A longer `scope` or `bus` parameter is refused before anything about it is logged or shown.
inline constexpr size_t kMaxConnectParamBytes = 64;

inline constexpr std::string_view kBusGoneReason = "Bus no longer exists";
inline constexpr std::string_view kParamTooLongReason = "The scope or bus parameter is too long";
inline constexpr std::string_view kNotApprovedReason = "Connection not approved. Try again later.";
inline constexpr std::string_view kTooManyPendingReason = "Too many connections are waiting for approval. Try again later.";
// An address whose earlier request was not approved, while it waits (with the seconds left).
inline constexpr std::string_view kCoolingDownReason = "Too many access requests from this address. Try again in {} s.";

// What an admitted client may do. Without a scope it is unrestricted: the computer itself, or a
// client admitted while access control was off.
struct Admission {
  std::optional<auth::ClientScope> scope;
  std::optional<uint64_t> bus_id;  // the monitor bus a token or approval ties the client to
  bool operator==(const Admission&) const = default;
};

// The connection as the gate sees it: its sender and a way to learn that the client went away.
struct GateClient {
  WsSender& sender;
  // Registers a slot that is woken with kClientGone once the client has gone (at once when it
  // already has).
  std::function<void(kit::detail::WakeSlotPtr)> watch_gone;
  std::string peer_ip;  // the peer address, for the per-address cap and wait
  bool log = true;      // false: this connection's lines are only counted (see PeerLog)
  // The client's token was accepted or the engineer approved it: what the connection holds, and
  // all it holds from now on (the AccessGranted and the state that follow included), draws on the
  // band devices' part of the memory budget.
  std::function<void()> accept_token;
};

inline constexpr int kClientGone = 1;

// Lower-cased (full Unicode lower-casing), every character that is no ASCII letter or digit
// made a '-', runs of '-' collapsed and '-' trimmed at both ends: "Singer IEM" → "singer-iem".
std::string bus_slug(std::string_view name);

// The bus a `bus` connect parameter names: an unsigned decimal index ('+' allowed) below the
// number of buses, else the first bus whose slug equals the text exactly, else none.
std::optional<uint64_t> resolve_bus_param(std::string_view param, const std::vector<std::string>& bus_names);

// One entry per waiting connection, in the map's order.
std::vector<protocol::PendingInfo> pending_infos(const std::map<std::string, PendingConnection>& pending);

// Decides whether the client may stay; the admission when it may, nothing when it was turned
// away (after it was told why). A waiting client holds the gate up to 300 s of `state.clock`;
// its request goes to the connections that may approve, and when it ends without approval its
// address waits before it may ask again (KnockCooldowns).
kit::Task<std::optional<Admission>> run_auth_gate(ServerState& state, Connections& connections, GateClient client,
                                                  const http::WsConnectParams& params, bool is_localhost);

}  // namespace nusk_ws_server
