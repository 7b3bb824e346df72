#pragma once
// Shared pieces of the HTTP layer tests: running a coroutine to its end, an injectable access
// source, and requests built in memory.
#include <unistd.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/access.hpp"
#include "server/http/message.hpp"
#include "protocol/auth.hpp"

namespace nusk_test_http {

template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out = std::move(v);
  });
  ioc.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline nusk_ws_server::auth::AuthConfig::Secret test_secret(uint8_t seed = 7) {
  nusk_ws_server::auth::AuthConfig::Secret s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed + i);
  return s;
}

// The access control flag and the signing secret, as the server state would give them; the flag
// may be switched while a server runs.
class FakeAccess : public nusk_ws_server::http::AccessSource {
 public:
  explicit FakeAccess(bool on) : on_(on), auth_(test_secret()) {}
  boost::asio::awaitable<bool> access_control_enabled() override { co_return on_.load(); }
  const nusk_ws_server::auth::AuthConfig& auth_config() const override { return auth_; }
  void set_enabled(bool on) { on_ = on; }

 private:
  std::atomic<bool> on_;
  nusk_ws_server::auth::AuthConfig auth_;
};

inline nusk_ws_server::http::Request make_request(std::string method, std::string target,
                                                  std::string peer = "127.0.0.1") {
  nusk_ws_server::http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.peer.ip = std::move(peer);
  r.peer.port = 50000;
  return r;
}

inline nusk_ws_server::http::Request ws_request(std::string target = "/ws", std::string peer = "127.0.0.1") {
  auto r = make_request("GET", std::move(target), std::move(peer));
  r.headers = {{"host", "localhost:3001"},
               {"connection", "Upgrade"},
               {"upgrade", "WebSocket"},
               {"sec-websocket-version", "13"},
               {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  return r;
}

// This computer's host name as the operating system gives it.
inline std::string this_computer_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// A chunked body's trailer of `bytes` bytes in all (at least 12), its field lines and the empty
// line that ends it: as many fields of six bytes ("a0:b\r\n") as fit, the last one longer.
inline std::string trailer_of_tiny_fields(size_t bytes) {
  std::string t;
  size_t left = bytes - 2;
  for (size_t i = 0; left > 12; ++i, left -= 6) t += "a" + std::to_string(i % 10) + ":b\r\n";
  return t + "x:" + std::string(left - 4, 'p') + "\r\n\r\n";
}

}  // namespace nusk_test_http
