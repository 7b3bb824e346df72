#pragma once
// GET /ws before the hand-over: the opening-handshake checks with their refusal texts, the
// loopback flag and the connect parameters from the query string.
#include <string_view>
#include <variant>

#include "server/http/message.hpp"
#include "server/http/url.hpp"

namespace nusk_ws_server::http {

// The answer to a request routed to /ws: a refusal (405, 400, 426), or a response whose `upgrade`
// is set, carrying the parameters and the loopback flag, for the session to answer 101 and hand
// the connection over.
Response ws_upgrade_handler(const Request& req);

// The connect parameters of a GET /ws from its query string, or the query reader's refusal.
std::variant<WsConnectParams, QueryError> read_ws_params(const Request& req);

}  // namespace nusk_ws_server::http
