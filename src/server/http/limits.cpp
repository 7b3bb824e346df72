/*
 * Keeps count of the connections, files and memory that remote addresses hold, and refuses what
 * would pass a cap. A place in the counts is given back when its Place is destroyed. Memory goes
 * through a BudgetShare to resize_memory, which books the bytes both on the connection and on its
 * part of the budget, so that accept can later move them to the other part. The mutex of
 * RemoteLimits guards these counts, and it is released before a refusal is logged.
 */
#include "server/http/limits.hpp"

#include "core/log.hpp"

namespace nusk_ws_server::http {

namespace {
constexpr std::string_view kTarget = "nusk_ws_server::http";
using nusk_core::LogLevel;
}  // namespace

// ---- BudgetShare ----

BudgetShare::BudgetShare(BudgetShare&& o) noexcept : owner_(std::move(o.owner_)), size_(std::exchange(o.size_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& o) noexcept {
  // Self-assignment must do nothing, as resize(0) would give back bytes still in use. Otherwise
  // the old bytes are returned while owner_ still names the connection they are booked on.
  if (this != &o) {
    (void)resize(0);
    owner_ = std::move(o.owner_);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

// size_ is read and written outside the mutex, so one share must not be resized from two threads
// at once.
bool BudgetShare::resize(uint64_t bytes) {
  if (bytes == size_) return true;
  if (owner_ && !owner_->limits_->resize_memory(*owner_, size_, bytes)) return false;
  size_ = bytes;
  return true;
}

void BudgetShare::force(uint64_t bytes) {
  if (bytes == size_) return;
  if (owner_) (void)owner_->limits_->resize_memory(*owner_, size_, bytes, true);
  size_ = bytes;
}

// ---- RemoteLimits ----

struct RemoteLimits::Place {
  Place(std::weak_ptr<RemoteLimits> l, std::string a, size_t count) : limits(std::move(l)), ip(std::move(a)), n(count) {}
  ~Place() {
    // The weak reference lets a hold outlive the limits; there is then no count left to correct.
    if (auto l = limits.lock()) l->release(ip, n);
  }
  std::weak_ptr<RemoteLimits> limits;
  std::string ip;
  size_t n;
};

// Changes plain fields, so the caller must hold m_. If a refusal is reported at second 0, five
// more by second 50 return nothing, and the next at second 61 returns 6.
std::optional<uint64_t> RemoteLimits::Refusals::count_one(kit::Clock::time_point now) {
  ++count;
  if (now < next_report) return std::nullopt;
  next_report = now + kRefusalReportInterval;
  return std::exchange(count, 0);
}

// Until this is called the limit is 0 and no place is given. Lowering it takes back no place
// already held; it only refuses new ones.
void RemoteLimits::set_remote_limit(size_t n) {
  std::lock_guard l(m_);
  remote_limit_ = n;
}

std::optional<ConnectionHold> RemoteLimits::admit(const std::string& ip) { return take(ip, 1, true); }

std::optional<ConnectionHold> RemoteLimits::take_descriptors(const std::string& ip, size_t n) {
  return take(ip, n, false);
}

std::optional<ConnectionHold> RemoteLimits::take(const std::string& ip, size_t n, bool connection) {
  std::unique_lock l(m_);
  size_t& mine = per_ip_[ip];
  // All n places are given or none: with 8 held and a cap of 10, a request for 3 is refused and
  // the count stays 8.
  if (mine + n > per_address_ || remote_ + n > remote_limit_) {
    // The lookup above made an entry for a new address; dropping it keeps refused addresses from
    // filling the map.
    if (mine == 0) per_ip_.erase(ip);
    const auto refused = (connection ? refused_connections_ : refused_files_).count_one(clock_.now());
    if (!refused) return std::nullopt;
    // Copied while still locked, since other threads may change remote_ once the lock is released.
    const size_t remote = remote_;
    l.unlock();
    nusk_core::logf(LogLevel::Warn, kTarget,
                    "Refusing {} over the limits ({} per remote address, {} remote in all): {} refused, the latest "
                    "from {} ({} remote connections and files open)",
                    connection ? "connections" : "files for requests", per_address_, remote_limit_, *refused, ip,
                    remote);
    return std::nullopt;
  }
  mine += n;
  remote_ += n;
  return ConnectionHold(std::make_shared<Place>(weak_from_this(), ip, n));
}

void RemoteLimits::release(const std::string& ip, size_t n) {
  std::lock_guard l(m_);
  auto it = per_ip_.find(ip);
  if (it != per_ip_.end()) {
    // The counts are unsigned, so the subtraction is capped to keep them from wrapping below zero.
    it->second -= std::min(it->second, n);
    if (it->second == 0) per_ip_.erase(it);
  }
  remote_ -= std::min(remote_, n);
}

void RemoteLimits::tell_rights_apart(bool apart) {
  std::lock_guard l(m_);
  apart_ = apart;
}

uint64_t RemoteLimits::part_size(Standing part) const {
  // A budget of 64 MiB splits into 16 and 48. Taking the accepted part as the remainder makes the
  // two add up to the whole even when the division is not exact.
  const uint64_t tokenless = memory_budget_ / kTokenlessShareDivisor;
  return part == Standing::Tokenless ? tokenless : memory_budget_ - tokenless;
}

bool RemoteLimits::resize_memory(PeerLimits& owner, uint64_t from, uint64_t to, bool force) {
  std::unique_lock l(m_);
  const auto part = static_cast<size_t>(owner.standing_);
  if (to <= from) {
    const uint64_t less = std::min(owner.held_, from - to);
    owner.held_ -= less;
    memory_[part] -= std::min(memory_[part], less);
    return true;
  }
  const uint64_t more = to - from;
  // With rights told apart a connection draws on its own part; else all draw on the whole.
  const uint64_t held = apart_ ? memory_[part] : memory_[0] + memory_[1];
  // held may already be above size, after a forced share or an accepted token, so it is compared
  // first; size - held would otherwise wrap to a huge number. With a size of 100 and 90 held, 10
  // more fit and 11 do not.
  const uint64_t size = apart_ ? part_size(owner.standing_) : memory_budget_;
  // Only a forced share takes what is held past the size.
  if (force || (held <= size && more <= size - held)) {
    owner.held_ += more;
    memory_[part] += more;
    return true;
  }
  const auto refused = refused_memory_[part].count_one(clock_.now());
  if (!refused) return false;
  const std::string_view whose = !apart_ ? ""
                                 : owner.standing_ == Standing::Tokenless ? " without an accepted token"
                                                                          : " with an accepted token";
  l.unlock();
  nusk_core::logf(LogLevel::Warn, kTarget,
                  "Refusing requests over the memory budget ({} of {} bytes held by remote requests{}): {} refused, "
                  "the latest from {}",
                  held, size, whose, *refused, owner.ip_);
  return false;
}

void RemoteLimits::accept(PeerLimits& owner) {
  std::lock_guard l(m_);
  // A second acceptance must stop here, or the same bytes would be added to the accepted part
  // twice.
  if (owner.standing_ == Standing::Accepted) return;
  auto& tokenless = memory_[static_cast<size_t>(Standing::Tokenless)];
  tokenless -= std::min(tokenless, owner.held_);
  memory_[static_cast<size_t>(Standing::Accepted)] += owner.held_;
  owner.standing_ = Standing::Accepted;
}

uint64_t RemoteLimits::memory_held() const {
  std::lock_guard l(m_);
  return memory_[0] + memory_[1];
}

uint64_t RemoteLimits::memory_held(Standing part) const {
  std::lock_guard l(m_);
  return memory_[static_cast<size_t>(part)];
}

// ---- PeerLimits ----

BudgetShare PeerLimits::share() { return BudgetShare(shared_from_this()); }

std::optional<Hold> PeerLimits::take_memory(uint64_t bytes) {
  // The share keeps this PeerLimits alive, so the bytes can still be given back after the
  // connection has let go of it.
  auto share = std::make_shared<BudgetShare>(this->share());
  if (!share->resize(bytes)) return std::nullopt;
  return Hold(std::move(share));
}

}  // namespace nusk_ws_server::http
