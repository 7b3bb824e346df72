#pragma once
// One HTTP/1.1 connection: requests read and answered one after another while the client keeps
// the connection alive; a GET /ws that passes the router becomes a WebSocket connection.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "server/http/limits.hpp"
#include "server/http/router.hpp"
#include "server/http/ws_stream.hpp"
#include "kit/wake.hpp"

namespace nusk_ws_server::http {

// One request read from bytes already received, as a session reads it from the wire (header limit,
// field limit, the route's body limit against the announced length); nothing when the bytes hold no
// complete request header, a head of more than kFieldLimit fields, or a header that leaves the
// body's length unknown or ambiguous (which a session answers 400, closing the connection). Used to
// feed whole requests to the router in memory.
std::optional<Request> parse_request(std::string_view bytes, const PeerAddress& peer);

// A JSON body must arrive whole within this time of its header; an upload body must move at
// least kUploadProgressBytes in each such time. A body that does not is answered as unreadable
// and the connection closed.
inline constexpr std::chrono::seconds kBodyDeadline{30};
inline constexpr uint64_t kUploadProgressBytes = 64 * 1024;

// What a session needs besides its socket.
struct SessionSetup {
  std::shared_ptr<const Router> router;
  HandleSocket handle_socket;
  kit::Clock* clock = nullptr;  // the body deadlines are measured on it
  PeerAddress peer;             // the peer as the listener sees it
  ConnectionHold hold;          // released when the connection (HTTP or WebSocket) ends
  // What a remote client's requests may hold (their memory is charged as they are read); nothing
  // for a client on this computer.
  std::shared_ptr<PeerLimits> limits;
};

// Serves the connection on its socket's executor (the connection's strand) until it ends.
void start_session(boost::asio::ip::tcp::socket socket, SessionSetup setup);

}  // namespace nusk_ws_server::http
