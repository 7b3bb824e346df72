#include <gtest/gtest.h>

#include "audio_engine/input.hpp"

namespace {
using nusk_audio_engine::stream::deliver_input;
using nusk_audio_engine::stream::InputBlock;
using nusk_audio_engine::stream::SharedInputBuffer;

TEST(InputBlock, MakeGivesZeroedBuffers) {
  const auto b = InputBlock::make(3, 16);
  ASSERT_EQ(b.channels.size(), 3u);
  EXPECT_EQ(b.channels[2], std::vector<float>(16, 0.0f));
  EXPECT_EQ(b.frames, 0u);
  EXPECT_TRUE(InputBlock::make(0, 16).channels.empty());
}

TEST(SharedInputBuffer, StateSequence) {
  SharedInputBuffer buf(1, 4);
  EXPECT_EQ(buf.state(), 0x24);
  EXPECT_EQ(buf.take(), 2);  // nothing published: front stays 2
  EXPECT_EQ(buf.state(), 0x24);
  EXPECT_EQ(buf.valid_frames(), 0);
  buf.publish();
  EXPECT_EQ(buf.state(), 0x61);
  EXPECT_EQ(buf.take(), 0);
  EXPECT_EQ(buf.state(), 0x09);
  EXPECT_EQ(buf.take(), 0);  // a second take changes nothing
  EXPECT_EQ(buf.state(), 0x09);
}

TEST(SharedInputBuffer, ReaderGetsTheNewestOfTwoPublishes) {
  SharedInputBuffer buf(1, 4);
  const float first[] = {1, 1, 1, 1}, second[] = {2, 2, 2, 2};
  deliver_input(buf, first, 1, 1);
  deliver_input(buf, second, 1, 1);
  // The second publish swapped the back slot with the unread first block.
  EXPECT_EQ(buf.state() & 0x03, 0);
  buf.take();
  EXPECT_EQ(buf.front_block().channels[0][0], 2.0f);
  EXPECT_EQ(buf.valid_frames(), 4);
}

TEST(DeliverInput, DeinterleavesAndGrowsBlocks) {
  SharedInputBuffer buf(3, 128);
  std::vector<float> cap(512 * 2);
  for (size_t j = 0; j < 512; ++j) {
    cap[2 * j] = float(j);
    cap[2 * j + 1] = -float(j);
  }
  nusk_audio_engine::stream::InputDiag diag;
  deliver_input(buf, cap, 2, 3, &diag);  // the unit accepted 2 of the 3 channels asked for
  EXPECT_EQ(diag.buf_len, 1024u);
  EXPECT_EQ(diag.num_frames, 512u);
  EXPECT_EQ(diag.block_buf_size, 128u);
  buf.take();
  const auto& b = buf.front_block();
  EXPECT_EQ(b.frames, 512u);
  ASSERT_EQ(b.channels[0].size(), 512u);
  EXPECT_EQ(b.channels[0][511], 511.0f);
  EXPECT_EQ(b.channels[1][300], -300.0f);
  EXPECT_EQ(b.channels[2], std::vector<float>(512, 0.0f));
  // Each block grows the first time it is filled in a long cycle; shorter cycles keep the length.
  deliver_input(buf, cap, 2, 3);
  deliver_input(buf, cap, 2, 3);
  std::vector<float> small(2 * 64, 1.0f);
  for (int i = 0; i < 3; ++i) deliver_input(buf, small, 2, 3);
  for (size_t slot = 0; slot < 3; ++slot)
    EXPECT_EQ(buf.block(slot).channels[2].size(), 512u) << slot;
  EXPECT_EQ(buf.valid_frames(), 64);
}

}  // namespace
