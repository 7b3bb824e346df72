#pragma once
// The WebSocket side's bookkeeping of its connections, kept beside the show's state the way a
// server keeps its list of sessions: how many are admitted, those waiting for the engineer's
// approval, those that may approve, those let in unchecked from elsewhere, and what is kept per
// remote address. It is created once where the server is built and shared by handle
// (SharedConnections) with every connection; the settings route reaches it only through the hook
// that closes the unchecked connections when access control goes on.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kit/lock.hpp"
#include "kit/oneshot.hpp"
#include "kit/wake.hpp"
#include "server/remote/open_connections.hpp"
#include "server/remote/peers.hpp"

namespace nusk_ws_server {

// A connection waiting for the engineer's approval, keyed by its connection id.
struct PendingConnection {
  std::string scope;                    // exactly as the client sent it
  std::optional<uint64_t> bus_id;       // the bus asked for, when it names one that exists
  std::optional<std::string> bus_name;  // that bus's name at the time of the request
  kit::OneshotSender<bool> reply;       // true approves, false rejects
  std::string peer_ip;                  // the waiting client's address (caps requests per address)
};

struct Connections {
  // The connections that passed the gate and got their initial state (relaxed adds: the value a
  // connection broadcasts is the one its own add gave).
  std::atomic<size_t> client_count{0};
  kit::RwLock<std::map<std::string, PendingConnection>> pending_connections;
  // The admitted WebSocket connections (closed by switching access control on when they came in
  // unchecked from elsewhere).
  OpenConnections open_connections;
  // The connections that may approve waiting ones (this computer's): only they hear of access
  // requests.
  Approvers approvers;
  // Per remote address: the wait after an access request that was not approved, and the count of
  // connections behind the log's summaries (whose minutes end on the steady clock unless a test
  // puts in another).
  KnockCooldowns knock_cooldowns;
  std::shared_ptr<PeerLog> peer_log = std::make_shared<PeerLog>(kit::steady_clock());
};

using SharedConnections = std::shared_ptr<Connections>;

}  // namespace nusk_ws_server
