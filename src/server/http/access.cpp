#include "server/http/access.hpp"
#include "server/http/text.hpp"
#include "server/http/ws_upgrade.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace nusk_ws_server::http {
namespace urls = boost::urls;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// host [":" port] and nothing else: the host of an Origin or of a Host header. An IPv6 literal
// keeps its brackets; the port is one to five digits naming a port (a Host may also leave it
// empty). Nothing when the text is not of this form.
std::optional<std::string_view> authority_host(std::string_view text, bool empty_port_allowed) {
  size_t host_end;
  if (!text.empty() && text.front() == '[') {
    host_end = text.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = 0;
    while (host_end < text.size() &&
           (is_alpha(text[host_end]) || is_digit(text[host_end]) || text[host_end] == '-' || text[host_end] == '.'))
      ++host_end;
  }
  const std::string_view host = text.substr(0, host_end);
  if (host.empty()) return std::nullopt;
  std::string_view port = text.substr(host_end);
  if (port.empty()) return host;
  if (port.front() != ':') return std::nullopt;
  port.remove_prefix(1);
  if (port.empty()) return empty_port_allowed ? std::optional(host) : std::nullopt;
  if (port.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return host;
}

// An Origin header as a browser writes it: scheme "://" host [":" port], nothing before, between
// or after (no user information, path, query or fragment).
struct Origin {
  std::string_view scheme;
  std::string_view host;  // an IPv6 literal keeps its brackets
};

std::optional<Origin> parse_origin(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = text.substr(0, sep);
  if (!is_alpha(o.scheme.front())) return std::nullopt;
  for (char c : o.scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  auto host = authority_host(text.substr(sep + 3), false);
  if (!host) return std::nullopt;
  o.host = *host;
  return o;
}

// The token of an "authorization: Bearer <token>" header, or nothing for any other credential.
std::optional<std::string_view> bearer_token(const Request& req) {
  auto h = req.header("authorization");
  if (!h) return std::nullopt;
  std::string_view v = *h;
  constexpr std::string_view kScheme = "bearer";
  if (v.size() < kScheme.size() || !ascii_iequals(v.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  v.remove_prefix(kScheme.size());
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

bool origin_is_local(std::optional<std::string_view> origin, std::string_view local_ip) {
  if (!origin) return true;
  auto o = parse_origin(*origin);
  if (!o) return false;
  return ascii_iequals(o->scheme, kAppScheme) || host_names_this_computer(o->host, local_ip);
}

namespace {

// What the Host header of a request names.
enum class HostNamed {
  Nothing,        // no Host at all (HTTP/1.0 may send none)
  ThisComputer,   // a name or address of this computer (host_names_this_computer)
  OtherAddress,   // another IP address: no name a page could have made to point here
  OtherName,      // another DNS name, a Host that is no host, or more than one Host
};

HostNamed host_named(const Request& req) {
  std::optional<std::string_view> value;
  for (const auto& [name, v] : req.headers) {
    if (name != "host") continue;
    if (value) return HostNamed::OtherName;  // more than one Host names no one computer
    value = v;
  }
  if (!value) return HostNamed::Nothing;
  auto host = authority_host(*value, true);
  if (!host) return HostNamed::OtherName;
  if (host_names_this_computer(*host, req.peer.local_ip)) return HostNamed::ThisComputer;
  const bool ip = host->front() == '[' ? urls::parse_ipv6_address(host->substr(1, host->size() - 2)).has_value()
                                       : urls::parse_ipv4_address(*host).has_value();
  return ip ? HostNamed::OtherAddress : HostNamed::OtherName;
}

}  // namespace

bool is_local_request(const Request& req) {
  if (!is_this_computer(req.peer) || !origin_is_local(req.header("origin"), req.peer.local_ip)) return false;
  const HostNamed host = host_named(req);
  return host == HostNamed::Nothing || host == HostNamed::ThisComputer;
}

bool is_page_from_elsewhere(const Request& req) {
  if (!is_this_computer(req.peer)) return false;
  return !origin_is_local(req.header("origin"), req.peer.local_ip) || host_named(req) == HostNamed::OtherName;
}

Permission route_permission(RouteId id) {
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

Response page_from_elsewhere_refusal() { return text_response(403, std::string(kPageFromElsewhereText)); }

boost::asio::awaitable<bool> preflight_refused(const Request& req, AccessSource& source) {
  if (!is_page_from_elsewhere(req)) co_return false;
  co_return !co_await source.access_control_enabled();
}

boost::asio::awaitable<AccessCheck> check_access(const Request& req, RouteId id, AccessSource& source) {
  AccessCheck out;
  if (!co_await source.access_control_enabled()) {
    if (is_page_from_elsewhere(req)) out.refusal = page_from_elsewhere_refusal();
    co_return out;
  }
  if (is_local_request(req)) co_return out;
  if (id == RouteId::WsUpgrade) {
    const auto read = read_ws_params(req);
    const auto* params = std::get_if<WsConnectParams>(&read);
    out.token_accepted = params && params->token &&
                         std::holds_alternative<auth::TokenClaims>(source.auth_config().validate_token(*params->token));
    co_return out;
  }
  auto token = bearer_token(req);
  if (!token) {
    out.refusal = unauthorized(std::string(kTokenRequiredText));
    co_return out;
  }
  auto checked = source.auth_config().validate_token(*token);
  if (auto* err = std::get_if<auth::AuthError>(&checked)) {
    out.refusal = unauthorized(err->to_string());
    co_return out;
  }
  const auto& claims = std::get<auth::TokenClaims>(checked);
  if (!scope_allows(claims.scope, route_permission(id)))
    out.refusal = text_response(403, std::string(kScopeRefusedText));
  else
    out.token_accepted = true;
  co_return out;
}

}  // namespace nusk_ws_server::http
