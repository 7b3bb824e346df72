#pragma once
// The router: the route table with one bindable handler slot per route, the cross-origin layer,
// method handling (HEAD for every GET, 404, 405 with `allow`), the access check on /api and /ws
// and the taking apart of each request (path parameter, query, body) before its handler runs.
//
// Building it:
//   Router router(access);                                   // access: the server state's view
//   router.bind(RouteId::GetState, [&](RequestContext& ctx) -> asio::awaitable<HttpReply> {...});
//   router.bind_json<ServerConfig>(RouteId::PostConfig,
//       [&](RequestContext& ctx, ServerConfig cfg) -> asio::awaitable<HttpReply> {...});
// A route without a handler answers 501 once its inputs have been taken. The router is not
// changed once it serves.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "server/http/reply.hpp"
#include "server/http/access.hpp"
#include "server/http/extract.hpp"
#include "server/http/message.hpp"
#include "server/http/routes.hpp"
#include "server/http/url.hpp"

namespace nusk_ws_server::http {

// A request with its inputs taken, as a handler receives it.
struct RequestContext {
  const Request& request;
  const Route& route;
  bool head = false;                     // a HEAD request on a GET route; the body is dropped
  std::optional<std::string> param;      // the path parameter, percent-decoded (`:id`, `:name`)
  std::optional<uint32_t> param_u32;     // the path parameter of GET /api/devices/:id/channels
  QueryValues query;                     // the route's declared query keys
};

using Handler = std::function<boost::asio::awaitable<http::HttpReply>(RequestContext&)>;

class Router {
 public:
  // `access` gives the access check its flag and secret; without one, /api and /ws are open to
  // every request.
  explicit Router(std::shared_ptr<AccessSource> access = nullptr) : access_(std::move(access)) {}

  void bind(RouteId id, Handler handler) { handlers_[static_cast<size_t>(id)] = std::move(handler); }

  // Binds a handler that takes the route's JSON body read as T; a body that cannot be read as T
  // is refused (400 or 422) before the handler runs.
  template <class T, class F>
  void bind_json(RouteId id, F handler) {
    bind(id, [h = std::move(handler)](RequestContext& ctx) -> boost::asio::awaitable<http::HttpReply> {
      auto read = read_json_body<T>(ctx.request.body);
      if (auto* refusal = std::get_if<Response>(&read)) co_return to_reply(std::move(*refusal));
      co_return co_await h(ctx, std::move(std::get<T>(read)));
    });
  }

  bool bound(RouteId id) const { return static_cast<bool>(handlers_[static_cast<size_t>(id)]); }

  // Answers one request. GET /ws comes back with `upgrade` set when the handshake passed.
  boost::asio::awaitable<Response> handle(const Request& req) const;

  // The route a request reaches, once it may go on.
  struct Match {
    const Route* route = nullptr;
    bool head = false;  // a HEAD request on a GET route
    std::string raw_param;
    // With access control on, the request from another device carried a token that was accepted
    // (a Bearer token on /api, the `token` parameter on /ws).
    bool token_accepted = false;
  };
  // What the header alone decides, before any body is read: the answer to the cross-origin
  // preflight, to no route for the path, to a method the path does not serve, or a refusal of
  // the access check (401, 403); else the route the request goes on to.
  boost::asio::awaitable<std::variant<Response, Match>> resolve(const Request& req) const;
  // The running settings' access_control flag (off for a router without an access source).
  boost::asio::awaitable<bool> access_control_enabled() const;
  // Answers a request `resolve` let through, without deciding again: for a request whose body
  // came with its header, as nothing the decision rests on can change before it is answered.
  boost::asio::awaitable<Response> handle(const Request& req, const Match& match) const;

 private:
  static http::HttpReply to_reply(Response r);
  boost::asio::awaitable<Response> dispatch(const Request& req, const Route& route, bool head,
                                            const std::string& raw_param) const;

  std::shared_ptr<AccessSource> access_;
  std::array<Handler, kRouteCount> handlers_;
};

}  // namespace nusk_ws_server::http
