#include "platform/jack/kept_clients.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace nusk_platform::jack {

namespace {

struct Kept {
  jack_client_t* client;
  const ClientLife* life;
  std::shared_ptr<void> holder;
};

struct KeptList {
  std::mutex mu;
  std::vector<Kept> clients;
};

KeptList& kept() {
  static auto* k = new KeptList();  // for the life of the process
  return *k;
}

// The round of the server clients made now are for: one more than the last round seen to shut
// down.
std::atomic<uint64_t> g_round{0};

// How long a kept client is given to show a cycle when the kept ones are looked at again.
constexpr auto kResumeWait = std::chrono::milliseconds(50);

}  // namespace

ClientLife::ClientLife() : server_round(g_round.load(std::memory_order_acquire)) {}

bool ClientLife::server_gone() const { return g_round.load(std::memory_order_acquire) > server_round; }

void server_shut_down(const ClientLife& seen_by) {
  uint64_t round = g_round.load(std::memory_order_relaxed);
  while (round <= seen_by.server_round &&
         !g_round.compare_exchange_weak(round, seen_by.server_round + 1, std::memory_order_acq_rel)) {
  }
}

bool cycles_continue(const ClientLife& life, std::chrono::milliseconds wait) { return cycles_pass(life, 1, wait); }

bool cycles_pass(const ClientLife& life, int count, std::chrono::milliseconds wait) {
  uint64_t seen = life.cycles.load(std::memory_order_relaxed);
  auto until = std::chrono::steady_clock::now() + wait;
  while (count > 0) {
    if (life.server_gone()) return false;
    const uint64_t now_seen = life.cycles.load(std::memory_order_relaxed);
    if (now_seen != seen) {
      count -= static_cast<int>(std::min<uint64_t>(now_seen - seen, static_cast<uint64_t>(count)));
      seen = now_seen;
      until = std::chrono::steady_clock::now() + wait;
      continue;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void keep(jack_client_t* client, const ClientLife* life, std::shared_ptr<void> holder) {
  std::lock_guard lock(kept().mu);
  kept().clients.push_back(Kept{client, life, std::move(holder)});
}

void close_resumed() {
  std::lock_guard lock(kept().mu);
  auto& clients = kept().clients;
  for (auto it = clients.begin(); it != clients.end();) {
    if (!cycles_continue(*it->life, kResumeWait) || jack_deactivate(it->client) != 0) {
      ++it;
      continue;
    }
    jack_client_close(it->client);
    it = clients.erase(it);
  }
}

size_t kept_count() {
  std::lock_guard lock(kept().mu);
  return kept().clients.size();
}

}  // namespace nusk_platform::jack
