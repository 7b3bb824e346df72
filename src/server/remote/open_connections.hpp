#pragma once
// Registers of WebSocket connections that the server reaches outside the broadcast: those that
// came in through the admission gate without a check from elsewhere than this computer (access
// control was off), so that switching access control on can close them (they may come back
// through the gate); and those that may approve waiting connections (this computer's), the only
// ones that hear of access requests.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/protocol.hpp"

namespace nusk_ws_server {

// Call-backs of connections by id, registered and called from any thread; the lock is held only
// to copy or change the register, never while a call-back runs.
template <class... Args>
class ConnectionRegister {
 public:
  uint64_t add(std::function<void(Args...)> fn) {
    std::lock_guard l(m_);
    const uint64_t id = next_id_++;
    entries_.emplace(id, std::move(fn));
    return id;
  }
  void remove(uint64_t id) {
    std::function<void(Args...)> dropped;  // released outside the lock
    std::lock_guard l(m_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    dropped = std::move(it->second);
    entries_.erase(it);
  }
  // Copies of the call-backs registered now, in the order they were registered.
  std::vector<std::function<void(Args...)>> snapshot() {
    std::vector<std::function<void(Args...)>> out;
    std::lock_guard l(m_);
    for (auto& [id, fn] : entries_) out.push_back(fn);
    return out;
  }

 private:
  std::mutex m_;
  std::map<uint64_t, std::function<void(Args...)>> entries_;
  uint64_t next_id_ = 1;
};

class OpenConnections {
 public:
  // Registers such a connection by what closes it (called from any thread); `remove` with the id
  // when it ends.
  uint64_t add(std::function<void()> close) { return register_.add(std::move(close)); }
  void remove(uint64_t id) { register_.remove(id); }

  // Access control is now on: closes every registered connection and logs how many. Returns
  // that number.
  size_t close_unchecked();

 private:
  ConnectionRegister<> register_;
};

// The connections that may approve: each registers what hands it a message text (called from any
// thread); `remove` with the id when it ends.
class Approvers {
 public:
  uint64_t add(std::function<void(std::shared_ptr<const std::string>)> send) { return register_.add(std::move(send)); }
  void remove(uint64_t id) { register_.remove(id); }

  // Serialises the message once and hands it to every registered connection; how many.
  size_t send(const protocol::ServerMessage& msg);

 private:
  ConnectionRegister<std::shared_ptr<const std::string>> register_;
};

}  // namespace nusk_ws_server
