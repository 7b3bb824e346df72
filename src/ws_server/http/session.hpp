#pragma once
// One HTTP/1.1 connection: requests read and answered one after another while the client keeps
// the connection alive; a GET /ws that passes the router becomes a WebSocket connection.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "ws_server/http/router.hpp"
#include "ws_server/http/ws_stream.hpp"

namespace nusk_ws_server::http {

// One request read from bytes already received, as a session reads it from the wire (header limit,
// the route's body limit against the announced length); nothing when the bytes hold no complete
// request header. Used to feed whole requests to the router in memory.
std::optional<Request> parse_request(std::string_view bytes, const PeerAddress& peer);

// Serves the connection on its socket's executor (the connection's strand) until it ends.
void start_session(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                   HandleSocket handle_socket);

}  // namespace nusk_ws_server::http
