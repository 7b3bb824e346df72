#pragma once
// What other devices may hold of the computer at once, so that one of them cannot starve the
// engineer or the show: connections and the files their requests open, counted per remote address
// and for all remote addresses together below the descriptor limit, and the bytes their requests'
// headers and bodies, and what is made for them alone (REST replies, the WebSocket's replies and
// states), hold in memory, against one budget for the whole process. Clients on this computer are
// never counted and never refused.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/http/message.hpp"
#include "kit/wake.hpp"

namespace nusk_ws_server::http {

// Bytes that all remote clients' requests, messages and replies together may hold in memory.
inline constexpr uint64_t kRequestMemoryBudget = 64ull * 1024 * 1024;
// A refusal of each kind is logged at most once in this time (with the number refused meanwhile).
inline constexpr std::chrono::seconds kRefusalReportInterval{60};

class RemoteLimits;

// One holder's bytes in the memory budget, resized as what it holds grows and shrinks, given back
// when it is dropped. A share of a client on this computer counts nothing and never refuses.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(std::shared_ptr<RemoteLimits> limits, std::string ip) : limits_(std::move(limits)), ip_(std::move(ip)) {}
  BudgetShare(BudgetShare&& o) noexcept;
  BudgetShare& operator=(BudgetShare&& o) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { (void)resize(0); }

  // Holds `bytes` from now on; false (and the share as it was) when growing to it would pass the
  // budget. Shrinking always succeeds.
  bool resize(uint64_t bytes);
  // Holds `bytes` from now on even past the budget: for what must be held whatever it costs (the
  // reply to a request that acted); others are refused meanwhile.
  void force(uint64_t bytes);
  uint64_t size() const { return size_; }

 private:
  std::shared_ptr<RemoteLimits> limits_;
  std::string ip_;
  uint64_t size_ = 0;
};

// The limits shared by every connection of one server.
class RemoteLimits : public std::enable_shared_from_this<RemoteLimits> {
 public:
  RemoteLimits(size_t per_address, uint64_t memory_budget, kit::Clock& clock)
      : per_address_(per_address), memory_budget_(memory_budget), clock_(clock) {}

  // Remote connections and files held at once by all remote addresses together.
  void set_remote_limit(size_t n);
  size_t per_address() const { return per_address_; }

  // A place for a connection from `ip`, held as long as the hold lives; nothing when that address
  // or the remote connections together are at their cap (the refusal is counted and reported).
  std::optional<ConnectionHold> admit(const std::string& ip);
  // `n` descriptors more for a request of `ip` (the files it opens besides its connection), counted
  // like connections; nothing when they do not fit.
  std::optional<ConnectionHold> take_descriptors(const std::string& ip, size_t n);
  // A share of the memory budget for what a client of `ip` holds.
  BudgetShare memory_share(const std::string& ip);

  uint64_t memory_held() const;

 private:
  friend class BudgetShare;
  struct Place;
  // Refusals of one kind since the last report, and when the next report may come.
  struct Refusals {
    uint64_t count = 0;
    kit::Clock::time_point next_report{};
    // Counts one; when a report is due, the number to report (and the count starts again).
    std::optional<uint64_t> count_one(kit::Clock::time_point now);
  };

  std::optional<ConnectionHold> take(const std::string& ip, size_t n, bool connection);
  void release(const std::string& ip, size_t n);
  // `force`: grows past the budget when it must.
  bool resize_memory(const std::string& ip, uint64_t from, uint64_t to, bool force = false);

  mutable std::mutex m_;
  const size_t per_address_;
  const uint64_t memory_budget_;
  kit::Clock& clock_;
  size_t remote_limit_ = 0;
  size_t remote_ = 0;
  std::unordered_map<std::string, size_t> per_ip_;
  uint64_t memory_ = 0;
  Refusals refused_connections_, refused_files_, refused_memory_;
};

// What one remote client's requests may take beyond their connection (RequestLimits for the
// handlers), and the share of the memory budget its session holds for headers and bodies.
class PeerLimits : public RequestLimits {
 public:
  PeerLimits(std::shared_ptr<RemoteLimits> limits, std::string ip) : limits_(std::move(limits)), ip_(std::move(ip)) {}

  std::optional<Hold> take_descriptors(size_t n) override { return limits_->take_descriptors(ip_, n); }
  std::optional<Hold> take_memory(uint64_t bytes) override;
  BudgetShare share() const { return limits_->memory_share(ip_); }

 private:
  std::shared_ptr<RemoteLimits> limits_;
  std::string ip_;
};

}  // namespace nusk_ws_server::http
