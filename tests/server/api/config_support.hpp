#pragma once
// A server state over a real control ring with the configuration, load, transport and device
// routes bound on a real router, a fake audio-management thread on the restart channel, and a
// broadcast watcher.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "show/state_test_support.hpp"
#include "core/json/json.hpp"
#include "server/http/router.hpp"
#include "show/state/server_state.hpp"

namespace nusk_test_api {

namespace ws = nusk_ws_server;
namespace http = nusk_ws_server::http;

inline http::Request api_request(std::string method, std::string target, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.peer.ip = "127.0.0.1";
  r.peer.port = 50000;
  if (!body.empty()) {
    r.headers = {{"content-type", "application/json"}};
    r.body = std::move(body);
  }
  return r;
}

// The type names of every text message the watcher holds, in order.
inline std::vector<std::string> drain_types(ws::BroadcastRx& rx, std::vector<std::string>* texts = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != ws::BroadcastRx::Status::Ok) return out;
    const auto* t = r.value->as_text();
    if (!t) continue;
    out.push_back(t->text->substr(9, t->text->find('"', 9) - 9));  // {"type":"<name>"
    if (texts) texts->push_back(*t->text);
  }
}

struct ApiRig {
  nusk_test::StateRig rig;
  http::Router router;
  std::vector<ws::RestartRequest> restarts;  // what the fake audio-management thread received
  bool restart_thread = false;
  // Run by the fake audio-management thread before it answers each restart: what happens while
  // an engine is being rebuilt.
  std::function<ws::kit::Task<void>()> during_restart;
  // What it answers each restart with (success by default).
  nusk_core::Status restart_answer;

  explicit ApiRig(nusk_core::types::ServerConfig cfg = nusk_test::test_config())
      : rig(nusk_test::make_state(std::move(cfg))) {}

  ws::ServerState& state() { return *rig.state; }

  // Answers one request on a fresh io_context. With `restart_thread`, a fake audio-management
  // thread takes the restart requests meanwhile and answers each at once.
  http::Response call(const http::Request& req) {
    boost::asio::io_context ioc;
    auto st = rig.state;
    if (restart_thread) {
      auto [tx, rx] = ws::kit::channel<ws::RestartRequest>(ws::kRequestChannelCapacity);
      nusk_test::run_task(st->set_restart_tx(std::move(tx)));
      boost::asio::co_spawn(
          ioc,
          [this, rx = std::move(rx)]() mutable -> ws::kit::Task<void> {
            while (auto r = co_await rx.recv()) {
              if (during_restart) co_await during_restart();
              if (r->reply) std::move(*r->reply).send(restart_answer);
              r->reply.reset();
              restarts.push_back(std::move(*r));
            }
          },
          boost::asio::detached);
    }
    auto fut = boost::asio::co_spawn(
        ioc,
        [this, st, &req]() -> ws::kit::Task<http::Response> {
          http::Response res = co_await router.handle(req);
          (co_await st->restart_tx.lock())->reset();  // ends the fake thread
          co_return res;
        },
        boost::asio::use_future);
    ioc.run();
    return fut.get();
  }
};

}  // namespace nusk_test_api
