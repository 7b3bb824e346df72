#pragma once
// The blocking pool: threads for file work, decoding and other calls that block, so that they
// never hold up an async worker. The pool grows a thread whenever every thread is busy (up to a
// limit), because some of its tasks run for a long time (the recording writer, MIDI playback).
//
// spawn_blocking() starts a task and returns its JoinHandle; awaiting the handle suspends the
// coroutine without blocking its worker thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "kit/oneshot.hpp"

namespace nusk_ws_server::kit {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 512);
  // Runs what is queued to its end, then joins every thread.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void submit(std::function<void()> task);
  size_t thread_count() const;
  // Waits until no task is queued or running, for at most `bound`; true when the pool is idle.
  bool wait_idle(std::chrono::steady_clock::duration bound);

  // The process-wide pool; it lives until the process ends.
  static BlockingPool& global();

 private:
  void run();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;  // a task has ended
  size_t running_ = 0;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t max_threads_;
  bool stopping_ = false;
};

// The result of a task on the blocking pool: a value of R (Unit for tasks returning nothing).
template <class R>
class JoinHandle {
 public:
  explicit JoinHandle(OneshotReceiver<R> rx) : rx_(std::move(rx)) {}
  // The task's result; nothing if the task was dropped without running.
  Task<std::optional<R>> join() { return rx_.wait(); }
  // The same, waiting at most `d` on `clock` (TimedOut while the task still runs; the handle can
  // be waited for again).
  Task<typename OneshotReceiver<R>::Result> join_for(Clock& clock, Clock::duration d) {
    return rx_.wait_for(clock, d);
  }
  std::optional<R> join_blocking() { return rx_.wait_blocking(); }

 private:
  OneshotReceiver<R> rx_;
};

template <class F>
using BlockingResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Unit, std::invoke_result_t<F&>>;

// What `fn` holds is destroyed before its result is sent: whoever joins the task finds everything
// the task owned already released (a temporary file the task shared is gone, for one).
template <class F>
JoinHandle<BlockingResult<F>> spawn_blocking(BlockingPool& pool, F fn) {
  using R = BlockingResult<F>;
  auto [tx, rx] = oneshot<R>();
  auto job = std::make_shared<std::pair<std::optional<F>, OneshotSender<R>>>(std::move(fn), std::move(tx));
  pool.submit([job] {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      (*job->first)();
      job->first.reset();
      std::move(job->second).send(Unit{});
    } else {
      R result = (*job->first)();
      job->first.reset();
      std::move(job->second).send(std::move(result));
    }
  });
  return JoinHandle<R>(std::move(rx));
}

template <class F>
JoinHandle<BlockingResult<F>> spawn_blocking(F fn) {
  return spawn_blocking(BlockingPool::global(), std::move(fn));
}

// Runs `fn` on the pool and resumes with its result.
template <class F>
Task<BlockingResult<F>> run_blocking(BlockingPool& pool, F fn) {
  auto r = co_await spawn_blocking(pool, std::move(fn)).join();
  co_return std::move(*r);
}
template <class F>
Task<BlockingResult<F>> run_blocking(F fn) {
  return run_blocking(BlockingPool::global(), std::move(fn));
}

}  // namespace nusk_ws_server::kit
