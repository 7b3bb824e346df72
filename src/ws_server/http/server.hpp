#pragma once
// The HTTP server: a TCP listener whose every accepted connection is an HTTP/1.1 keep-alive
// session on a strand of its own, answered by the router; GET /ws connections are handed to the
// WebSocket side after the 101.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/result.hpp"
#include "ws_server/http/router.hpp"
#include "ws_server/http/ws_stream.hpp"

namespace nusk_ws_server::http {

// The program listens here; tests pass a loopback address and port 0.
inline constexpr const char* kListenAddress = "0.0.0.0";
inline constexpr uint16_t kListenPort = 3001;

class Server {
 public:
  Server(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router, HandleSocket handle_socket);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener (address reuse on, the largest backlog): fails with the system's error text.
  nusk_core::Status listen(const std::string& address, uint16_t port);
  // The bound port (the one chosen when 0 was asked for).
  uint16_t port() const;
  // Accepts connections until stop(); a failed accept is logged and accepting goes on.
  void start();
  // Closes the listener; connections already served go on.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The program's server task: listens on `address`:`port`, logs the outcome, then fires `ready`
// exactly once, whether or not the listener opened. The server serves until the process ends.
void start_server_task(Server& server, const std::string& address, uint16_t port,
                       const std::function<void()>& ready);

}  // namespace nusk_ws_server::http
