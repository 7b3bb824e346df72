// The async kit: fair locks, broadcast lag, bounded channels, one-shots, the blocking pool and
// the manual clock. Single-thread runs check the exact order of events; multi-thread runs check
// that the primitives hold under contention (and under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/blocking.hpp"
#include "kit/broadcast.hpp"
#include "kit/channel.hpp"
#include "kit/doorbell.hpp"
#include "kit/lock.hpp"
#include "kit/oneshot.hpp"

namespace kit = nusk_ws_server::kit;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The callable is moved into co_spawn, which keeps it for as long as its coroutine runs, so a
// lambda's captures by value outlive the caller's scope; what it captures by reference must
// outlive the coroutine. Nothing runs before the context is polled or run, and detached ignores an
// exception that escapes, so tests look at captured state instead.
template <class F>
void spawn(asio::io_context& ctx, F f) {
  asio::co_spawn(ctx, std::move(f), asio::detached);
}

// Posts the rest of the coroutine to the back of its own executor's queue, so handlers that are
// already queued run first. Tests use it to give others a turn in the middle of a critical
// section.
kit::Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace

TEST(StateKitMutex, WaitersAreServedInArrivalOrderAndTheLockIsHandedOver) {
  asio::io_context ctx;
  kit::Mutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  for (int i = 0; i < 5; ++i) {
    spawn(ctx, [&m, i]() -> kit::Task<void> {
      auto g = co_await m.lock();
      g->push_back(i);
      co_await yield();  // others get to run while this one holds the lock
    });
  }
  ctx.poll();  // all five queue up
  held->unlock();
  // Handed to the first waiter before it even runs: a newcomer cannot take the lock.
  EXPECT_FALSE(m.try_lock());
  ctx.poll();
  // A context that ran out of work is stopped, and a stopped context runs nothing more until
  // restart(). That is why tests call it before they poll the same context again.
  ctx.restart();
  ctx.poll();
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  // The first * opens the optional from try_lock(), the second reaches the vector under the lock.
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(StateKitMutex, HoldsUnderContentionFromCoroutinesAndThreads) {
  asio::io_context ctx;
  kit::Mutex<long> m;
  constexpr int kTasks = 64, kRounds = 50;
  for (int i = 0; i < kTasks; ++i) {
    spawn(ctx, [&m]() -> kit::Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        // The value is read, the lock is held across a yield, and only then is the sum written
        // back. If a second holder got in between, both would write the same v + 1 and the final
        // count would fall short.
        auto g = co_await m.lock();
        long v = *g;
        co_await yield();
        *g = v + 1;
      }
    });
  }
  // The coroutines are spawned before the threads start, so run() has work from the beginning and
  // does not return early. Each run() ends once all the coroutines have finished, which makes the
  // joins below enough to wait for them.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ctx] { ctx.run(); });
  std::thread plain([&m] {
    for (int r = 0; r < kRounds; ++r) {
      auto g = m.lock_blocking();
      *g += 1;
    }
  });
  plain.join();
  for (auto& t : threads) t.join();
  // 64 tasks of 50 rounds make 3200, and the plain thread adds 50 more: 3250.
  EXPECT_EQ(*m.lock_blocking(), long{kTasks * kRounds + kRounds});
}

// Each task logs "+name" when it gets the lock and "-name" when it lets go one yield later.
struct RwFixture {
  asio::io_context ctx;
  kit::RwLock<int> lock;
  // Written without a lock of its own: the coroutines run only inside poll() or run() on the
  // test's thread, and the test reads it between those calls.
  std::vector<std::string> log;

  // The name is taken by value and copied into the closure, since the coroutine runs long after
  // this call has returned.
  void reader(std::string name) {
    spawn(ctx, [this, name]() -> kit::Task<void> {
      auto g = co_await lock.read();
      log.push_back("+" + name);
      co_await yield();
      log.push_back("-" + name);
    });
  }
  void writer(std::string name) {
    spawn(ctx, [this, name]() -> kit::Task<void> {
      auto g = co_await lock.write();
      log.push_back("+" + name);
      co_await yield();
      log.push_back("-" + name);
    });
  }
  // restart() comes first because an earlier poll() may have left the context stopped. run()
  // returns only when every spawned task has ended, so a task that never gets the lock hangs the
  // test instead of leaving a short log.
  void run() {
    ctx.restart();
    ctx.run();
  }
};

