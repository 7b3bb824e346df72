#pragma once
// A many-to-many broadcast channel that keeps the last `capacity` messages.
//
// A send never waits: with every slot taken it overwrites the oldest message. With no receiver
// subscribed the message is dropped and send() returns false. A receiver sees only what was sent
// after it subscribed; one that fell more than `capacity` messages behind is told once how many
// it missed (Lagged) and then continues with the oldest message still held. When every sender is
// gone, receivers drain what is left and then get Closed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kit/wake.hpp"

namespace nusk_ws_server::kit {

template <class T>
struct BroadcastRecv {
  enum class Status { Ok, Lagged, Closed, Empty };
  Status status = Status::Empty;
  std::optional<T> value;  // with Ok
  uint64_t missed = 0;     // with Lagged
};

namespace detail {

template <class T>
struct BroadcastShared {
  explicit BroadcastShared(size_t cap) : slots(cap == 0 ? 1 : cap) {}

  std::mutex m;
  std::vector<std::optional<T>> slots;
  uint64_t tail = 0;  // sequence number of the next message
  size_t receivers = 0;
  size_t senders = 0;
  std::vector<WakeSlotPtr> waiting;

  uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }
  void wake_all() {
    std::vector<WakeSlotPtr> w;
    w.swap(waiting);
    for (auto& s : w) s->wake();
  }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(size_t capacity)
      : s_(std::make_shared<detail::BroadcastShared<T>>(capacity)) {
    s_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    if (--s_->senders == 0) s_->wake_all();
  }

  // Publishes a copy of `value` to every receiver; false (and dropped) when none is subscribed.
  bool send(T value) const {
    std::vector<detail::WakeSlotPtr> woken;
    {
      std::lock_guard l(s_->m);
      if (s_->receivers == 0) return false;
      s_->slots[s_->tail % s_->slots.size()] = std::move(value);
      ++s_->tail;
      woken.swap(s_->waiting);
    }
    // Woken after the lock is released: a receiver resumed on another thread at once takes the
    // message without waiting for the wake-ups of all the others.
    for (auto& w : woken) w->wake();
    return true;
  }

  // A new receiver that sees what is sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }

  size_t receiver_count() const {
    std::lock_guard l(s_->m);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastShared<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  using Recv = BroadcastRecv<T>;
  using Status = typename Recv::Status;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastShared<T>> s) : s_(std::move(s)) {
    std::lock_guard l(s_->m);
    ++s_->receivers;
    next_ = s_->tail;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    std::swap(s_, o.s_);
    std::swap(next_, o.next_);
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    --s_->receivers;
  }

  // The next message without waiting: Ok, Lagged, Closed or Empty.
  Recv try_recv() {
    std::lock_guard l(s_->m);
    return take_locked();
  }

  // The next message, waiting for one: Ok, Lagged or Closed.
  Task<Recv> recv() {
    for (;;) {
      detail::WakeSlotPtr slot;
      {
        std::lock_guard l(s_->m);
        Recv r = take_locked();
        if (r.status != Status::Empty) co_return r;
        slot = detail::make_slot();
        s_->waiting.push_back(slot);
      }
      co_await slot->wait();
    }
  }

  // The same, waiting at most until `clock` reaches `deadline`: Empty when nothing came by then.
  Task<Recv> recv_until(Clock& clock, Clock::time_point deadline) {
    for (;;) {
      detail::WakeSlotPtr slot;
      {
        std::lock_guard l(s_->m);
        Recv r = take_locked();
        if (r.status != Status::Empty) co_return r;
        if (clock.now() >= deadline) co_return r;
        slot = detail::make_slot();
        s_->waiting.push_back(slot);
      }
      co_await slot->wait_until(clock, deadline);
    }
  }

  Recv recv_blocking() {
    for (;;) {
      detail::WakeSlotPtr slot;
      {
        std::lock_guard l(s_->m);
        Recv r = take_locked();
        if (r.status != Status::Empty) return r;
        slot = detail::make_slot();
        s_->waiting.push_back(slot);
      }
      slot->wait_blocking();
    }
  }

 private:
  Recv take_locked() {
    Recv r;
    const uint64_t oldest = s_->oldest();
    if (next_ < oldest) {
      r.status = Status::Lagged;
      r.missed = oldest - next_;
      next_ = oldest;
    } else if (next_ < s_->tail) {
      r.status = Status::Ok;
      r.value = *s_->slots[next_ % s_->slots.size()];
      ++next_;
    } else if (s_->senders == 0) {
      r.status = Status::Closed;
    }
    return r;
  }

  std::shared_ptr<detail::BroadcastShared<T>> s_;
  uint64_t next_ = 0;
};

}  // namespace nusk_ws_server::kit
