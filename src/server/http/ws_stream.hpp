#pragma once
// The upgraded connection handed to the WebSocket side, and the shape of that hand-over.
// (Beast's WebSocket headers: include this only where connections are served.)
#include <functional>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "server/http/limits.hpp"
#include "server/http/message.hpp"

namespace nusk_ws_server::http {

// The server side of one WebSocket connection, handshake done. Its executor is the connection's
// own strand. Settings as handed over: messages up to 1 MiB (a larger one closes the connection
// with 1009), 128 KiB write buffer, masked client frames, no subprotocol, the server timeouts
// suggested by the library: handshake and close 30 s, and an idle timeout of 300 s with pings
// (a client that sends nothing, not even the answer to a ping, for 300 s is closed).
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

inline constexpr std::size_t kWsMessageLimit = 1024 * 1024;
inline constexpr std::size_t kWsWriteBuffer = 131072;

// The ConnectionHold handed over keeps the connection counted against the listener's limits; the
// WebSocket side keeps it until the connection's socket closes. For another device the limits of
// its address come along too (the messages it sends and those made for it alone count against the
// memory budget); nothing for a client on this computer.
//
// Runs one WebSocket connection to its end (the connection logic binds the shared state into it).
// Called on the connection's strand once the 101 has been written; it must take the stream over
// (move it into a session object or a coroutine) and return.
using HandleSocket =
    std::function<void(WsStream&& ws, WsConnectParams params, bool is_localhost, ConnectionHold hold,
                       std::shared_ptr<PeerLimits> limits)>;

}  // namespace nusk_ws_server::http