TEST(StateKitRwLock, AQueuedWriterHoldsBackLaterReaders) {
  RwFixture f;
  auto r1 = f.lock.try_read();
  ASSERT_TRUE(r1);
  f.writer("w");
  f.reader("r2");
  f.ctx.poll();
  EXPECT_TRUE(f.log.empty());  // r2 waits behind w although only readers hold the lock
  // A newcomer is refused although r1 is only a reader: if readers could pass the queued writer, a
  // steady stream of them would keep it waiting for ever.
  EXPECT_FALSE(f.lock.try_read());
  r1->unlock();
  f.run();
  EXPECT_EQ(f.log, (std::vector<std::string>{"+w", "-w", "+r2", "-r2"}));
}

TEST(StateKitRwLock, ReadersAtTheHeadEnterTogetherUpToTheNextWriter) {
  RwFixture f;
  auto w0 = f.lock.try_write();
  ASSERT_TRUE(w0);
  f.reader("r1");
  f.reader("r2");
  f.writer("w2");
  f.reader("r3");
  f.ctx.poll();
  w0->unlock();
  f.run();
  // Once w0 lets go, r1 and r2 enter together, so both log their "+" before either comes back from
  // its yield. w2 needs both of them gone, and r3, though a reader, stays behind w2 because it
  // arrived later.
  EXPECT_EQ(f.log, (std::vector<std::string>{"+r1", "+r2", "-r1", "-r2", "+w2", "-w2", "+r3",
                                              "-r3"}));
}

