/*
 * Keeps two tables by remote address, each under its own mutex: waits that lengthen as requests
 * keep failing, and windows that count connections for the log. A wait ends by comparison with the
 * caller's time. A window ends by a clock timer, which removes it.
 */
#include "server/remote/peers.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// ---- KnockCooldowns ----

KnockCooldowns::duration KnockCooldowns::remaining(const std::string& ip, time_point now) {
  std::lock_guard l(m_);
  auto it = entries_.find(ip);
  if (it == entries_.end() || now >= it->second.until) return duration::zero();
  return it->second.until - now;
}

void KnockCooldowns::start(const std::string& ip, time_point now) {
  std::lock_guard l(m_);
  auto it = entries_.find(ip);
  if (it != entries_.end() && now < it->second.until) return;
  duration wait = kKnockCooldownFirst;
  // Restarted within 300 s of the last wait's end, waits run 10, 20, 40, 80, 160, then 300 instead
  // of 320.
  if (it != entries_.end() && now - it->second.until < kKnockCooldownMost)
    wait = std::min<duration>(it->second.last * 2, kKnockCooldownMost);
  entries_[ip] = Entry{now + wait, wait};
  if (entries_.size() >= prune_at_) {
    // An address whose wait ended long ago starts afresh anyway: forget it.
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.until >= kKnockCooldownMost; });
    // With 100 entries left the next sweep comes at 200, so full scans stay rare.
    prune_at_ = std::max<size_t>(64, 2 * entries_.size());
  }
}

// ---- PeerLog ----

bool PeerLog::admit(const std::string& ip) {
  uint64_t generation;
  {
    std::lock_guard l(m_);
    auto [it, fresh] = windows_.try_emplace(ip);
    Window& w = it->second;
    if (!fresh) {
      if (w.written < kPeerLogBurst) {
        ++w.written;
        return true;
      }
      ++w.held_back;
      return false;
    }
    w.written = 1;
    w.generation = generation = next_generation_++;
  }
  // Held weakly, so a pending timer does not keep the log alive.
  clock_.call_at(clock_.now() + kPeerLogWindow, [weak = weak_from_this(), ip, generation] {
    if (auto self = weak.lock()) self->close_window(ip, generation);
  });
  return true;
}

void PeerLog::close_window(const std::string& ip, uint64_t generation) {
  uint64_t held_back;
  {
    std::lock_guard l(m_);
    auto it = windows_.find(ip);
    // A later window of the same address has another generation and stays open.
    if (it == windows_.end() || it->second.generation != generation) return;
    held_back = it->second.held_back;
    windows_.erase(it);
  }
  if (held_back > 0)
    nusk_core::logf(nusk_core::LogLevel::Info, kHandlersLogTarget, "[WS] {} more connections from {} in the last {} s",
                    group_thousands(held_back), ip, kPeerLogWindow.count());
}

std::string group_thousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // For 1234567 a comma goes before index 1 (six digits left) and index 4 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace nusk_ws_server
