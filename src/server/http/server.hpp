#pragma once
// The HTTP server: a TCP listener whose every accepted connection is an HTTP/1.1 keep-alive
// session on a strand of its own, answered by the router; GET /ws connections are handed to the
// WebSocket side after the 101.
//
// The listener keeps the computer answering under load: connections from one remote address and
// from remote addresses together (another device's: not this computer, is_this_computer) (with the files their requests hold) are capped below the
// descriptor limit, so that clients on this computer (the engineer) and the program's own files
// always find descriptors; a connection over a cap is closed at once. The bytes remote requests'
// headers, bodies and replies hold have one budget (limits.hpp), told apart by rights while access
// control is on; a request that would pass it is answered 503 and its connection closed. Accept
// failures for want of resources back off on a growing timer instead of spinning, and are logged
// once per episode.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.hpp"
#include "server/http/limits.hpp"
#include "server/http/router.hpp"
#include "server/http/ws_stream.hpp"
#include "kit/wake.hpp"

namespace nusk_ws_server::http {

// The program listens here; tests pass a loopback address and port 0.
inline constexpr const char* kListenAddress = "0.0.0.0";
inline constexpr uint16_t kListenPort = 3001;

// Connections one remote address may hold at once.
inline constexpr size_t kConnectionsPerAddress = 64;
// Pauses after accepts that failed for want of descriptors or memory: the first, doubled after
// every further failure up to the last.
inline constexpr std::chrono::milliseconds kAcceptPauseFirst{10};
inline constexpr std::chrono::milliseconds kAcceptPauseMost{1000};

// Remote connections held at once for a process that may open `descriptor_limit` files: the
// limit less a reserve of half of it, at most 512, for clients on this computer and the program's
// own files (recordings, decoding, audio and MIDI devices, the log).
size_t remote_connection_limit(uint64_t descriptor_limit);

// Raises the process's soft limit on open files to the hard limit (at most 2^20). Called once at
// start-up; the listener's caps are taken from the limit in force when it opens.
void raise_descriptor_limit();

struct ServerOptions {
  // The clock of the request body deadlines and of the pauses after failed accepts; the steady
  // clock when none is given.
  kit::Clock* clock = nullptr;
  size_t per_address_limit = kConnectionsPerAddress;
  uint64_t request_memory_budget = kRequestMemoryBudget;
  // How a connection's peer, and the address of this computer it came to, are known, from what
  // the socket reports (tests pose as other devices, or as a client on this computer that reached
  // it by a network address, with it); as the socket reports them when not set.
  std::function<void(PeerAddress&)> pose_peer;
};

class Server {
 public:
  Server(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router, HandleSocket handle_socket,
         ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener (address reuse on, the largest backlog): fails with the system's error text.
  // The cap on remote connections is taken from the descriptor limit in force now.
  nusk_core::Status listen(const std::string& address, uint16_t port);
  // The bound port (the one chosen when 0 was asked for).
  uint16_t port() const;
  // The bytes remote requests hold of the memory budget now: in all, and in one part of it.
  uint64_t request_memory_held() const;
  uint64_t request_memory_held(Standing part) const;
  // Accepts connections until stop(); a failed accept is logged and accepting goes on.
  void start();
  // Closes the listener; connections already served go on.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The program's server task: listens on `address`:`port`, logs the outcome, then fires `ready`
// exactly once, whether or not the listener opened. The server serves until the process ends.
void start_server_task(Server& server, const std::string& address, uint16_t port,
                       const std::function<void()>& ready);

}  // namespace nusk_ws_server::http