TEST(StateKitRwLock, WritersExcludeEveryoneUnderContention) {
  asio::io_context ctx;
  kit::RwLock<std::pair<long, long>> lock;  // both halves always equal outside a write
  std::atomic<int> torn{0};
  for (int i = 0; i < 32; ++i) {
    spawn(ctx, [&, i]() -> kit::Task<void> {
      for (int r = 0; r < 40; ++r) {
        // For each i, (i + r) % 4 is 0 in exactly 10 of the 40 rounds, so the 32 tasks write 32 *
        // 10 = 320 times in all, whatever order they run in.
        if ((i + r) % 4 == 0) {
          auto g = co_await lock.write();
          ++g->first;
          // The halves differ by one while the writer is suspended here. A reader admitted in this
          // gap would see them unequal and raise torn.
          co_await yield();
          ++g->second;
        } else {
          auto g = co_await lock.read();
          // The counter is atomic because several readers may hold the lock at once on different
          // threads.
          if (g->first != g->second) ++torn;
          co_await yield();
        }
      }
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& t : threads) t.join();
  auto g = lock.read_blocking();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(g->first, 32 * 10);
  EXPECT_EQ(g->second, g->first);
}

using Recv = kit::BroadcastRecv<int>;
using St = Recv::Status;

TEST(StateKitLocks, GetCopiesOutAndSetPutsInEachUnderTheLock) {
  asio::io_context ctx;
  struct Pair {
    std::vector<int> list;
    int number = 0;
  };
  kit::Mutex<Pair> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::optional<Pair> copy;
  std::optional<int> number;
  std::optional<size_t> size;
  spawn(ctx, [&]() -> kit::Task<void> {
    Pair p;
    p.list = {1, 2};
    p.number = 7;
    co_await m.set(std::move(p));
    Pair got = co_await m.get();
    copy = std::move(got);
    // With a member pointer or a function, get() gives what that selects from the value instead of
    // the whole of it: 7 here, and the list's size, 2, in the next call.
    const int n = co_await m.get(&Pair::number);
    number = n;
    const size_t sz = co_await m.get([](const Pair& v) { return v.list.size(); });
    size = sz;
  });
  ctx.poll();
  EXPECT_FALSE(copy);  // nothing gets past a holder
  held->unlock();
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->list, (std::vector<int>{1, 2}));
  EXPECT_EQ(number, 7);
  EXPECT_EQ(size, 2u);
  // What get() gave is a copy: the value under the lock is its own.
  copy->list.push_back(3);
  // The guard is a temporary that lives to the end of this statement, long enough for the
  // comparison to read the list under the lock.
  EXPECT_EQ((*m.try_lock())->list, (std::vector<int>{1, 2}));

  // On a reader-writer lock get() is a reader and set() a writer.
  kit::RwLock<int> rw;
  auto reading = rw.try_read();
  ASSERT_TRUE(reading);
  std::optional<int> read;
  bool written = false;
  spawn(ctx, [&]() -> kit::Task<void> {
    const int v = co_await rw.get();
    read = v;
  });
  spawn(ctx, [&]() -> kit::Task<void> {
    co_await rw.set(5);
    written = true;
  });
  ctx.restart();
  ctx.poll();
  // The int under the lock was never set, so the reader sees its initial 0. set(5) is still
  // waiting behind the reader held by the test.
  EXPECT_EQ(read, 0);  // shared with the reader that holds the lock
  EXPECT_FALSE(written);
  reading->unlock();
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(written);
  EXPECT_EQ(**rw.try_read(), 5);
}

TEST(StateKitBroadcast, WithoutReceiversASendIsDroppedAndLateSubscribersSeeOnlyLaterMessages) {
  kit::BroadcastSender<int> tx(256);
  EXPECT_FALSE(tx.send(1));
  auto early = tx.subscribe();
  EXPECT_TRUE(tx.send(2));
  auto late = tx.subscribe();
  EXPECT_TRUE(tx.send(3));
  // The three calls run from left to right, since each declarator is completed before the next one
  // begins; a gets 2, b gets 3 and c finds nothing left.
  auto a = early.try_recv(), b = early.try_recv(), c = early.try_recv();
  EXPECT_EQ(a.status, St::Ok);
  EXPECT_EQ(*a.value, 2);
  EXPECT_EQ(*b.value, 3);
  EXPECT_EQ(c.status, St::Empty);
  auto d = late.try_recv();
  EXPECT_EQ(*d.value, 3);
  EXPECT_EQ(late.try_recv().status, St::Empty);
}

TEST(StateKitBroadcast, ALaggingReceiverIsToldHowManyItMissedAndResumesAtTheOldestKept) {
  kit::BroadcastSender<int> tx(256);
  auto rx = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(tx.send(i));  // never waits, however far behind rx is
    // This receiver reads after each send and so never falls behind, which shows that the lag of
    // rx is its own and does not affect others.
    EXPECT_EQ(*fast.try_recv().value, i);
  }
  auto lag = rx.try_recv();
  EXPECT_EQ(lag.status, St::Lagged);
  // 300 messages went into 256 slots, so the oldest 300 - 256 = 44, numbered 0 to 43, are gone and
  // reading resumes at 44.
  EXPECT_EQ(lag.missed, 44u);
  for (int i = 44; i < 300; ++i) {
    auto r = rx.try_recv();
    ASSERT_EQ(r.status, St::Ok);
    EXPECT_EQ(*r.value, i);
  }
  EXPECT_EQ(rx.try_recv().status, St::Empty);
}

