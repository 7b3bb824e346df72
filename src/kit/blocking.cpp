/*
 * Runs queued tasks on threads started on demand and kept until destruction. submit() starts a
 * worker or wakes a sleeping one; workers loop in run(), taking the oldest task first. One mutex
 * guards the queue and counters.
 */
#include "kit/blocking.hpp"

namespace nusk_ws_server::kit {

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::function<void()> task) {
  std::lock_guard l(m_);
  tasks_.push_back(std::move(task));
  // Compares the backlog with the sleepers: two queued tasks and one idle worker give 2 > 1, so a
  // thread is added.
  if (tasks_.size() > idle_ && threads_.size() < max_threads_)
    threads_.emplace_back([this] { run(); });
  else
    cv_.notify_one();
}

size_t BlockingPool::thread_count() const {
  std::lock_guard l(m_);
  return threads_.size();
}

void BlockingPool::run() {
  std::unique_lock l(m_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      cv_.wait(l, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    l.unlock();
    task();
    // Destroys the captures unlocked, so their destructors may call submit(), and before
    // wait_idle() can see the task as ended.
    task = nullptr;
    l.lock();
    --running_;
    idle_cv_.notify_all();
  }
}

bool BlockingPool::wait_idle(std::chrono::steady_clock::duration bound) {
  std::unique_lock l(m_);
  return idle_cv_.wait_for(l, bound, [this] { return tasks_.empty() && running_ == 0; });
}

BlockingPool& BlockingPool::global() {
  // Never deleted, so no destructor joins long-running tasks at exit.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace nusk_ws_server::kit
