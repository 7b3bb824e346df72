/*
 * Decides whether an API request may go on to its route: an empty result lets it through, a
 * response is the refusal to send. The checks run in a fixed order, and the first that settles the
 * matter ends them: access control switched off, a request from this machine, a missing or
 * rejected bearer token, and last the token's scope against the permission the route needs.
 */
#include "ws_server/http/access.hpp"
#include "ws_server/http/text.hpp"

#include <boost/url/host_type.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace nusk_ws_server::http {
namespace urls = boost::urls;

namespace {


bool is_loopback_v4(const urls::ipv4_address& a) { return a.to_bytes()[0] == 127; }

// The token of an "authorization: Bearer <token>" header, or nothing for any other credential.
std::optional<std::string_view> bearer_token(const Request& req) {
  auto h = req.header("authorization");
  if (!h) return std::nullopt;
  std::string_view v = *h;
  constexpr std::string_view kScheme = "bearer";
  if (v.size() < kScheme.size() || !ascii_iequals(v.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  v.remove_prefix(kScheme.size());
  // The scheme must end here: "Bearerabc" is another scheme, while "bearer  abc " gives "abc". A
  // bare "Bearer" gives an empty token, which goes on to validation.
  if (!v.empty() && v.front() != ' ' && v.front() != '\t') return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

Response unauthorized(std::string text) {
  Response r = text_response(401, std::move(text));
  r.set_header("www-authenticate", "Bearer");
  return r;
}

}  // namespace

// Takes address text and resolves no names, so "localhost" gives false here.
bool is_loopback_ip(std::string_view ip) {
  if (auto v4 = urls::parse_ipv4_address(ip)) return is_loopback_v4(*v4);
  if (auto v6 = urls::parse_ipv6_address(ip)) return v6->is_loopback();
  return false;
}

bool origin_is_local(std::optional<std::string_view> origin) {
  // Clients other than browsers usually send no Origin, so its absence does not make a request
  // foreign.
  if (!origin) return true;
  auto u = urls::parse_uri(*origin);
  // An opaque origin, sent as "null", has no scheme and fails to parse, so it is not local.
  if (!u) return false;
  if (ascii_iequals(u->scheme(), kAppScheme)) return true;
  switch (u->host_type()) {
    case urls::host_type::ipv4: return is_loopback_v4(u->host_ipv4_address());
    case urls::host_type::ipv6: return u->host_ipv6_address().is_loopback();
    case urls::host_type::name: return ascii_iequals(u->encoded_host(), "localhost");
    default: return false;
  }
}

bool is_local_request(const Request& req) {
  // Both tests are needed: a browser on this machine connects from loopback even for a page of a
  // foreign site, and then the Origin gives that site away.
  return is_loopback_ip(req.peer.ip) && origin_is_local(req.header("origin"));
}

Permission route_permission(RouteId id) {
  // Tested before the method, so this route needs Transport whatever its method is.
  if (id == RouteId::Transport) return Permission::Transport;
  return route(id).method == "GET" ? Permission::Read : Permission::Everything;
}

bool scope_allows(auth::ClientScope scope, Permission p) {
  switch (scope) {
    case auth::ClientScope::Engineer: return true;
    case auth::ClientScope::Stage: return p != Permission::Everything;
    case auth::ClientScope::Musician: return p == Permission::Read;
  }
  return false;
}

boost::asio::awaitable<std::optional<Response>> check_api_access(const Request& req, RouteId id,
                                                                 AccessSource& source) {
  if (!co_await source.access_control_enabled()) co_return std::nullopt;
  if (is_local_request(req)) co_return std::nullopt;
  auto token = bearer_token(req);
  if (!token) co_return unauthorized(std::string(kTokenRequiredText));
  auto checked = source.auth_config().validate_token(*token);
  if (auto* err = std::get_if<auth::AuthError>(&checked)) co_return unauthorized(err->to_string());
  const auto& claims = std::get<auth::TokenClaims>(checked);
  // The token is valid by now, so a scope that is too narrow gives 403, not the 401 of a missing
  // or rejected token.
  if (!scope_allows(claims.scope, route_permission(id))) {
    co_return text_response(403, std::string(kScopeRefusedText));
  }
  co_return std::nullopt;
}

}  // namespace nusk_ws_server::http