TEST(StateKitBroadcast, AWaitingReceiverWakesOnSendAndEndsWithClosedAfterDraining) {
  asio::io_context ctx;
  // Held in an optional so that reset() can destroy the only sender in the middle of the test.
  std::optional<kit::BroadcastSender<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  std::vector<std::string> seen;
  spawn(ctx, [&]() -> kit::Task<void> {
    for (;;) {
      auto r = co_await rx.recv();
      if (r.status == St::Closed) {
        seen.push_back("closed");
        co_return;
      }
      seen.push_back(r.status == St::Lagged ? "lag" + std::to_string(r.missed)
                                            : std::to_string(*r.value));
    }
  });
  ctx.poll();
  EXPECT_TRUE(seen.empty());
  tx->send(7);
  // No restart() is needed here: the coroutine suspended in recv() still counts as work, so the
  // earlier poll() did not stop the context.
  ctx.poll();
  // The context is not polled during these sends, so the receiver cannot take any in between. Of
  // 10 to 15 the four slots keep 12 to 15, hence "lag2", and those four are still delivered before
  // "closed" although the sender is already gone.
  for (int i = 0; i < 6; ++i) tx->send(10 + i);  // 6 into 4 slots while the receiver sleeps
  tx.reset();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"7", "lag2", "12", "13", "14", "15", "closed"}));
}

TEST(StateKitBroadcast, AWaitWithADeadlineEndsEmptyWhenNothingCameByThen) {
  asio::io_context ctx;
  kit::ManualClock clock;
  kit::BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  std::vector<std::string> seen;
  spawn(ctx, [&]() -> kit::Task<void> {
    for (int i = 0; i < 2; ++i) {
      // Both rounds begin before the clock moves, so both deadlines are one second after the
      // start. The first round ends early with 5, the second is still waiting at 999 ms and ends
      // at exactly 1 s.
      auto r = co_await rx.recv_until(clock, clock.now() + 1s);
      seen.push_back(r.status == St::Empty ? "empty" : std::to_string(*r.value));
    }
  });
  ctx.poll();
  tx.send(5);  // before the deadline: taken at once
  ctx.restart();
  ctx.poll();
  clock.advance(999ms);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"5"}));
  clock.advance(1ms);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"5", "empty"}));
}

TEST(StateKitBroadcast, ManyThreadsSendWhileReceiversRead) {
  kit::BroadcastSender<int> tx(256);
  std::vector<std::thread> readers;
  std::atomic<int> ready{0};
  std::vector<uint64_t> totals(3);
  std::optional<kit::BroadcastSender<int>> extra(tx);
  for (int r = 0; r < 3; ++r) {
    // The subscription is made in the capture, on the test's thread, before the reader thread
    // exists. All three receivers are thus in place before the first send, without which a total
    // could stay under 4000.
    readers.emplace_back([&, r, rx = tx.subscribe()]() mutable {
      ++ready;
      for (;;) {
        auto m = rx.recv_blocking();
        if (m.status == St::Closed) return;
        // A lag counts for as many messages as it skipped, so the total reaches 4 * 1000 however
        // the threads interleave. Each reader writes only its own element, and the totals are read
        // after the joins.
        totals[r] += m.status == St::Lagged ? m.missed : 1;
      }
    });
  }
  while (ready.load() < 3) std::this_thread::yield();
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([tx]() {
      for (int i = 0; i < 1000; ++i) tx.send(i);
    });
  for (auto& s : senders) s.join();
  {
    auto drop = std::move(tx);
  }
  // This is the last sender left: the threads' copies ended with them and tx was moved away and
  // dropped. Only now do the readers get Closed and return; with a sender still alive, the joins
  // below would hang.
  extra.reset();
  for (auto& r : readers) r.join();
  for (auto t : totals) EXPECT_EQ(t, 4000u);  // every message either seen or counted as missed
}

