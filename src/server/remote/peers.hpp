#pragma once
// What the server keeps per remote address across connections, so that one device knocking again
// and again can neither keep the engineer's approval queue full nor fill the log: the cool-down
// of an address whose access request was not approved, and the count of its connections for the
// log.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "kit/wake.hpp"

namespace nusk_ws_server {

// After an access request from an address ends without approval, the address waits this long
// before another of its requests is put to the engineer; twice its last wait when that one ended
// less than kKnockCooldownMost ago, at most kKnockCooldownMost.
inline constexpr std::chrono::seconds kKnockCooldownFirst{10};
inline constexpr std::chrono::seconds kKnockCooldownMost{300};

class KnockCooldowns {
 public:
  using time_point = kit::Clock::time_point;
  using duration = kit::Clock::duration;

  // How long `ip` must still wait; zero when it may ask now.
  duration remaining(const std::string& ip, time_point now);
  // A request of `ip` was rejected, timed out or abandoned: its wait starts (a wait already
  // running stands as it is, so that several requests ended together count once).
  void start(const std::string& ip, time_point now);

 private:
  struct Entry {
    time_point until;
    duration last;
  };
  std::mutex m_;
  std::unordered_map<std::string, Entry> entries_;
  size_t prune_at_ = 64;  // entries long over are dropped when the register reaches this size
};

// The first kPeerLogBurst connections from a remote address in each kPeerLogWindow have their
// lines (connection, admission, rejection, warnings) written; the lines of the others are not, and
// once the window is over one line says how many there were:
// "[WS] 1,234 more connections from 10.0.0.7 in the last 60 s".
inline constexpr size_t kPeerLogBurst = 5;
inline constexpr std::chrono::seconds kPeerLogWindow{60};

class PeerLog : public std::enable_shared_from_this<PeerLog> {
 public:
  // Windows end on `clock`'s timers.
  explicit PeerLog(kit::Clock& clock) : clock_(clock) {}

  // Whether the lines of a new connection from `ip` are written.
  bool admit(const std::string& ip);

 private:
  struct Window {
    size_t written = 0;
    uint64_t held_back = 0;
    uint64_t generation = 0;
  };
  void close_window(const std::string& ip, uint64_t generation);

  kit::Clock& clock_;
  std::mutex m_;
  std::unordered_map<std::string, Window> windows_;
  uint64_t next_generation_ = 1;
};

// 1234567 → "1,234,567".
std::string group_thousands(uint64_t n);

}  // namespace nusk_ws_server
