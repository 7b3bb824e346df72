#pragma once
// The parking primitive under every async lock and channel of the kit, and the injectable clock.
//
// A WakeSlot parks one waiter, a coroutine or a plain thread, until somebody wakes it. The slot
// is woken once: the first wake wins and later ones report false, which is how a timeout and a
// real wake-up race without losing either. A wake that comes before the waiter parks is kept, so
// a primitive may publish the slot under its own mutex and park after releasing it.
//
// A coroutine is resumed through its own executor (never inline inside wake()), so a primitive
// may wake waiters while it holds its internal mutex.
//
// With g++ 12, never build a braced temporary inside a co_await expression
// (`co_await tx.send(Request{a, b})`): the compiler gives the value sent and the temporary the
// same buffers, and the second destructor frees them under the receiver. Name it first:
// `Request r{a, b}; co_await tx.send(std::move(r));`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace nusk_ws_server::kit {

// Every async operation of the kit is a coroutine on an Asio executor.
template <class T>
using Task = boost::asio::awaitable<T>;

// The value of a signal or a finished task that carries nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

class Clock;

namespace detail {

class WakeSlot : public std::enable_shared_from_this<WakeSlot> {
 public:
  // Reasons a waiter is woken; primitives may use further values of their own.
  static constexpr int kWoken = 0;
  static constexpr int kTimedOut = -1;

  // Wakes the waiter with `reason`; false when it had already been woken.
  bool wake(int reason = kWoken);
  bool woken() const;

  // Parks the calling coroutine until the slot is woken; returns the reason.
  Task<int> wait();
  // The same until `deadline` of `clock`, after which it returns kTimedOut.
  Task<int> wait_until(Clock& clock, std::chrono::steady_clock::time_point deadline);
  // Blocks the calling thread until the slot is woken; returns the reason.
  int wait_blocking();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  int reason_ = kWoken;
  std::function<void(int)> resume_;
};

using WakeSlotPtr = std::shared_ptr<WakeSlot>;
inline WakeSlotPtr make_slot() { return std::make_shared<WakeSlot>(); }

}  // namespace detail

// A source of time and of timer call-backs. The program uses steady_clock(); tests use a
// ManualClock and move time forward by hand, so no test sleeps through a real timeout.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  // Calls `fn` once when the clock reaches `deadline` (from the clock's own thread, or from
  // ManualClock::advance), unless cancelled first. Returns the id for cancel().
  uint64_t call_at(time_point deadline, std::function<void()> fn);
  // Drops a timer that has not fired yet; nothing when it has.
  void cancel(uint64_t id);
  // Timers not yet fired.
  size_t pending() const;

 protected:
  // Runs, outside the lock, every timer due at `now`.
  void fire_due(time_point now);
  // Earliest deadline, if any timer is pending.
  bool next_deadline(time_point& out) const;
  // Called when a new timer became the earliest one (a later timer needs no wake-up: the clock
  // looks again when the earliest is due).
  virtual void timers_changed() {}

  mutable std::mutex timers_m_;
  std::condition_variable timers_cv_;

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  using Timers = std::multimap<time_point, Entry>;
  Timers timers_;
  std::unordered_map<uint64_t, Timers::iterator> by_id_;  // every pending timer, for cancel()
  uint64_t next_id_ = 1;
};

// The real monotonic clock; its timers fire on one background thread of the process.
Clock& steady_clock();

// A clock that stands still until advance() moves it; due timers fire inside advance().
class ManualClock : public Clock {
 public:
  time_point now() const override;
  void advance(duration d);

 private:
  time_point now_{};
};

// Suspends the calling coroutine until `clock` reaches the deadline (or for `d`).
Task<void> sleep_until(Clock& clock, Clock::time_point deadline);
Task<void> sleep_for(Clock& clock, Clock::duration d);

}  // namespace nusk_ws_server::kit