TEST(StateKitChannel, SendWaitsWhileFullAndWaitingSendersGoInTheirOrder) {
  asio::io_context ctx;
  auto [tx, rx] = kit::channel<int>(4);
  for (int i = 0; i < 4; ++i) {
    int v = i;
    EXPECT_TRUE(tx.try_send(v));
  }
  int five = 5;
  EXPECT_FALSE(tx.try_send(five));
  std::vector<std::string> log;
  for (int v : {100, 200}) {
    spawn(ctx, [&, v, tx]() -> kit::Task<void> {
      bool ok = co_await tx.send(v);
      log.push_back("sent " + std::to_string(v) + (ok ? "" : " failed"));
    });
  }
  ctx.poll();
  EXPECT_TRUE(log.empty());
  // Taking 0 leaves 1, 2 and 3, and the free slot goes to 100, the first in the queue of senders.
  // 200 waits on until 1 is taken as well.
  EXPECT_EQ(*rx.try_recv(), 0);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"sent 100"}));
  // The freed slot went to the waiting sender, not to a newcomer.
  int six = 6;
  EXPECT_FALSE(tx.try_send(six));
  EXPECT_EQ(*rx.try_recv(), 1);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"sent 100", "sent 200"}));
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{2, 3, 100, 200}));
}

// A send with a deadline: room that comes before it is taken (in the senders' order), none by then
// leaves the value with the caller, and a receiver gone ends the wait at once.
TEST(StateKitChannel, ASendWithADeadlineEndsWithRoomOrWithoutIt) {
  asio::io_context ctx;
  kit::ManualClock clock;
  auto [tx, rx0] = kit::channel<std::string>(1);
  auto rx = std::make_optional(std::move(rx0));
  std::string first = "queued";
  EXPECT_TRUE(tx.try_send(first));
  std::map<std::string, std::pair<kit::SendResult, std::string>> ended;  // result, what the caller kept
  const auto send = [&](std::string name, std::chrono::seconds within) {
    spawn(ctx, [&, name, within, tx = tx]() -> kit::Task<void> {
      // The value lives in the coroutine and is recorded together with the result, which shows
      // whether a send that failed left it untouched.
      std::string v = name;
      const auto r = co_await tx.send_until(v, clock, clock.now() + within);
      ended[name] = {r, v};
    });
    ctx.restart();
    ctx.poll();
  };
  send("late", 1s);
  send("patient", 5s);
  EXPECT_TRUE(ended.empty());
  // Reaches the deadline of "late" but not that of "patient", which has four seconds left. "late"
  // was ahead in the queue, so giving up must also take it out of the way of the sender behind it.
  clock.advance(1s);
  ctx.restart();
  ctx.poll();
  ASSERT_EQ(ended.count("late"), 1u);
  EXPECT_EQ(ended["late"], std::pair(kit::SendResult::TimedOut, std::string("late")));
  EXPECT_EQ(*rx->try_recv(), "queued");  // room, handed to the sender still waiting
  ctx.restart();
  ctx.poll();
  // Only the result is compared, since a value that was sent need not remain with the caller.
  EXPECT_EQ(ended["patient"].first, kit::SendResult::Sent);
  EXPECT_EQ(*rx->try_recv(), "patient");
  EXPECT_FALSE(rx->try_recv()) << "the sender that gave up sent nothing";
  std::string again = "again";
  EXPECT_TRUE(tx.try_send(again)) << "and holds no room";
  send("closed", 5s);
  // The channel is full with "again", so the sender is waiting when the receiver goes. The clock
  // does not move, so only the loss of the receiver can end that wait.
  rx.reset();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(ended["closed"], std::pair(kit::SendResult::Closed, std::string("closed")));
}

TEST(StateKitChannel, AGoneReceiverFailsWaitingAndLaterSendsAndDropsWhatWasQueued) {
  asio::io_context ctx;
  auto [tx, rx0] = kit::channel<std::shared_ptr<int>>(1);
  auto queued = std::make_shared<int>(1);
  auto rx = std::make_optional(std::move(rx0));
  auto copy = queued;
  EXPECT_TRUE(tx.try_send(copy));
  std::optional<bool> waiting_result;
  spawn(ctx, [&, tx = tx]() -> kit::Task<void> {
    waiting_result = co_await tx.send(std::make_shared<int>(2));
  });
  ctx.poll();
  // Tests that the optional is still empty, meaning that the send has not ended. Further down it
  // is compared with false, which needs a result to be there.
  EXPECT_FALSE(waiting_result);
  // One reference is queued's own and one is in the channel; copy gave its reference away when it
  // was sent.
  EXPECT_EQ(queued.use_count(), 2);
  rx.reset();
  EXPECT_EQ(queued.use_count(), 1);  // the queued value was released with the receiver
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(waiting_result, false);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send_blocking(std::make_shared<int>(3)));
}

