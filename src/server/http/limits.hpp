#pragma once
// What other devices may hold of the computer at once, so that one of them cannot starve the
// engineer or the show: connections and the files their requests open, counted per remote address
// and for all remote addresses together below the descriptor limit, and the bytes their requests'
// headers and bodies, and what is made for them alone (REST replies, the WebSocket's replies and
// states), hold in memory, against one budget for the whole process. Clients on this computer are
// never counted and never refused: the listener asks for these limits only for other devices
// (is_this_computer), and a session of this computer holds a share that counts nothing.
//
// With access control on, the budget is told apart by rights: what a connection without an
// accepted token holds (a head being read, a request without a token, a WebSocket that knocks or
// whose token was refused) draws on a share of its own, a quarter of the budget, and a connection
// whose token was accepted draws on the rest from then on. So devices without rights, however
// many, never leave a band device already connected without room for its replies. With access
// control off there are no rights to tell apart, and every connection draws on the whole budget.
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
// With access control on, what has no accepted token may hold this part of the budget (a quarter).
inline constexpr uint64_t kTokenlessShareDivisor = 4;
// A refusal of each kind is logged at most once in this time (with the number refused meanwhile).
inline constexpr std::chrono::seconds kRefusalReportInterval{60};

// The part of the memory budget a remote connection draws on: that of connections without an
// accepted token, or that of connections whose token was accepted.
enum class Standing : uint8_t { Tokenless, Accepted };

class RemoteLimits;
class PeerLimits;

// One holder's bytes in the memory budget, resized as what it holds grows and shrinks, given back
// when it is dropped. Its bytes belong to its connection (PeerLimits) and draw on the part of the
// budget the connection stands in; they move with the connection when its token is accepted. A
// share without a connection (a client on this computer's) counts nothing and never refuses.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(std::shared_ptr<PeerLimits> owner) : owner_(std::move(owner)) {}
  BudgetShare(BudgetShare&& o) noexcept;
  BudgetShare& operator=(BudgetShare&& o) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { (void)resize(0); }

  // Holds `bytes` from now on; false (and the share as it was) when growing to it would pass the
  // connection's part of the budget. Shrinking always succeeds.
  bool resize(uint64_t bytes);
  // Holds `bytes` from now on even past the budget: for what must be held whatever it costs (the
  // reply to a request that acted); others are refused meanwhile.
  void force(uint64_t bytes);
  uint64_t size() const { return size_; }

 private:
  std::shared_ptr<PeerLimits> owner_;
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

  // Whether access control is on: then connections without an accepted token draw on their own
  // share of the memory budget, and those whose token was accepted on the rest. Off (as at the
  // start), every connection draws on the whole budget. Told by the sessions as they read the
  // setting, before each request's head; bytes held when it changes stay where they are counted.
  void tell_rights_apart(bool apart);

  // A place for a connection from `ip`, held as long as the hold lives; nothing when that address
  // or the remote connections together are at their cap (the refusal is counted and reported).
  std::optional<ConnectionHold> admit(const std::string& ip);
  // `n` descriptors more for a request of `ip` (the files it opens besides its connection), counted
  // like connections; nothing when they do not fit.
  std::optional<ConnectionHold> take_descriptors(const std::string& ip, size_t n);

  // The bytes held in all, and in one part of the budget.
  uint64_t memory_held() const;
  uint64_t memory_held(Standing part) const;

 private:
  friend class BudgetShare;
  friend class PeerLimits;
  struct Place;
  // Refusals of one kind since the last report, and when the next report may come.
  struct Refusals {
    uint64_t count = 0;
    kit::Clock::time_point next_report{};
    // Counts one; when a report is due, the number to report (and the count starts again).
    std::optional<uint64_t> count_one(kit::Clock::time_point now);
  };

  std::optional<ConnectionHold> take(const std::string& ip, size_t n, bool connection);
  // The bytes one part may hold while rights are told apart.
  uint64_t part_size(Standing part) const;
  void release(const std::string& ip, size_t n);
  // The connection's bytes go from `from` to `to`, in the part it stands in. `force`: grows past
  // the budget when it must.
  bool resize_memory(PeerLimits& owner, uint64_t from, uint64_t to, bool force = false);
  // The connection's bytes, and all it holds from now on, go to the accepted part.
  void accept(PeerLimits& owner);

  mutable std::mutex m_;
  const size_t per_address_;
  const uint64_t memory_budget_;
  kit::Clock& clock_;
  size_t remote_limit_ = 0;
  size_t remote_ = 0;
  std::unordered_map<std::string, size_t> per_ip_;
  bool apart_ = false;
  uint64_t memory_[2] = {0, 0};  // by Standing
  Refusals refused_connections_, refused_files_;
  Refusals refused_memory_[2];  // by Standing: a flood's refusals never hide a band device's
};

// One remote connection's limits: what its requests may take beyond the connection
// (RequestLimits for the handlers), and its bytes in the memory budget, held through its shares,
// with the part of the budget they draw on. Made by the listener for each connection from another
// device and handed, with the connection, to the WebSocket side.
class PeerLimits : public RequestLimits, public std::enable_shared_from_this<PeerLimits> {
 public:
  PeerLimits(std::shared_ptr<RemoteLimits> limits, std::string ip) : limits_(std::move(limits)), ip_(std::move(ip)) {}

  std::optional<Hold> take_descriptors(size_t n) override { return limits_->take_descriptors(ip_, n); }
  std::optional<Hold> take_memory(uint64_t bytes) override;
  // A new share of this connection's bytes.
  BudgetShare share();

  // The connection's token was accepted (a REST request's or /ws's at its head, or an approval):
  // what it holds, and all it holds from now on, draws on the accepted part of the budget. Bytes
  // already held are moved whatever the accepted part holds (they are in memory already; the
  // accepted part may then pass its size until they are given back, and refuses more meanwhile).
  // Once accepted a connection stays so.
  void accept_token() { limits_->accept(*this); }
  // Tells the server's limits whether access control is on (RemoteLimits::tell_rights_apart).
  void tell_rights_apart(bool apart) { limits_->tell_rights_apart(apart); }

 private:
  friend class RemoteLimits;
  friend class BudgetShare;
  std::shared_ptr<RemoteLimits> limits_;
  std::string ip_;
  // Guarded by the RemoteLimits' mutex.
  Standing standing_ = Standing::Tokenless;
  uint64_t held_ = 0;
};

}  // namespace nusk_ws_server::http
