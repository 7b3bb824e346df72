#pragma once
// A bounded many-to-one channel (capacity 4 unless asked otherwise).
//
// send() waits while the channel is full and fails once the receiver is gone; send_until() waits
// no longer than a deadline; waiting senders are served in the order they came. recv() gives
// nothing once every sender is gone and the queue is drained. Dropping the receiver drops what is
// still queued, so a queued request's reply sender is released at once and its caller sees the
// drop.
//
// A receiver that serves several sources in an order of its own asks to be told of every value
// sent (on_send, which rings a kit::Doorbell) and takes them with try_recv().
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/wake.hpp"

namespace nusk_ws_server::kit {

constexpr size_t kDefaultChannelCapacity = 4;

namespace detail {

template <class T>
struct ChannelShared {
  explicit ChannelShared(size_t c) : cap(c == 0 ? 1 : c) {}

  static constexpr int kRoom = 1;    // a slot was kept for the woken sender
  static constexpr int kClosed = 2;  // the receiver is gone

  std::mutex m;
  size_t cap;
  std::deque<T> queue;
  size_t reserved = 0;  // slots promised to woken senders that have not pushed yet
  size_t senders = 1;
  bool receiver_alive = true;
  WakeSlotPtr receiver_waiting;
  std::deque<WakeSlotPtr> senders_waiting;
  std::function<void()> on_send;  // called after each value queued, under the channel's lock

  void wake_receiver() {
    if (receiver_waiting) std::exchange(receiver_waiting, nullptr)->wake();
  }
  // Called after one value left the queue: hands its slot to the first waiting sender.
  void pass_room() {
    if (senders_waiting.empty()) return;
    ++reserved;
    auto s = std::move(senders_waiting.front());
    senders_waiting.pop_front();
    s->wake(kRoom);
  }
};

}  // namespace detail

template <class T>
class Receiver;

// How a send with a deadline ended.
enum class SendResult { Sent, TimedOut, Closed };

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelShared<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    if (--s_->senders == 0) s_->wake_receiver();
  }

  // Queues `value`, waiting while the channel is full; false (value dropped) when the receiver
  // is gone.
  Task<bool> send(T value) const {
    const auto [sent, slot] = enter(value);
    if (!slot) co_return sent;
    co_return finish(co_await slot->wait(), std::move(value));
  }

  // Queues `value`, waiting while the channel is full until `deadline` of `clock`: TimedOut (value
  // untouched) when no room came by then, Closed (value untouched) when the receiver is gone. A
  // receiver that stops taking values leaves its senders with an answer instead of a wait without
  // end.
  Task<SendResult> send_until(T& value, Clock& clock, Clock::time_point deadline) const {
    const auto [sent, slot] = enter(value);
    if (!slot) co_return sent ? SendResult::Sent : SendResult::Closed;
    const int reason = co_await slot->wait_until(clock, deadline);
    if (reason != detail::WakeSlot::kTimedOut)
      co_return finish(reason, std::move(value)) ? SendResult::Sent : SendResult::Closed;
    std::lock_guard l(s_->m);
    auto& waiting = s_->senders_waiting;
    if (auto it = std::find(waiting.begin(), waiting.end(), slot); it != waiting.end()) {
      waiting.erase(it);
      co_return SendResult::TimedOut;
    }
    // Room was handed over (or the receiver closed) just as the deadline passed: the wake lost the
    // race with the timeout, the room is ours all the same.
    if (!s_->receiver_alive) co_return SendResult::Closed;
    --s_->reserved;
    push_locked(std::move(value));
    co_return SendResult::Sent;
  }

  bool send_blocking(T value) const {
    const auto [sent, slot] = enter(value);
    if (!slot) return sent;
    return finish(slot->wait_blocking(), std::move(value));
  }

  // Queues `value` only if there is room now; false otherwise (value untouched).
  bool try_send(T& value) const {
    std::lock_guard l(s_->m);
    if (!s_->receiver_alive || !fits_locked()) return false;
    push_locked(std::move(value));
    return true;
  }

  bool is_closed() const {
    std::lock_guard l(s_->m);
    return !s_->receiver_alive;
  }

 private:
  // The start of every send: `value` queued when there is room now (sent), nothing when the
  // receiver is gone, else a place in the line of waiting senders (slot, to wait on for room).
  struct Entry {
    bool sent = false;
    detail::WakeSlotPtr slot;
  };
  Entry enter(T& value) const {
    std::lock_guard l(s_->m);
    if (!s_->receiver_alive) return {};
    if (fits_locked()) {
      push_locked(std::move(value));
      return {true, nullptr};
    }
    return {false, queue_locked()};
  }

  bool fits_locked() const {
    return s_->senders_waiting.empty() && s_->queue.size() + s_->reserved < s_->cap;
  }
  void push_locked(T&& value) const {
    s_->queue.push_back(std::move(value));
    s_->wake_receiver();
    if (s_->on_send) s_->on_send();
  }
  detail::WakeSlotPtr queue_locked() const {
    auto slot = detail::make_slot();
    s_->senders_waiting.push_back(slot);
    return slot;
  }
  bool finish(int reason, T&& value) const {
    std::lock_guard l(s_->m);
    if (reason == detail::ChannelShared<T>::kRoom) --s_->reserved;
    if (!s_->receiver_alive) return false;
    push_locked(std::move(value));
    return true;
  }

  std::shared_ptr<detail::ChannelShared<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelShared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, waiting for one; nothing once every sender is gone and the queue is empty.
  Task<std::optional<T>> recv() {
    for (;;) {
      detail::WakeSlotPtr slot;
      {
        std::lock_guard l(s_->m);
        if (auto v = take_locked()) co_return v;
        if (s_->senders == 0) co_return std::nullopt;
        slot = detail::make_slot();
        s_->receiver_waiting = slot;
      }
      co_await slot->wait();
    }
  }

  std::optional<T> recv_blocking() {
    for (;;) {
      detail::WakeSlotPtr slot;
      {
        std::lock_guard l(s_->m);
        if (auto v = take_locked()) return v;
        if (s_->senders == 0) return std::nullopt;
        slot = detail::make_slot();
        s_->receiver_waiting = slot;
      }
      slot->wait_blocking();
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard l(s_->m);
    return take_locked();
  }

  // Calls `fn` after every value sent from now on, from the sender's thread and under the
  // channel's lock (so `fn` must not use the channel; ringing a kit::Doorbell is what it is for).
  // Replaces an earlier one; dropped when the receiver closes.
  void on_send(std::function<void()> fn) {
    std::lock_guard l(s_->m);
    s_->on_send = std::move(fn);
  }

  // Refuses further sends and drops what is queued; waiting senders fail.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::deque<detail::WakeSlotPtr> waiting;
    {
      std::lock_guard l(s_->m);
      if (!s_->receiver_alive) return;
      s_->receiver_alive = false;
      s_->on_send = nullptr;
      dropped.swap(s_->queue);
      waiting.swap(s_->senders_waiting);
    }
    for (auto& w : waiting) w->wake(detail::ChannelShared<T>::kClosed);
  }

 private:
  std::optional<T> take_locked() {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    s_->pass_room();
    return v;
  }

  std::shared_ptr<detail::ChannelShared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity = kDefaultChannelCapacity) {
  auto s = std::make_shared<detail::ChannelShared<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace nusk_ws_server::kit