TEST(StateKitChannel, ReceiveEndsWhenEverySenderIsGone) {
  asio::io_context ctx;
  auto [tx0, rx] = kit::channel<int>();
  std::optional<kit::Sender<int>> a(std::move(tx0));
  // A copy of a sender is a sender in its own right, and the channel stays open until both a and b
  // are gone.
  std::optional<kit::Sender<int>> b(*a);
  std::vector<std::optional<int>> got;
  spawn(ctx, [&]() -> kit::Task<void> {
    for (;;) {
      auto v = co_await rx.recv();
      got.push_back(v);
      if (!v) co_return;
    }
  });
  ctx.poll();
  EXPECT_TRUE(a->send_blocking(1));
  a.reset();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(got.size(), 1u);  // one sender left: still waiting
  b.reset();
  ctx.restart();
  ctx.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

TEST(StateKitChannel, ManyProducersOneConsumerAcrossThreads) {
  auto [tx, rx] = kit::channel<int>(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send_blocking(p * 1000 + i));
    });
  { auto drop = std::move(tx); }
  std::vector<int> last(4, -1);
  int count = 0;
  // Ends with the empty optional that comes once every sender is gone. The test's own tx was
  // dropped above for this reason: if it were kept, the loop would wait for ever after the last
  // value.
  while (auto v = rx.recv_blocking()) {
    // Values carry their producer in the thousands: 2003 is value 3 of producer 2. With i below
    // 500 the two parts cannot run into each other.
    const int p = *v / 1000, i = *v % 1000;
    EXPECT_EQ(i, last[p] + 1);  // each producer's values arrive in its order
    last[p] = i;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 2000);
}

TEST(StateKitChannel, OnSendIsToldOfEveryValueSentUntilTheReceiverCloses) {
  auto [tx, rx] = kit::channel<int>(4);
  std::atomic<int> told{0};
  rx.on_send([&] { told.fetch_add(1); });
  int one = 1;
  EXPECT_TRUE(tx.try_send(one));
  std::thread other([tx = tx] { ASSERT_TRUE(tx.send_blocking(2)); });
  other.join();
  // Both ways of sending are counted, and so are sends from another thread; joining that thread
  // first makes the count final here.
  EXPECT_EQ(told.load(), 2);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_FALSE(rx.try_recv());
  rx.close();
  int three = 3;
  EXPECT_FALSE(tx.try_send(three));
  EXPECT_EQ(told.load(), 2);
}

TEST(StateKitDoorbell, ARingWakesTheWaiterOrIsKeptForTheNextWait) {
  asio::io_context ctx;
  kit::Doorbell bell(ctx.get_executor());
  // Far enough away that only a ring can end the first two waits while the test runs.
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  int woken = 0;
  const auto wait = [&]() -> kit::Task<void> {
    co_await bell.wait_until(far);
    ++woken;
  };
  // Rung before the wait: the wait returns at once.
  bell.ring();
  spawn(ctx, wait);
  ctx.poll();
  EXPECT_EQ(woken, 1);
  // Rung by another thread while the waiter sleeps.
  spawn(ctx, wait);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(woken, 1);
  // The temporary thread is joined in the same statement, so the ring has happened before the
  // context is polled again.
  std::thread([&] { bell.ring(); }).join();
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(woken, 2);
  // A deadline already passed ends the wait without a ring.
  spawn(ctx, [&]() -> kit::Task<void> {
    co_await bell.wait_until(std::chrono::steady_clock::now());
    ++woken;
  });
  ctx.restart();
  ctx.run();
  EXPECT_EQ(woken, 3);
}

