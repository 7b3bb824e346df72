/*
 * Checks the ring's two ends from a single thread: values pushed at the producer come out of the
 * consumer in order, and a full ring refuses more. Moved buffers must keep their storage. A
 * separate test covers the floating-point mode that audio threads switch on.
 */
#include <gtest/gtest.h>

#include <thread>

#include "audio_engine/realtime.hpp"
#include "audio_engine/ring.hpp"

namespace {
using namespace nusk_audio_engine::ring;

TEST(Ring, HoldsExactlyItsCapacityAndKeepsOrder) {
  auto [p, c] = make_ring<int>(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(p.push(i));
  int refused = 99;
  EXPECT_FALSE(p.push(std::move(refused)));
  EXPECT_EQ(p.free_slots(), 0u);
  int v = -1;
  ASSERT_TRUE(c.pop(v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(p.push(4));  // the slot freed by the pop is usable at once
  for (int want = 1; want <= 4; ++want) {
    ASSERT_TRUE(c.pop(v));
    EXPECT_EQ(v, want);
  }
  EXPECT_FALSE(c.pop(v));
}

TEST(Ring, PushSomeFillsOnlyTheFreeSlots) {
  auto [p, c] = make_ring<int>(5);
  EXPECT_TRUE(p.push(100));
  EXPECT_TRUE(p.push(101));
  const int batch[] = {1, 2, 3, 4, 5};
  // Two of five slots are taken, so 1, 2 and 3 go in and 4 and 5 are left out.
  EXPECT_EQ(p.push_some(batch), 3u);
  EXPECT_EQ(c.available(), 5u);
  int v;
  for (int want : {100, 101, 1, 2, 3}) {
    ASSERT_TRUE(c.pop(v));
    EXPECT_EQ(v, want);
  }
}

TEST(Ring, MovesValuesWithoutCopyingTheirBuffers) {
  auto [p, c] = make_ring<std::vector<float>>(2);
  std::vector<float> block(1024, 1.0f);
  const float* data = block.data();
  ASSERT_TRUE(p.push(std::move(block)));
  std::vector<float> out;
  ASSERT_TRUE(c.pop(out));
  EXPECT_EQ(out.data(), data);
  // A refused push leaves the value with the caller.
  auto [p2, c2] = make_ring<std::vector<float>>(1);
  ASSERT_TRUE(p2.push(std::vector<float>(3)));
  std::vector<float> kept(7, 2.0f);
  EXPECT_FALSE(p2.push(std::move(kept)));
  EXPECT_EQ(kept.size(), 7u);
}

}  // namespace

namespace {

TEST(Realtime, FlushToZeroOnTheCallingThread) {
  // The mode belongs to the thread that sets it, so a short-lived thread keeps it from affecting
  // other tests.
  std::thread t([] {
    nusk_audio_engine::realtime::enable_flush_to_zero();
    EXPECT_TRUE(nusk_audio_engine::realtime::flush_to_zero_enabled());
    // The product, 1e-40, lies below the smallest normal float, about 1.18e-38. Volatile makes the
    // multiplication happen at run time, under the mode just set.
    volatile float tiny = 1e-30f;
    volatile float scale = 1e-10f;
    EXPECT_EQ(tiny * scale, 0.0f);  // a denormal result is flushed
  });
  t.join();
}

}  // namespace
