// The JACK client lock: an opening excludes every use, and every wait for the lock has a bound,
// after which the waiter does not hold it (and touches no client).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/jack/client_lock.hpp"

namespace {

namespace pjack = nusk_platform::jack;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An opening (which may free every client) waits until no client of ours is in use.
TEST(ClientLock, AnOpeningWaitsUntilNoClientIsInUse) {
  std::optional<pjack::ClientUse> use(std::in_place);
  ASSERT_TRUE(use->held());
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    pjack::Opening opening(Clock::now() + 60s);
    opened = opening.held();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(opened.load()) << "an opening ran while a client was in use";
  use.reset();
  opener.join();
  EXPECT_TRUE(opened.load());
}

// An opening that the server does not answer holds the lock for as long as the server stalls:
// whoever waits for it gives up at its bound without the lock, and gets it once the opening ends.
TEST(ClientLock, AWaitForAnOpeningEndsAtItsBoundWithoutTheLock) {
  std::optional<pjack::Opening> stalled(std::in_place, Clock::now() + 60s);
  ASSERT_TRUE(stalled->held());
  struct Case {
    const char* what;
    bool opening;
  };
  for (const Case c : {Case{"a use", false}, Case{"another opening", true}}) {
    SCOPED_TRACE(c.what);
    bool held = true;
    std::thread waiter([&] {
      if (c.opening) {
        pjack::Opening other(Clock::now() + 30ms);
        held = other.held();
      } else {
        pjack::ClientUse use(30ms);
        held = use.held();
      }
    });
    waiter.join();  // ends by itself: the bound, not the stalled opening, decides
    EXPECT_FALSE(held);
  }
  stalled.reset();
  pjack::ClientUse use(30ms);
  EXPECT_TRUE(use.held());
  bool beside = false;
  std::thread([&] { beside = pjack::ClientUse(30ms).held(); }).join();
  EXPECT_TRUE(beside) << "uses run side by side";
}

}  // namespace