TEST(StateKitOneshot, DeliversAValueOrReportsADroppedSender) {
  asio::io_context ctx;
  auto [tx1, rx1] = kit::oneshot<std::string>();
  auto [tx2, rx2] = kit::oneshot<std::string>();
  std::vector<std::optional<std::string>> got;
  // The receivers move into the closure, which lives as long as the coroutine. If they stayed in
  // the test's scope only as moved-from or dropped handles, nothing would be left to wait on.
  spawn(ctx, [&, r1 = std::move(rx1), r2 = std::move(rx2)]() mutable -> kit::Task<void> {
    got.push_back(co_await r1.wait());
    got.push_back(co_await r2.wait());
  });
  ctx.poll();
  // Sending is called on an rvalue because a one-shot sender is used up by it.
  EXPECT_TRUE(std::move(tx1).send("done"));
  { auto drop = std::move(tx2); }
  ctx.restart();
  ctx.run();
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"done", std::nullopt}));

  // Blocking waits from a plain thread, the sender on another.
  auto [tx3, rx3] = kit::signal();
  auto [tx4, rx4] = kit::signal();
  std::thread t([s3 = std::move(tx3), s4 = std::move(tx4)]() mutable {
    std::move(s3).send({});
    auto drop = std::move(s4);
  });
  EXPECT_TRUE(rx3.wait_blocking().has_value());
  EXPECT_FALSE(rx4.wait_blocking().has_value());
  t.join();
}

TEST(StateKitOneshot, SenderSeesAGoneReceiver) {
  auto [tx, rx] = kit::oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(std::move(tx).send(1));
}

TEST(StateKitOneshot, TimedWaitFollowsTheInjectedClock) {
  asio::io_context ctx;
  kit::ManualClock clock;
  auto [tx, rx] = kit::signal();
  auto [tx2, rx2] = kit::signal();
  std::vector<std::string> log;
  auto name = [](kit::OneshotResult<kit::Unit>::Status s) {
    using S = kit::OneshotResult<kit::Unit>::Status;
    return s == S::Value ? "value" : s == S::Closed ? "closed" : "timeout";
  };
  spawn(ctx, [&, r = std::move(rx), r2 = std::move(rx2)]() mutable -> kit::Task<void> {
    // The first wait runs from 0 to 10 s on the manual clock and times out. Only then does the
    // second begin, with a deadline at 20 s, which is why a single timer is pending after the
    // first poll.
    log.push_back(name((co_await r.wait_for(clock, 10s)).status));
    log.push_back(name((co_await r2.wait_for(clock, 10s)).status));
  });
  ctx.poll();
  EXPECT_EQ(clock.pending(), 1u);
  clock.advance(9s);
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(log.empty());
  clock.advance(1s);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"timeout"}));
  std::move(tx).send({});  // a reply after the timeout changes nothing
  std::move(tx2).send({});
  ctx.restart();
  ctx.run();
  EXPECT_EQ(log, (std::vector<std::string>{"timeout", "value"}));
  EXPECT_EQ(clock.pending(), 0u);  // the second wait's timer was cancelled
}

TEST(StateKitClock, SleepEndsWhenTheManualClockPassesTheDeadline) {
  asio::io_context ctx;
  kit::ManualClock clock;
  bool woke = false;
  spawn(ctx, [&]() -> kit::Task<void> {
    co_await kit::sleep_for(clock, 50ms);
    woke = true;
  });
  // Lets the coroutine reach its sleep while the clock is still at its start, which fixes the
  // deadline at 50 ms. Advancing first would push the deadline back by 49 ms.
  ctx.poll();
  clock.advance(49ms);
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  ctx.restart();
  ctx.run();
  EXPECT_TRUE(woke);
}

