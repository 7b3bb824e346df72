// Feeds arbitrary bytes as one whole HTTP request to the router, in memory: parsed as a session
// parses it, then answered with every route bound to a handler that reads its JSON body. Every
// request must get an answer with the cross-origin headers (or an upgrade), never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/router.hpp"
#include "server/http/session.hpp"
#include "protocol/auth.hpp"

namespace {

using namespace nusk_ws_server::http;

class OpenAccess : public AccessSource {
 public:
  OpenAccess() : auth_(nusk_ws_server::auth::AuthConfig::Secret{}) {}
  boost::asio::awaitable<bool> access_control_enabled() override { co_return true; }
  const nusk_ws_server::auth::AuthConfig& auth_config() const override { return auth_; }

 private:
  nusk_ws_server::auth::AuthConfig auth_;
};

std::shared_ptr<Router> make_router() {
  auto router = std::make_shared<Router>(std::make_shared<OpenAccess>());
  for (const Route& r : routes()) {
    if (r.body == BodyKind::Json) {
      router->bind_json<nusk_ws_server::auth::TokenClaims>(
          r.id, [](RequestContext&, nusk_ws_server::auth::TokenClaims c) -> boost::asio::awaitable<nusk_ws_server::http::HttpReply> {
            co_return nusk_ws_server::http::HttpReply{200, nusk_ws_server::http::kTextContentType, c.id};
          });
    }
  }
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto router = make_router();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the peer: this computer or another device.
  const PeerAddress peer{size > 0 && (data[0] & 1) ? "127.0.0.1" : "192.168.1.20", 50000};
  auto req = parse_request(bytes, peer);
  if (!req) return 0;
  boost::asio::io_context ioc;
  bool answered = false;
  boost::asio::co_spawn(ioc, router->handle(*req), [&](std::exception_ptr e, Response r) {
    if (e) std::abort();
    if (r.upgrade) {
      if (r.status != 101) std::abort();
    } else if (req->method != "OPTIONS" && !r.header("access-control-expose-headers")) {
      std::abort();
    }
    answered = true;
  });
  ioc.run();
  if (!answered) std::abort();
  return 0;
}
