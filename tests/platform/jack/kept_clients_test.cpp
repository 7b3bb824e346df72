// A shutdown seen by one client of ours reaches every client made for that server, and only those:
// a late callback of an old client leaves the clients made for the next server alone. And no client
// opens after a shutdown until every client of the server that went has heard of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/log.hpp"
#include "platform/jack/kept_clients.hpp"

namespace {

namespace pjack = nusk_platform::jack;
using namespace std::chrono_literals;

TEST(ClientLives, AShutdownReachesTheClientsOfThatServerOnly) {
  pjack::ClientLife first, second;
  pjack::server_shut_down(first);
  EXPECT_TRUE(first.server_gone());
  EXPECT_TRUE(second.server_gone()) << "a client whose own callback never ran was not told";

  EXPECT_EQ(second.stamp().gone(), pjack::ClientGone::ServerShutDown);

  pjack::ClientLife next;  // made for the server started again
  pjack::server_shut_down(second);  // that client's callback, late
  EXPECT_FALSE(next.server_gone());

  pjack::server_shut_down(next);
  EXPECT_TRUE(next.server_gone());
}

pjack::ClientLife& life_of(void* arg) { return *static_cast<pjack::ClientLife*>(arg); }

// libjack's thread that tells a client of the shutdown: it runs the callback, then goes on until
// `end` is set.
std::thread telling_thread(pjack::ClientLife& life, std::atomic<bool>& end) {
  return std::thread([&] {
    pjack::on_shutdown<&life_of>(&life);
    while (!end.load()) std::this_thread::sleep_for(1ms);
  });
}

TEST(ClientLives, AnOpeningAfterAShutdownWaitsUntilEveryOldClientIsDoneWithIt) {
  pjack::ClientLife first, second;
  auto closed = std::make_unique<pjack::ClientLife>();
  pjack::watch(first);
  pjack::watch(second);
  pjack::watch(*closed);
  EXPECT_TRUE(pjack::await_old_clients(0ms)) << "no shutdown seen: nothing to wait for";

  std::atomic<bool> first_ends{false}, second_ends{false};
  std::thread first_thread = telling_thread(first, first_ends);
  while (first.shutdown_thread.load() == 0) std::this_thread::sleep_for(1ms);
  closed.reset();  // closed while its server ran: not waited for
  std::atomic<int> step{0};
  std::thread opener([&] {
    EXPECT_TRUE(pjack::await_old_clients(60s));
    step = 1;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(step.load(), 0) << "opened before the second client heard of the shutdown";

  pjack::ClientLife next;  // a client of the next server, which hears nothing: not waited for
  pjack::watch(next);
  std::thread second_thread = telling_thread(second, second_ends);
  while (second.shutdown_thread.load() == 0) std::this_thread::sleep_for(1ms);
  first_ends = true;
  first_thread.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(step.load(), 0) << "opened while the thread that told the second client still ran";

  second_ends = true;
  second_thread.join();
  opener.join();
  EXPECT_EQ(step.load(), 1);
  EXPECT_TRUE(pjack::await_old_clients(0ms));
}

TEST(ClientLives, AClientNeverDoneWithTheShutdownIsWaitedForOnce) {
  pjack::ClientLife deaf, teller;
  pjack::watch(deaf);
  pjack::watch(teller);
  std::atomic<bool> ends{true};
  telling_thread(teller, ends).join();
  nusk_core::LogCapture log;
  EXPECT_FALSE(pjack::await_old_clients(20ms));
  EXPECT_THAT(log.entries(), testing::Contains(testing::HasSubstr(
                                 "WARN nusk_platform::jack: 1 of our JACK clients were not done with their "
                                 "server's shutdown within 20 ms")));

  pjack::ClientLife later;  // the next server shuts down too: only its own clients are waited for
  pjack::watch(later);
  telling_thread(later, ends).join();
  EXPECT_TRUE(pjack::await_old_clients(20ms)) << "the client never told was waited for again";
}

}  // namespace

// libjack frees every client of the process inside the next opening once any client (one without
// a shutdown callback of ours among them) was told its server went. Its message says so: every
// client opened before it counts as gone from then on, the one whose opening did it does not, and
// no other message counts.
TEST(ClientLives, LibjacksCleanUpLetsGoEveryClientOpenedBeforeIt) {
  pjack::ClientLife before;
  // Kept as a value, as a thread that outlives the client's life keeps it.
  const pjack::ClientStamp stamp = before.stamp();
  pjack::note_libjack_error("Cannot connect to server socket err = No such file or directory");
  pjack::note_libjack_error(nullptr);
  EXPECT_FALSE(before.server_gone());
  EXPECT_EQ(stamp.gone(), pjack::ClientGone::No);

  pjack::ClientLife opening;  // made before its opening, as every client of ours is
  const uint64_t cleanups = pjack::libjack_cleanups();
  pjack::note_libjack_error("Jack server was closed but clients are still allocated, cleanup...");
  opening.opened(pjack::libjack_cleanups());
  EXPECT_EQ(pjack::libjack_cleanups(), cleanups + 1);
  EXPECT_TRUE(before.server_gone()) << "a client libjack freed would be used again";
  EXPECT_EQ(stamp.gone(), pjack::ClientGone::FreedByLibjack);
  EXPECT_FALSE(opening.server_gone());
  pjack::ClientLife later;
  EXPECT_FALSE(later.server_gone());
}

