#pragma once
// The WebSocket connections that passed the admission gate, with how they were admitted, so that
// switching access control on can close those that came in without a check from elsewhere than
// this computer; they may come back through the gate.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace nusk_ws_server {

class OpenConnections {
 public:
  struct Entry {
    bool is_localhost = false;    // this computer: a loopback peer without a foreign Origin
    bool checked = false;         // admitted by a token or the engineer's approval
    std::function<void()> close;  // closes the connection; called from any thread
  };

  // Registers an admitted connection; `remove` with the id when it ends.
  uint64_t add(Entry entry);
  void remove(uint64_t id);

  // Access control is now on: closes every connection that is neither this computer's nor
  // admitted by a check, and logs how many. Returns that number.
  size_t close_unchecked();

 private:
  std::mutex m_;  // held only to copy or change the map, never while a connection is closed
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
};

}  // namespace nusk_ws_server
