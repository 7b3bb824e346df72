#include "platform/jack/kept_clients.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"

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

// The watched clients, and the last round whose old clients an opening has waited for.
struct Watched {
  std::mutex mu;
  std::vector<ClientLife*> lives;
  uint64_t settled = 0;
};

Watched& watched() {
  static auto* w = new Watched();  // for the life of the process
  return *w;
}

// How often a waiting opening looks again.
constexpr auto kOldClientsPoll = std::chrono::milliseconds(2);

// Whether thread `tid` of this process still runs.
bool thread_runs(pid_t tid) { return ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0 || errno != ESRCH; }

// A watched client of a server before `round` that is not done with it yet: not told, or the
// thread that told it still runs.
bool still_told(const ClientLife& life, uint64_t round) {
  if (life.server_round >= round) return false;
  const pid_t told_on = life.shutdown_thread.load(std::memory_order_acquire);
  return told_on == 0 || thread_runs(told_on);
}

// How long a kept client is given to show a cycle when the kept ones are looked at again.
constexpr auto kResumeWait = std::chrono::milliseconds(50);

}  // namespace

ClientLife::ClientLife()
    : server_round(g_round.load(std::memory_order_acquire)), cleanups_before(libjack_cleanups()) {}

ClientLife::~ClientLife() {
  Watched& w = watched();
  std::lock_guard lock(w.mu);
  std::erase(w.lives, this);
}

ClientGone ClientStamp::gone() const {
  if (g_round.load(std::memory_order_acquire) > server_round) return ClientGone::ServerShutDown;
  if (libjack_cleanups() > cleanups_before) return ClientGone::FreedByLibjack;
  return ClientGone::No;
}

bool ClientLife::server_gone() const { return stamp().gone() != ClientGone::No; }

ClientStamp ClientLife::stamp() const { return ClientStamp{server_round, cleanups_before.load(std::memory_order_acquire)}; }

void ClientLife::opened(uint64_t cleanups) { cleanups_before.store(cleanups, std::memory_order_release); }

void server_shut_down(const ClientLife& seen_by) {
  uint64_t round = g_round.load(std::memory_order_relaxed);
  while (round <= seen_by.server_round &&
         !g_round.compare_exchange_weak(round, seen_by.server_round + 1, std::memory_order_acq_rel)) {
  }
}

void watch(ClientLife& life) {
  Watched& w = watched();
  std::lock_guard lock(w.mu);
  w.lives.push_back(&life);
}

void shutdown_heard(ClientLife& life) { life.shutdown_thread.store(::gettid(), std::memory_order_release); }

bool await_old_clients(std::chrono::milliseconds bound) {
  const uint64_t round = g_round.load(std::memory_order_acquire);
  Watched& w = watched();
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    {
      std::lock_guard lock(w.mu);
      if (w.settled >= round) return true;
      const auto waiting = std::count_if(w.lives.begin(), w.lives.end(),
                                         [&](const ClientLife* life) { return still_told(*life, round); });
      if (waiting == 0) {
        w.settled = round;
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) {
        std::erase_if(w.lives, [&](const ClientLife* life) { return still_told(*life, round); });
        w.settled = round;
        nusk_core::logf(nusk_core::LogLevel::Warn, "nusk_platform::jack",
                        "{} of our JACK clients were not done with their server's shutdown within {} ms; "
                        "opening a client all the same",
                        waiting, bound.count());
        return false;
      }
    }
    std::this_thread::sleep_for(kOldClientsPoll);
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
  // An opening that holds the lock meets a server that does not answer: the kept clients wait.
  // Held across jack_deactivate and jack_client_close of clients whose cycles continue; its wait
  // is bounded (kClientUseBound).
  ClientUse use;
  if (!use.held()) return;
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
