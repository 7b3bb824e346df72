#pragma once
// One-shot replies: a sender that sends once and a receiver that waits once.
//
// The receiver learns whether a value came (Value), the sender was dropped without sending
// (Closed) or, for the timed wait, the time ran out (TimedOut). A sender can tell whether the
// receiver is still there. Waiting works from a coroutine or, blocking, from a plain thread.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/wake.hpp"

namespace nusk_ws_server::kit {

template <class T>
struct OneshotResult {
  enum class Status { Value, Closed, TimedOut };
  Status status = Status::Closed;
  std::optional<T> value;
};

namespace detail {

template <class T>
struct OneshotShared {
  std::mutex m;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  WakeSlotPtr waiting;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotShared<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    OneshotSender old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers `value` and uses the sender up; false when the receiver is gone.
  bool send(T value) && {
    if (!s_) return false;
    bool receiver_gone;
    {
      std::lock_guard l(s_->m);
      receiver_gone = s_->receiver_gone;
    }
    if (receiver_gone) {
      finish(std::nullopt);
      return false;
    }
    finish(std::move(value));
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard l(s_->m);
    return s_->receiver_gone;
  }

 private:
  void finish(std::optional<T> value) {
    if (!s_) return;
    detail::WakeSlotPtr w;
    {
      std::lock_guard l(s_->m);
      s_->value = std::move(value);
      s_->sender_done = true;
      w = std::move(s_->waiting);
    }
    if (w) w->wake();
    s_.reset();
  }

  std::shared_ptr<detail::OneshotShared<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  using Result = OneshotResult<T>;
  using Status = typename Result::Status;

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotShared<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    OneshotReceiver old(std::move(*this));
    s_ = std::move(o.s_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    s_->receiver_gone = true;
  }

  // The value, or nothing when the sender was dropped without sending.
  Task<std::optional<T>> wait() {
    Result r = co_await wait_impl(nullptr, {});
    co_return std::move(r.value);
  }
  // The same, waiting at most `d` on `clock`.
  Task<Result> wait_for(Clock& clock, Clock::duration d) {
    co_return co_await wait_impl(&clock, clock.now() + d);
  }
  std::optional<T> wait_blocking() {
    detail::WakeSlotPtr slot;
    {
      std::lock_guard l(s_->m);
      if (s_->sender_done) return take_locked().value;
      slot = detail::make_slot();
      s_->waiting = slot;
    }
    slot->wait_blocking();
    std::lock_guard l(s_->m);
    return take_locked().value;
  }
  // Without waiting: Value, Closed, or TimedOut standing for "not yet".
  Result try_recv() {
    std::lock_guard l(s_->m);
    if (!s_->sender_done) return Result{Status::TimedOut, std::nullopt};
    return take_locked();
  }

 private:
  Task<Result> wait_impl(Clock* clock, Clock::time_point deadline) {
    detail::WakeSlotPtr slot;
    {
      std::lock_guard l(s_->m);
      if (s_->sender_done) co_return take_locked();
      slot = detail::make_slot();
      s_->waiting = slot;
    }
    const int reason = clock ? co_await slot->wait_until(*clock, deadline) : co_await slot->wait();
    std::lock_guard l(s_->m);
    if (reason == detail::WakeSlot::kTimedOut && !s_->sender_done) {
      s_->waiting.reset();
      co_return Result{Status::TimedOut, std::nullopt};
    }
    co_return take_locked();
  }
  Result take_locked() {
    if (s_->value) return Result{Status::Value, std::exchange(s_->value, std::nullopt)};
    return Result{Status::Closed, std::nullopt};
  }

  std::shared_ptr<detail::OneshotShared<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotShared<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// A one-shot without payload, as used for "done" replies and stop signals.
using SignalSender = OneshotSender<Unit>;
using SignalReceiver = OneshotReceiver<Unit>;
inline std::pair<SignalSender, SignalReceiver> signal() { return oneshot<Unit>(); }

}  // namespace nusk_ws_server::kit
