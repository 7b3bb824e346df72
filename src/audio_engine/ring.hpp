#pragma once
// The one lock-free single-producer, single-consumer ring of the engine. It carries control
// messages to the render thread, meter records from it and recording blocks both ways.
//
// A ring of capacity N holds exactly N values. Read and write positions are counters that only
// grow; the ring is full when they differ by N. Each end publishes its own position with release
// ordering and reads the other end's with acquire ordering, so a slot is handed over whole.
// Values are moved into and out of pre-built slots: with a movable type such as a buffer-holding
// block, push and pop never allocate or free.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace nusk_audio_engine::ring {

namespace detail {

template <class T>
struct Ring {
  explicit Ring(size_t capacity) : slots(capacity) {}

  std::vector<T> slots;
  // Positions on their own cache lines so the two threads do not share one.
  alignas(64) std::atomic<uint64_t> write{0};
  alignas(64) std::atomic<uint64_t> read{0};
};

}  // namespace detail

// How much room a ring has, as anyone may look at it without being its producer: it reads only the
// two positions. The answer may be stale by the time it is used; the producer checks again.
template <class T>
class RoomGauge {
 public:
  RoomGauge() = default;
  explicit RoomGauge(std::shared_ptr<const detail::Ring<T>> r) : r_(std::move(r)) {}
  explicit operator bool() const { return r_ != nullptr; }
  size_t free_slots() const {
    // Read apart, the two positions may have moved in between: the count is kept in range.
    const uint64_t w = r_->write.load(std::memory_order_acquire);
    const uint64_t rd = r_->read.load(std::memory_order_acquire);
    const size_t cap = r_->slots.size();
    if (rd >= w) return cap;
    return w - rd >= cap ? 0 : cap - static_cast<size_t>(w - rd);
  }

 private:
  std::shared_ptr<const detail::Ring<T>> r_;
};

template <class T>
class Producer {
 public:
  Producer() = default;
  explicit Producer(std::shared_ptr<detail::Ring<T>> r) : r_(std::move(r)) {}
  Producer(Producer&&) noexcept = default;
  Producer& operator=(Producer&&) noexcept = default;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  explicit operator bool() const { return r_ != nullptr; }
  size_t capacity() const { return r_->slots.size(); }

  // Moves `value` into the ring. A full ring refuses it and leaves `value` untouched.
  bool push(T&& value) {
    const uint64_t w = r_->write.load(std::memory_order_relaxed);
    if (w - cached_read_ >= r_->slots.size()) {
      cached_read_ = r_->read.load(std::memory_order_acquire);
      if (w - cached_read_ >= r_->slots.size()) return false;
    }
    r_->slots[w % r_->slots.size()] = std::move(value);
    r_->write.store(w + 1, std::memory_order_release);
    return true;
  }
  bool push(const T& value) {
    T copy = value;
    return push(std::move(copy));
  }

  // Copies values from the front of `values` while there is room; returns how many went in.
  // The whole batch is published with one store.
  size_t push_some(std::span<const T> values) {
    const uint64_t w = r_->write.load(std::memory_order_relaxed);
    const size_t cap = r_->slots.size();
    cached_read_ = r_->read.load(std::memory_order_acquire);
    const size_t room = cap - static_cast<size_t>(w - cached_read_);
    const size_t count = values.size() < room ? values.size() : room;
    for (size_t i = 0; i < count; ++i) r_->slots[(w + i) % cap] = values[i];
    if (count > 0) r_->write.store(w + count, std::memory_order_release);
    return count;
  }

  // A gauge of this ring's room for whoever waits for it without holding this end.
  RoomGauge<T> gauge() const { return RoomGauge<T>(r_); }

  // Free slots as this end sees them now.
  size_t free_slots() const {
    const uint64_t w = r_->write.load(std::memory_order_relaxed);
    return r_->slots.size() - static_cast<size_t>(w - r_->read.load(std::memory_order_acquire));
  }

 private:
  std::shared_ptr<detail::Ring<T>> r_;
  uint64_t cached_read_ = 0;
};

template <class T>
class Consumer {
 public:
  Consumer() = default;
  explicit Consumer(std::shared_ptr<detail::Ring<T>> r) : r_(std::move(r)) {}
  Consumer(Consumer&&) noexcept = default;
  Consumer& operator=(Consumer&&) noexcept = default;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  explicit operator bool() const { return r_ != nullptr; }
  size_t capacity() const { return r_->slots.size(); }

  // Moves the oldest value into `out`; false when the ring is empty. The slot goes back to the
  // producer at once.
  bool pop(T& out) {
    const uint64_t rd = r_->read.load(std::memory_order_relaxed);
    if (rd == cached_write_) {
      cached_write_ = r_->write.load(std::memory_order_acquire);
      if (rd == cached_write_) return false;
    }
    out = std::move(r_->slots[rd % r_->slots.size()]);
    r_->read.store(rd + 1, std::memory_order_release);
    return true;
  }

  // Values waiting as this end sees them now.
  size_t available() const {
    return static_cast<size_t>(r_->write.load(std::memory_order_acquire) -
                               r_->read.load(std::memory_order_relaxed));
  }

 private:
  std::shared_ptr<detail::Ring<T>> r_;
  uint64_t cached_write_ = 0;
};

// A new empty ring of exactly `capacity` slots (at least 1), split into its two ends.
template <class T>
std::pair<Producer<T>, Consumer<T>> make_ring(size_t capacity) {
  auto r = std::make_shared<detail::Ring<T>>(capacity == 0 ? 1 : capacity);
  return {Producer<T>(r), Consumer<T>(r)};
}

}  // namespace nusk_audio_engine::ring
