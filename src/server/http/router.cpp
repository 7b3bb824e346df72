#include "server/http/router.hpp"

#include "server/http/cors.hpp"
#include "server/http/ws_upgrade.hpp"

namespace nusk_ws_server::http {
namespace {

// "id" of "/api/songs/:id/save".
std::string_view param_name(std::string_view pattern) {
  size_t colon = pattern.find(':');
  if (colon == std::string_view::npos) return {};
  size_t end = pattern.find('/', colon);
  return pattern.substr(colon + 1, end == std::string_view::npos ? end : end - colon - 1);
}

// A HEAD answer keeps the length of the GET body and drops the body.
void finish(Response& r, bool head) {
  if (head) {
    r.head_length = r.body.size();
    r.body.clear();
  }
  add_cors_headers(r);
}

}  // namespace

http::HttpReply Router::to_reply(Response r) {
  auto ct = r.header("content-type");
  return http::HttpReply{r.status, ct ? std::string(*ct) : std::string(), std::move(r.body)};
}

boost::asio::awaitable<std::variant<Response, Router::Match>> Router::resolve(const Request& req) const {
  // The preflight is answered for every path, before routing: as allowed, except to a page from
  // elsewhere on this computer while access control is off (whose request would be refused).
  if (req.method == "OPTIONS") {
    if (access_ && co_await preflight_refused(req, *access_)) co_return page_from_elsewhere_refusal();
    co_return cors_preflight();
  }

  auto parts = split_target(req.target);
  auto match = parts ? match_path(parts->path) : std::nullopt;
  if (!match) {
    Response r = empty_response(404);
    add_cors_headers(r);
    co_return r;
  }

  const Route* chosen = nullptr;
  bool head = false;
  for (const Route* r : match->routes) {
    if (r->method == req.method) chosen = r;
  }
  if (!chosen && req.method == "HEAD") {
    for (const Route* r : match->routes) {
      if (r->method == "GET") chosen = r;
    }
    head = chosen != nullptr;
  }
  if (!chosen) {
    std::string allow;
    for (const Route* r : match->routes) {
      if (!allow.empty()) allow += ',';
      allow += r->method;
      if (r->method == "GET") allow += ",HEAD";
    }
    Response r = empty_response(405);
    r.set_header("allow", allow);
    add_cors_headers(r);
    co_return r;
  }

  bool token_accepted = false;
  if (access_) {
    auto check = co_await check_access(req, chosen->id, *access_);
    if (check.refusal) {
      finish(*check.refusal, head);
      co_return std::move(*check.refusal);
    }
    token_accepted = check.token_accepted;
  }
  co_return Match{chosen, head, std::move(match->raw_param), token_accepted};
}

boost::asio::awaitable<bool> Router::access_control_enabled() const {
  if (!access_) co_return false;
  co_return co_await access_->access_control_enabled();
}

boost::asio::awaitable<Response> Router::handle(const Request& req) const {
  auto resolved = co_await resolve(req);
  if (auto* answer = std::get_if<Response>(&resolved)) co_return std::move(*answer);
  co_return co_await handle(req, std::get<Match>(resolved));
}

boost::asio::awaitable<Response> Router::handle(const Request& req, const Match& m) const {
  Response r = co_await dispatch(req, *m.route, m.head, m.raw_param);
  finish(r, m.head);
  co_return r;
}

boost::asio::awaitable<Response> Router::dispatch(const Request& req, const Route& route, bool head,
                                                  const std::string& raw_param) const {
  // The handshake is checked first; a body sent with it that was refused is answered instead of
  // the switch to the WebSocket.
  if (route.id == RouteId::WsUpgrade) {
    Response r = ws_upgrade_handler(req);
    if (r.upgrade) {
      if (auto refusal = body_refusal(req)) co_return std::move(*refusal);
    }
    co_return r;
  }

  RequestContext ctx{req, route, head, std::nullopt, std::nullopt, {}};
  const std::string_view name = param_name(route.pattern);
  if (route.param == ParamKind::Text) {
    auto p = decode_path_param(raw_param, name);
    if (auto* e = std::get_if<ParamError>(&p)) co_return text_response(400, std::string(kInvalidUrlPrefix) + e->message);
    ctx.param = std::move(std::get<std::string>(p));
  } else if (route.param == ParamKind::U32) {
    auto p = decode_path_param_u32(raw_param, name);
    if (auto* e = std::get_if<ParamError>(&p)) co_return text_response(400, std::string(kInvalidUrlPrefix) + e->message);
    ctx.param_u32 = std::get<uint32_t>(p);
    ctx.param = percent_decode(raw_param);
  }

  if (!route.query.empty()) {
    auto parts = split_target(req.target);
    std::optional<std::string_view> query;
    if (parts && parts->query) query = *parts->query;
    auto read = read_query(query, route.query);
    if (auto* e = std::get_if<QueryError>(&read)) co_return text_response(400, std::string(kQueryPrefix) + e->message);
    ctx.query = std::move(std::get<QueryValues>(read));
  }

  // An upload reads its own body (and words its own failure to); a route without a body never
  // runs on a body that was refused.
  if (route.body == BodyKind::Json) {
    if (auto refusal = check_json_request(req)) co_return std::move(*refusal);
  } else if (route.body == BodyKind::Multipart) {
    if (auto refusal = check_multipart_request(req)) co_return std::move(*refusal);
  } else if (auto refusal = body_refusal(req)) {
    co_return std::move(*refusal);
  }

  const Handler& h = handlers_[static_cast<size_t>(route.id)];
  if (!h) co_return text_response(501, "Not implemented: " + std::string(route.handler));
  co_return to_response(co_await h(ctx));
}

}  // namespace nusk_ws_server::http
