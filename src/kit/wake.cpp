#include "kit/wake.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nusk_ws_server::kit {

namespace asio = boost::asio;

namespace detail {

bool WakeSlot::wake(int reason) {
  std::function<void(int)> resume;
  {
    std::lock_guard l(m_);
    if (woken_) return false;
    woken_ = true;
    reason_ = reason;
    resume = std::move(resume_);
    resume_ = nullptr;
  }
  cv_.notify_all();
  if (resume) resume(reason);
  return true;
}

bool WakeSlot::woken() const {
  std::lock_guard l(m_);
  return woken_;
}

Task<int> WakeSlot::wait() {
  {
    std::lock_guard l(m_);
    if (woken_) co_return reason_;
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      [this](auto handler) {
        using Handler = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto work = std::make_shared<asio::executor_work_guard<decltype(ex)>>(ex);
        auto h = std::make_shared<Handler>(std::move(handler));
        // Resuming always goes through the executor, never inline in the waker's stack. The work
        // guard is let go on the executor too: once the post is made, the waiter may run, finish
        // and see its io_context destroyed while the waker's thread is still here, so the waker
        // touches the context no more.
        auto resume = [h, work, ex](int reason) {
          asio::post(ex, [h, work, reason]() mutable {
            work->reset();
            std::move(*h)(reason);
          });
        };
        std::unique_lock l(m_);
        if (woken_) {
          const int r = reason_;
          l.unlock();
          resume(r);
          return;
        }
        resume_ = std::move(resume);
      },
      asio::use_awaitable);
}

Task<int> WakeSlot::wait_until(Clock& clock, std::chrono::steady_clock::time_point deadline) {
  // The timer holds the slot, so a timer that fires while the waiter is being woken by someone
  // else finds the slot alive and already woken.
  const uint64_t id =
      clock.call_at(deadline, [self = shared_from_this()] { self->wake(kTimedOut); });
  const int reason = co_await wait();
  if (reason != kTimedOut) clock.cancel(id);
  co_return reason;
}

int WakeSlot::wait_blocking() {
  std::unique_lock l(m_);
  cv_.wait(l, [this] { return woken_; });
  return reason_;
}

}  // namespace detail

uint64_t Clock::call_at(time_point deadline, std::function<void()> fn) {
  uint64_t id;
  bool earliest;
  {
    std::lock_guard l(timers_m_);
    id = next_id_++;
    const auto it = timers_.emplace(deadline, Entry{id, std::move(fn)});
    by_id_.emplace(id, it);
    earliest = it == timers_.begin();
  }
  if (earliest) timers_changed();
  return id;
}

void Clock::cancel(uint64_t id) {
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard l(timers_m_);
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return;
  dropped = std::move(found->second->second.fn);
  timers_.erase(found->second);
  by_id_.erase(found);
}

size_t Clock::pending() const {
  std::lock_guard l(timers_m_);
  return timers_.size();
}

void Clock::fire_due(time_point now) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(timers_m_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first > now) return;
      fn = std::move(it->second.fn);
      by_id_.erase(it->second.id);
      timers_.erase(it);
    }
    fn();
  }
}

bool Clock::next_deadline(time_point& out) const {
  if (timers_.empty()) return false;
  out = timers_.begin()->first;
  return true;
}

namespace {

class SteadyClock final : public Clock {
 public:
  SteadyClock() : thread_([this] { run(); }) { thread_.detach(); }
  time_point now() const override { return std::chrono::steady_clock::now(); }

 private:
  void timers_changed() override { timers_cv_.notify_all(); }
  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock l(timers_m_);
        time_point next;
        if (!next_deadline(next)) {
          timers_cv_.wait(l);
          continue;
        }
        if (next > now()) {
          timers_cv_.wait_until(l, next);
          continue;
        }
      }
      fire_due(now());
    }
  }
  std::thread thread_;
};

}  // namespace

Clock& steady_clock() {
  // Lives for the whole process: its thread is never joined.
  static SteadyClock* clock = new SteadyClock();
  return *clock;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard l(timers_m_);
  return now_;
}

void ManualClock::advance(duration d) {
  time_point t;
  {
    std::lock_guard l(timers_m_);
    now_ += d;
    t = now_;
  }
  fire_due(t);
}

Task<void> sleep_until(Clock& clock, Clock::time_point deadline) {
  auto slot = detail::make_slot();
  co_await slot->wait_until(clock, deadline);
}

Task<void> sleep_for(Clock& clock, Clock::duration d) {
  co_await sleep_until(clock, clock.now() + d);
}

}  // namespace nusk_ws_server::kit
