#pragma once
// Waiting for what another thread does: polls `pred` every 5 ms until it holds or `bound` has
// passed, then looks once more. The bound is generous (tests run on two loaded cores); a test
// that expects the predicate to stay false uses its own short bound.
#include <chrono>
#include <thread>

namespace nusk_test {

template <class P>
bool eventually(P&& pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace nusk_test
