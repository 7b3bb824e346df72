/*
 * Decides whether a request may become a WebSocket connection, without switching protocols itself.
 * The handshake checks run in a fixed order and the first failure sets the answer; only then are
 * the local flag and the query parameters read. Success is a 101 response whose `upgrade` carries
 * both to the session.
 */
#include "server/http/ws_upgrade.hpp"
#include "server/http/text.hpp"

#include <string>

#include "server/http/access.hpp"
#include "server/http/extract.hpp"
#include "server/http/url.hpp"

namespace nusk_ws_server::http {

Response ws_upgrade_handler(const Request& req) {
  if (req.method != "GET") return text_response(405, "Request method must be `GET`");
  auto connection = req.header("connection");
  // Searched as a substring because the header may be a list, such as "keep-alive, Upgrade". The
  // Upgrade header below must match as a whole, case aside.
  if (!connection || ascii_lower(*connection).find("upgrade") == std::string::npos) {
    return text_response(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = req.header("upgrade");
  if (!upgrade || ascii_lower(*upgrade) != "websocket") {
    return text_response(400, "`Upgrade` header did not include 'websocket'");
  }
  auto version = req.header("sec-websocket-version");
  if (!version || *version != "13") {
    return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  // Only the header's presence is checked here, not its value.
  if (!req.header("sec-websocket-key")) return text_response(400, "`Sec-WebSocket-Key` header missing");
  // Only an HTTP/1.1 connection can switch protocols.
  if (req.version < 11) {
    return text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }

  WsAccept accept;
  accept.is_localhost = is_local_request(req);

  auto params = read_ws_params(req);
  if (auto* err = std::get_if<QueryError>(&params)) {
    return text_response(400, std::string(kQueryPrefix) + err->message);
  }
  accept.params = std::move(std::get<WsConnectParams>(params));

  Response r = empty_response(101);
  r.upgrade = std::move(accept);
  return r;
}

std::variant<WsConnectParams, QueryError> read_ws_params(const Request& req) {
  auto parts = split_target(req.target);
  std::optional<std::string_view> query;
  // A target that does not split, or has no query, leaves all three parameters unset instead of
  // being refused.
  if (parts && parts->query) query = *parts->query;
  auto read = read_query(query, route(RouteId::WsUpgrade).query);
  if (auto* err = std::get_if<QueryError>(&read)) return std::move(*err);
  const auto& values = std::get<QueryValues>(read);
  // "?token=" yields an empty text, not an unset one, and run_auth_gate then takes the token path.
  return WsConnectParams{values.text("token"), values.text("bus"), values.text("scope")};
}

}  // namespace nusk_ws_server::http
