#pragma once
// Who may use the routes under /api and /ws: with access control on, a request from this computer
// (this_computer.hpp: loopback or its own address) that names this computer as its host and
// carries no foreign Origin, or one that carries a valid
// access token as a Bearer credential, and a token's scope limits what it may do. With access
// control off every device may do everything, but a page from elsewhere that a browser on this
// computer runs is refused all the same.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/message.hpp"
#include "server/http/routes.hpp"
#include "server/http/this_computer.hpp"
#include "protocol/auth.hpp"

namespace nusk_ws_server::http {

// The scheme of the desktop window's own pages; an Origin with this scheme is this computer.
inline constexpr std::string_view kAppScheme = "nusk";

// What the access check reads from the server state.
class AccessSource {
 public:
  virtual ~AccessSource() = default;
  // The running settings' access_control flag.
  virtual boost::asio::awaitable<bool> access_control_enabled() = 0;
  // The signing secret that issued the tokens.
  virtual const auth::AuthConfig& auth_config() const = 0;
};

// No Origin, or an Origin of exactly the form scheme "://" host [":" port] whose scheme is the
// app's own or whose whole host names this computer for a connection that came to `local_ip`
// (host_names_this_computer: "localhost", a loopback address, that local address, the host name,
// an /etc/hosts name of this computer; never a ".local" name). Anything else counts as remote: a
// page from elsewhere, a host that merely starts like one of this computer's ("127.0.0.1.example"),
// and an Origin with user information, a path, a query or a fragment.
bool origin_is_local(std::optional<std::string_view> origin, std::string_view local_ip = {});

// The exemption of this computer, the engineer: a request from this computer (is_this_computer)
// that names this computer (no Host header, or exactly one whose host, its port removed, names
// this computer as host_names_this_computer says, in any case) and carries no foreign Origin. A
// page that reached this computer under another name (a DNS name made to point here) names that
// other host and counts as another device.
bool is_local_request(const Request& req);

// A request from this computer that a page from elsewhere sent, as a browser on this computer
// sends it: a foreign Origin, or a Host that names another site (a DNS name that is not one of
// this computer's names; a Host that is no host, or more than one). No Host, or one that is an IP
// address, is no such page: a name made to point here is always a name. Refused with access
// control off; with it on, the request counts as another device's and needs a token.
bool is_page_from_elsewhere(const Request& req);

// What a route does, for the scope check.
enum class Permission { Read, Transport, Everything };
Permission route_permission(RouteId id);
// "engineer" may do everything, "stage" may read and run the transport, "musician" may read.
bool scope_allows(auth::ClientScope scope, Permission p);

inline constexpr std::string_view kTokenRequiredText = "An access token is required";
inline constexpr std::string_view kPageFromElsewhereText =
    "Refused: the request comes from this computer but names another site (its Origin or Host header)";
inline constexpr std::string_view kScopeRefusedText = "The access token's scope does not allow this request";

// The access check of one request routed to /api or /ws, from its head: the 401 or 403 answer
// when it may not go on, and whether it goes on with a token that was accepted (another device of
// the band's, as opposed to a request let through because access control is off or it comes from
// this computer).
//
// With access control off, a page from elsewhere on this computer is refused with 403, on every
// route. With it on, /api asks another device for a Bearer token its scope allows the route; GET
// /ws keeps its own admission gate, and only its `token` query parameter is looked at (accepted
// when the gate would accept it; a query that cannot be read carries none): the gate still checks
// the token's bus once the connection is upgraded.
struct AccessCheck {
  std::optional<Response> refusal;
  bool token_accepted = false;
};
boost::asio::awaitable<AccessCheck> check_access(const Request& req, RouteId id, AccessSource& source);

// Whether the cross-origin preflight (an OPTIONS request) is refused: it is, with access control
// off, for a page from elsewhere on this computer, so that a browser never sends what follows it.
boost::asio::awaitable<bool> preflight_refused(const Request& req, AccessSource& source);

// The answer that refuses a page from elsewhere on this computer (403).
Response page_from_elsewhere_refusal();

}  // namespace nusk_ws_server::http
