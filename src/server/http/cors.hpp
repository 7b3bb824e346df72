#pragma once
// The cross-origin layer: open to every origin, method and request header, without credentials
// or max-age. It answers every OPTIONS request itself and adds its headers to every response. (The
// router refuses the preflight of a page from elsewhere on this computer while access control is
// off: see access.hpp.)
#include "server/http/message.hpp"

namespace nusk_ws_server::http {

// The answer to any OPTIONS request: 200, empty, with the preflight headers.
Response cors_preflight();

// Adds allow-origin, vary and expose-headers to a response (every response but the preflight).
void add_cors_headers(Response& r);

}  // namespace nusk_ws_server::http
