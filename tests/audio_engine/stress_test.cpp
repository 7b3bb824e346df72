// Threaded checks of the lock-free hand-offs; meant to be run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_engine/input.hpp"
#include "audio_engine/recording.hpp"
#include "audio_engine/ring.hpp"

namespace {
using namespace nusk_audio_engine;

// Runs one writing thread against one reading thread for each hand-off structure and lets the
// reader assert what it sees. Writers fill a whole block or list with a single value that grows
// over time, so a torn read shows up as mixed values and a stale one as a step back. The first
// ring test must deliver every value; the others may skip some but not go backwards or mix. Where
// a done flag is used, it is set after the last write, and the reader loops until it sees it.
TEST(Stress, RingDeliversEveryValueInOrder) {
  constexpr uint64_t kCount = 200000;
  auto [p, c] = ring::make_ring<uint64_t>(64);
  std::thread producer([&p] {
    for (uint64_t i = 0; i < kCount;) {
      if (p.push(i)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  uint64_t expected = 0;
  while (expected < kCount) {
    uint64_t v;
    if (c.pop(v)) {
      ASSERT_EQ(v, expected);
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
}

TEST(Stress, BlocksCirculateWithoutTearing) {
  // The render side fills blocks with one value per cycle; the writer checks each block whole
  // and gives it back.
  auto [audio, writer] = recording::create_recording_ring(2);
  constexpr uint64_t kCycles = 20000;
  std::atomic<bool> done{false};
  // The audio end is moved into the closure, so this thread alone owns it; mutable is needed
  // because popping and pushing change it.
  std::thread render([&, a = std::move(audio)]() mutable {
    std::vector<float> l(256), r(256);
    for (uint64_t cycle = 0; cycle < kCycles; ++cycle) {
      recording::RecordingBlock b;
      if (!a.free_consumer.pop(b)) {
        std::this_thread::yield();
        // The cycle number still advances, so a cycle without a free block is lost. The reader
        // must therefore accept gaps and asks only for growing values.
        continue;
      }
      std::fill(l.begin(), l.end(), float(cycle));
      std::fill(r.begin(), r.end(), float(cycle));
      // Frame counts run from 64 to 255, which varies the block length and stays within the 256
      // samples of l and r.
      b.write_interleaved(l, r, 64 + cycle % 192);
      EXPECT_TRUE(a.filled_producer.push(std::move(b)));
    }
    done = true;
  });
  uint64_t blocks = 0;
  // Below the first possible value, so cycle 0 passes the strict comparison.
  float last = -1.0f;
  for (;;) {
    recording::RecordingBlock b;
    if (writer.filled_consumer.pop(b)) {
      const float v = b.samples[0];
      ASSERT_GT(v, last);
      for (uint64_t i = 0; i < b.channels * b.frames; ++i) ASSERT_EQ(b.samples[i], v);
      last = v;
      ++blocks;
      ASSERT_TRUE(writer.free_producer.push(std::move(b)));
    } else if (done) {
      // A last block may arrive between the failed pop above and the reading of done, so the ring
      // is tried once more before leaving.
      if (!writer.filled_consumer.pop(b)) break;
      ASSERT_TRUE(writer.free_producer.push(std::move(b)));
      ++blocks;
    } else {
      std::this_thread::yield();
    }
  }
  render.join();
  // Guards against a run that passes because no block was ever checked.
  EXPECT_GT(blocks, 0u);
}

TEST(Stress, TripleBufferHandsOverWholeBlocks) {
  stream::SharedInputBuffer buf(4, 64);
  constexpr int kPublishes = 50000;
  std::atomic<bool> done{false};
  std::thread capture([&] {
    std::vector<float> cap(4 * 64);
    for (int i = 1; i <= kPublishes; ++i) {
      std::fill(cap.begin(), cap.end(), float(i));
      stream::deliver_input(buf, cap, 4, 4);
    }
    done = true;
  });
  float last = 0.0f;
  while (!done.load()) {
    buf.take();
    const auto& b = buf.front_block();
    const float v = b.channels[0][0];
    // Equality is allowed because take() may find nothing newer than the block already in front.
    ASSERT_GE(v, last);  // never an older block after a newer one
    for (const auto& ch : b.channels)
      for (float s : ch) ASSERT_EQ(s, v);  // never a block being written
    last = v;
  }
  capture.join();
  // After the join nothing more is published, so this take must bring the final block, checked at
  // its very last sample.
  buf.take();
  EXPECT_EQ(buf.front_block().channels[3][63], float(kPublishes));
}

TEST(Stress, SelectedInputsSwapWhileRead) {
  recording::RecordingState s;
  std::atomic<bool> done{false};
  std::thread server([&] {
    // Length and content change together: i = 6 gives seven sixes, i = 7 a single seven. A mix of
    // two updates would show as unequal values.
    for (uint64_t i = 1; i <= 20000; ++i) s.set_selected_inputs(std::vector<uint64_t>(i % 7 + 1, i));
    done = true;
  });
  while (!done.load()) {
    // The list is read only while this Reader lives, and each pass makes a new one to pick up
    // later updates.
    recording::RecordingState::Reader r(s);
    const auto in = r.inputs();
    for (uint64_t v : in) ASSERT_EQ(v, in[0]);  // a list is always seen whole
  }
  server.join();
}

}  // namespace
