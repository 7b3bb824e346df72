#include "kit/lock.hpp"

namespace nusk_ws_server::kit {

// ---- FairMutex ----------------------------------------------------------------------------

bool FairMutex::try_lock() {
  std::lock_guard l(m_);
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

Task<void> FairMutex::lock() {
  detail::WakeSlotPtr slot;
  {
    std::lock_guard l(m_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      co_return;
    }
    slot = detail::make_slot();
    waiters_.push_back(slot);
  }
  // unlock() hands the lock over directly: when the slot wakes, the lock is ours.
  co_await slot->wait();
}

void FairMutex::lock_blocking() {
  detail::WakeSlotPtr slot;
  {
    std::lock_guard l(m_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      return;
    }
    slot = detail::make_slot();
    waiters_.push_back(slot);
  }
  slot->wait_blocking();
}

void FairMutex::unlock() {
  detail::WakeSlotPtr next;
  {
    std::lock_guard l(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->wake();
}

// ---- FairRwLock ---------------------------------------------------------------------------

// Takes the lock at once when nobody holds it against us and nobody waits before us; otherwise
// queues a slot and returns false.
bool FairRwLock::enter(bool writer, detail::WakeSlotPtr& slot) {
  std::lock_guard l(m_);
  if (waiters_.empty() && !writer_ && (!writer || readers_ == 0)) {
    if (writer)
      writer_ = true;
    else
      ++readers_;
    return true;
  }
  slot = detail::make_slot();
  waiters_.push_back({writer, slot});
  return false;
}

// Admits waiters from the head of the queue while the lock allows it: one writer when the lock
// is free, or every reader up to the first queued writer.
void FairRwLock::admit_locked(std::deque<detail::WakeSlotPtr>& to_wake) {
  while (!waiters_.empty() && !writer_) {
    Waiter& w = waiters_.front();
    if (w.writer) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    to_wake.push_back(std::move(w.slot));
    waiters_.pop_front();
  }
}

Task<void> FairRwLock::lock() {
  detail::WakeSlotPtr slot;
  if (enter(true, slot)) co_return;
  co_await slot->wait();
}

Task<void> FairRwLock::lock_shared() {
  detail::WakeSlotPtr slot;
  if (enter(false, slot)) co_return;
  co_await slot->wait();
}

void FairRwLock::lock_blocking() {
  detail::WakeSlotPtr slot;
  if (!enter(true, slot)) slot->wait_blocking();
}

void FairRwLock::lock_shared_blocking() {
  detail::WakeSlotPtr slot;
  if (!enter(false, slot)) slot->wait_blocking();
}

bool FairRwLock::try_lock() {
  std::lock_guard l(m_);
  if (!waiters_.empty() || writer_ || readers_ != 0) return false;
  writer_ = true;
  return true;
}

bool FairRwLock::try_lock_shared() {
  std::lock_guard l(m_);
  if (!waiters_.empty() || writer_) return false;
  ++readers_;
  return true;
}

void FairRwLock::unlock() {
  std::deque<detail::WakeSlotPtr> to_wake;
  {
    std::lock_guard l(m_);
    writer_ = false;
    admit_locked(to_wake);
  }
  for (auto& s : to_wake) s->wake();
}

void FairRwLock::unlock_shared() {
  std::deque<detail::WakeSlotPtr> to_wake;
  {
    std::lock_guard l(m_);
    --readers_;
    admit_locked(to_wake);
  }
  for (auto& s : to_wake) s->wake();
}

}  // namespace nusk_ws_server::kit
