#pragma once
// The WebSocket connections that came in through the admission gate without a check from
// elsewhere than this computer (access control was off), so that switching access control on can
// close them; they may come back through the gate.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace nusk_ws_server {

class OpenConnections {
 public:
  // Registers such a connection by what closes it (called from any thread); `remove` with the id
  // when it ends.
  uint64_t add(std::function<void()> close);
  void remove(uint64_t id);

  // Access control is now on: closes every registered connection and logs how many. Returns
  // that number.
  size_t close_unchecked();

 private:
  std::mutex m_;  // held only to copy or change the map, never while a connection is closed
  std::map<uint64_t, std::function<void()>> entries_;
  uint64_t next_id_ = 1;
};

}  // namespace nusk_ws_server