TEST(StateKitBlocking, ABlockingTaskDoesNotHoldUpItsAsyncWorker) {
  kit::BlockingPool pool;
  asio::io_context ctx;  // run by one thread only
  std::latch release(1);
  std::vector<std::string> log;
  std::thread::id io_thread, task_thread;
  spawn(ctx, [&]() -> kit::Task<void> {
    io_thread = std::this_thread::get_id();
    int v = co_await kit::run_blocking(pool, [&] {
      task_thread = std::this_thread::get_id();
      // If the task ran on the io thread, this wait would block the very thread that has to run
      // the coroutine counting the latch down, and the test would hang.
      release.wait();  // blocks until the other coroutine has run on the io thread
      return 42;
    });
    log.push_back("result " + std::to_string(v));
  });
  spawn(ctx, [&]() -> kit::Task<void> {
    co_await yield();
    log.push_back("other ran");
    release.count_down();
  });
  ctx.run();
  // The order is certain: "other ran" is logged before the latch opens, and the task cannot return
  // 42 until it has. Both coroutines run on the thread inside ctx.run(), so log needs no lock.
  EXPECT_EQ(log, (std::vector<std::string>{"other ran", "result 42"}));
  EXPECT_NE(io_thread, task_thread);

  auto h = kit::spawn_blocking(pool, [] {});
  EXPECT_TRUE(h.join_blocking().has_value());
}

// Whoever joins a task finds what the task held already released; the release here takes a while,
// so a result sent before it would be seen first.
TEST(StateKitBlocking, WhatATaskHeldIsReleasedBeforeItsResultArrives) {
  struct SlowToRelease {
    std::shared_ptr<std::atomic<bool>> released;
    explicit SlowToRelease(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
    // Moving empties the source's shared_ptr, so the destructors of moved-from objects return at
    // once and only the final holder sleeps and sets the flag.
    SlowToRelease(SlowToRelease&&) = default;
    ~SlowToRelease() {
      if (!released) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released->store(true);
    }
  };
  kit::BlockingPool pool(1);
  // Covers tasks that return nothing as well as tasks that return a value.
  for (bool with_result : {false, true}) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    if (with_result) {
      auto h = kit::spawn_blocking(pool, [held = SlowToRelease(released)] { return 7; });
      EXPECT_EQ(h.join_blocking(), 7);
    } else {
      auto h = kit::spawn_blocking(pool, [held = SlowToRelease(released)] {});
      EXPECT_TRUE(h.join_blocking());
    }
    EXPECT_TRUE(released->load()) << "with a result: " << with_result;
  }
}

TEST(StateKitBlocking, LongTasksDoNotStarveLaterOnes) {
  kit::BlockingPool pool(8);
  // Opens only when all four tasks have started. The first three stay blocked on finish until
  // after that, so a fourth task queued behind them would leave the test waiting here for ever.
  std::latch all_started(4);
  std::latch finish(1);
  std::vector<kit::JoinHandle<kit::Unit>> long_tasks;
  for (int i = 0; i < 3; ++i)
    long_tasks.push_back(kit::spawn_blocking(pool, [&] {
      all_started.count_down();
      finish.wait();
    }));
  // A fourth task gets a thread of its own although three are busy.
  auto h = kit::spawn_blocking(pool, [&] { all_started.count_down(); });
  all_started.wait();
  finish.count_down();
  EXPECT_TRUE(h.join_blocking());
  for (auto& t : long_tasks) EXPECT_TRUE(t.join_blocking());
  // One thread per task that had to run at the same time, although the pool may grow to 8.
  EXPECT_EQ(pool.thread_count(), 4u);
}

TEST(StateKitBlocking, WaitIdleReturnsOnceQueuedAndRunningTasksHaveEnded) {
  kit::BlockingPool pool(1);
  EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(0)));
  std::latch started(1);
  std::latch finish(1);
  std::atomic<int> done{0};
  pool.submit([&] {
    started.count_down();
    finish.wait();
    ++done;
  });
  pool.submit([&] { ++done; });  // queued behind the first on the single thread
  // Makes sure that the first task is running, and so holds the only thread, before the pool is
  // asked whether it is idle.
  started.wait();
  EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(20)));
  finish.count_down();
  // The 30 s are only an upper bound for a slow machine. Since the wait covers queued tasks too,
  // done must be 2 when it returns true.
  EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(done.load(), 2);
}
