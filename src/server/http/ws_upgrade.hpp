#pragma once
// GET /ws before the hand-over: the opening-handshake checks with their refusal texts, the
// loopback flag and the connect parameters from the query string.
#include <string_view>

#include "server/http/message.hpp"

namespace nusk_ws_server::http {

// The answer to a request routed to /ws: a refusal (405, 400, 426), or a response whose `upgrade`
// is set, carrying the parameters and the loopback flag, for the session to answer 101 and hand
// the connection over.
Response ws_upgrade_handler(const Request& req);

}  // namespace nusk_ws_server::http
