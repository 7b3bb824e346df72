#pragma once
// Fair async locks for coroutines, usable from plain threads too.
//
// Both locks serve waiters strictly in the order they asked: unlocking hands the lock to the
// first waiter directly, so a newcomer cannot overtake it. In the read-write lock a queued
// writer holds back every reader that arrives after it, and readers at the head of the queue
// are admitted together. Neither lock is poisoned by a holder that fails.
//
// Mutex<T> and RwLock<T> wrap a value the way the locks guard it: the value is reached only
// through a guard, which releases the lock when it goes out of scope; or, for the common case of
// a copy taken or a value put in, through get() and set(), which hold the lock for that alone.
//
// With g++ 12, bind what get() gives to a named local before using it
// (`auto cfg = co_await x.get();`): awaited as a function argument or in a range-for's
// initialiser, the temporary is freed twice.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/wake.hpp"

namespace nusk_ws_server::kit {

// The bare fair mutex.
class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  Task<void> lock();
  void lock_blocking();
  bool try_lock();
  void unlock();

 private:
  std::mutex m_;
  bool locked_ = false;
  std::deque<detail::WakeSlotPtr> waiters_;
};

// The bare fair read-write lock.
class FairRwLock {
 public:
  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  Task<void> lock();          // exclusive
  Task<void> lock_shared();   // shared
  void lock_blocking();
  void lock_shared_blocking();
  bool try_lock();
  bool try_lock_shared();
  void unlock();
  void unlock_shared();

 private:
  struct Waiter {
    bool writer;
    detail::WakeSlotPtr slot;
  };
  bool enter(bool writer, detail::WakeSlotPtr& slot);
  void admit_locked(std::deque<detail::WakeSlotPtr>& to_wake);

  std::mutex m_;
  size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// Exclusive access to the value of a Mutex<T> or RwLock<T>; releases the lock when destroyed.
template <class T, class Lock, void (Lock::*Release)()>
class BasicGuard {
 public:
  BasicGuard(Lock* lock, T* value) : lock_(lock), value_(value) {}
  BasicGuard(BasicGuard&& o) noexcept
      : lock_(std::exchange(o.lock_, nullptr)), value_(std::exchange(o.value_, nullptr)) {}
  BasicGuard& operator=(BasicGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      lock_ = std::exchange(o.lock_, nullptr);
      value_ = std::exchange(o.value_, nullptr);
    }
    return *this;
  }
  BasicGuard(const BasicGuard&) = delete;
  BasicGuard& operator=(const BasicGuard&) = delete;
  ~BasicGuard() { unlock(); }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  // Releases the lock early; the guard is empty afterwards.
  void unlock() {
    if (lock_) (lock_->*Release)();
    lock_ = nullptr;
    value_ = nullptr;
  }

 private:
  Lock* lock_;
  T* value_;
};

namespace detail {

// The copy taken out of a Mutex<T> or RwLock<T> and the value put in, each under the lock for
// that alone: get() under the shared side (the whole lock of a Mutex), set() under the exclusive
// side.
template <class Lock, class T>
class CopyInOut {
 public:
  // A copy of the value, or of what `part` picks out of it (a member pointer or a function of
  // the value).
  Task<T> get() {
    auto g = co_await self().lock_for_copy();
    co_return *g;
  }
  template <class Part>
  Task<std::decay_t<std::invoke_result_t<Part, const T&>>> get(Part part) {
    auto g = co_await self().lock_for_copy();
    co_return std::invoke(part, std::as_const(*g));
  }
  // Replaces the value; the old one is released under the lock too.
  Task<void> set(T value) {
    auto g = co_await self().lock_for_set();
    *g = std::move(value);
  }

 private:
  Lock& self() { return static_cast<Lock&>(*this); }
};

}  // namespace detail

template <class T>
class Mutex : public detail::CopyInOut<Mutex<T>, T> {
 public:
  using Guard = BasicGuard<T, FairMutex, &FairMutex::unlock>;

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}

  Task<Guard> lock() {
    co_await lock_.lock();
    co_return Guard(&lock_, &value_);
  }
  Guard lock_blocking() {
    lock_.lock_blocking();
    return Guard(&lock_, &value_);
  }
  std::optional<Guard> try_lock() {
    if (!lock_.try_lock()) return std::nullopt;
    return Guard(&lock_, &value_);
  }

 private:
  friend class detail::CopyInOut<Mutex<T>, T>;
  Task<Guard> lock_for_copy() { return lock(); }
  Task<Guard> lock_for_set() { return lock(); }

  FairMutex lock_;
  T value_{};
};

template <class T>
class RwLock : public detail::CopyInOut<RwLock<T>, T> {
 public:
  using WriteGuard = BasicGuard<T, FairRwLock, &FairRwLock::unlock>;
  using ReadGuard = BasicGuard<const T, FairRwLock, &FairRwLock::unlock_shared>;

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}

  Task<ReadGuard> read() {
    co_await lock_.lock_shared();
    co_return ReadGuard(&lock_, &value_);
  }
  Task<WriteGuard> write() {
    co_await lock_.lock();
    co_return WriteGuard(&lock_, &value_);
  }
  ReadGuard read_blocking() {
    lock_.lock_shared_blocking();
    return ReadGuard(&lock_, &value_);
  }
  WriteGuard write_blocking() {
    lock_.lock_blocking();
    return WriteGuard(&lock_, &value_);
  }
  std::optional<ReadGuard> try_read() {
    if (!lock_.try_lock_shared()) return std::nullopt;
    return ReadGuard(&lock_, &value_);
  }
  std::optional<WriteGuard> try_write() {
    if (!lock_.try_lock()) return std::nullopt;
    return WriteGuard(&lock_, &value_);
  }

 private:
  friend class detail::CopyInOut<RwLock<T>, T>;
  Task<ReadGuard> lock_for_copy() { return read(); }
  Task<WriteGuard> lock_for_set() { return write(); }

  FairRwLock lock_;
  T value_{};
};

}  // namespace nusk_ws_server::kit
