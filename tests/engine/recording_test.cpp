/*
 * Exercises the path of recorded audio from an engine cycle to the writer, and the block type that
 * carries it. Blocks circulate between two queues: while recording, a cycle takes a block from the
 * free queue, fills it and passes it on through the filled queue, and the writer side hands it
 * back through the free producer. The tests play the writer themselves, so a block they pop and do
 * not push back is gone from circulation. That lets them starve the ring or steer one particular
 * block to a chosen cycle.
 */
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace engine_test {
namespace {

// The argument scales the block size: 4 gives 4 * 1024 = 4096 samples, all allocated and zeroed up
// front.
TEST(RecordingRing, StartsWithSixtyFourEmptyBlocks) {
  auto [audio, writer] = recording::create_recording_ring(4);
  recording::RecordingBlock b;
  int count = 0;
  while (audio.free_consumer.pop(b)) {
    ++count;
    EXPECT_EQ(b.samples, std::vector<float>(4096, 0.0f));
    EXPECT_EQ(b.channels, 0u);
    EXPECT_EQ(b.frames, 0u);
  }
  EXPECT_EQ(count, 64);
  EXPECT_FALSE(writer.filled_consumer.pop(b));
}

TEST(RecordingBlock, WriteInterleavedPadsShortSides) {
  recording::RecordingBlock b;
  // The 9s are filler that makes untouched samples visible: 4 frames of 2 channels overwrite only
  // the first 8 of 20.
  b.samples.assign(20, 9.0f);
  const float l[] = {1, 2}, r[] = {10, 20, 30, 40};
  b.write_interleaved(l, r, 4);
  EXPECT_EQ(b.channels, 2u);
  EXPECT_EQ(b.frames, 4u);
  EXPECT_EQ(std::vector<float>(b.samples.begin(), b.samples.begin() + 8),
            (std::vector<float>{1, 10, 2, 20, 0, 30, 0, 40}));
  EXPECT_EQ(b.samples.size(), 20u);  // never shortened
}

TEST(RecordingBlock, WriteMultitrackWithFoh) {
  recording::RecordingBlock b;
  const std::vector<std::vector<float>> src = {{1, 2}, {3, 4}, {5}};
  // Channels follow the order of this list, not the input order. Index 9 has no source and becomes
  // a silent channel, and source 2 has one sample, so its second frame is 0.
  const uint64_t sel[] = {2, 0, 9};
  const float fl[] = {7, 8}, fr[] = {9, 10};
  b.write_multitrack_with_foh(src, sel, fl, fr, 2);
  EXPECT_EQ(b.channels, 5u);
  EXPECT_EQ(b.frames, 2u);
  EXPECT_EQ(b.samples, (std::vector<float>{5, 1, 0, 7, 9, 0, 2, 0, 8, 10}));
  // With nothing selected only the stereo pair remains, 2 * 2 = 4 samples, so just that prefix is
  // compared.
  b.write_multitrack_with_foh(src, {}, fl, fr, 2);
  EXPECT_EQ(b.channels, 2u);
  EXPECT_EQ(std::vector<float>(b.samples.begin(), b.samples.begin() + 4),
            (std::vector<float>{7, 9, 8, 10}));
}

TEST(RecordingTap, MultitrackTakesRawInputsAndTheFrontOfHousePair) {
  Rig rig(2, 1);
  rig.add_recording(4);
  rig.finish();
  rig.ctx.recording->multitrack = true;
  rig.ctx.recording->set_selected_inputs({1, 0});
  rig.send(CM::ChannelVolume{0, 0.5f});
  rig.send(CM::Record{});
  rig.capture({std::vector<float>(64, 0.5f), std::vector<float>(64, 0.25f)}, 64);
  rig.cycle(64);
  recording::RecordingBlock b;
  ASSERT_TRUE(rig.writer->filled_consumer.pop(b));
  EXPECT_EQ(b.channels, 4u);
  EXPECT_EQ(b.frames, 64u);
  // Channel 0 gives 0.5 * 0.5 gain and channel 1 gives 0.25, each times 0.70710677, so both sides
  // hold about 0.354.
  const float foh = 0.5f * 0.5f * 0.70710677f + 0.25f * 0.70710677f;
  EXPECT_EQ(b.samples[0], 0.25f);
  EXPECT_EQ(b.samples[1], 0.5f);  // before gain
  EXPECT_EQ(b.samples[2], foh);
  EXPECT_EQ(b.samples[3], foh);
  EXPECT_EQ(b.samples[63 * 4 + 2], foh);

  // Panic: silence for the front-of-house pair, the raw inputs still recorded... but panic
  // stops the transport, so record again while panicking.
  rig.send(CM::Panic{});
  rig.send(CM::Record{});
  rig.cycle(64);
  ASSERT_TRUE(rig.writer->filled_consumer.pop(b));
  EXPECT_EQ(b.samples[0], 0.25f);
  EXPECT_EQ(b.samples[1], 0.5f);
  EXPECT_EQ(b.samples[2], 0.0f);
  EXPECT_EQ(b.samples[3], 0.0f);
}

TEST(RecordingTap, StarvedWriterLosesFramesButNotAudio) {
  Rig rig(1, 1);
  rig.add_recording(3);
  rig.finish();
  rig.send(CM::Record{});
  rig.capture({std::vector<float>(32, 0.5f)}, 32);
  // Nothing is handed back here, so 64 cycles use up all 64 blocks.
  for (int i = 0; i < 64; ++i) rig.cycle(32);
  recording::RecordingBlock b;
  EXPECT_FALSE(rig.ctx.recording_ring->free_consumer.pop(b));
  for (int i = 0; i < 10; ++i) {
    rig.cycle(32);
    EXPECT_EQ(rig.at(31, 1), 0.5f * 0.70710677f);
  }
  int filled = 0;
  while (rig.writer->filled_consumer.pop(b)) {
    ++filled;
    EXPECT_EQ(b.frames, 32u);
    EXPECT_EQ(b.channels, 2u);
  }
  // The ten starved cycles added no blocks; their frames are missing from the recording although
  // the output kept playing.
  EXPECT_EQ(filled, 64);
  // A block given back is used at once.
  ASSERT_TRUE(rig.writer->free_producer.push(std::move(b)));
  rig.cycle(16);
  ASSERT_TRUE(rig.writer->filled_consumer.pop(b));
  EXPECT_EQ(b.frames, 16u);
}

TEST(RecordingTap, LongCycleLengthensTheBlockForGood) {
  Rig rig(1, 1, 2, 128);
  rig.add_recording(1);  // blocks of 1024 samples
  rig.finish();
  rig.send(CM::Record{});
  // 2048 frames of 2 channels need 4096 samples, more than the 1024 the block starts with.
  rig.cycle(2048);
  recording::RecordingBlock b;
  ASSERT_TRUE(rig.writer->filled_consumer.pop(b));
  EXPECT_EQ(b.samples.size(), 4096u);
  ASSERT_TRUE(rig.writer->free_producer.push(std::move(b)));
  // Drain the other 63 untouched blocks, then the lengthened one comes round again.
  for (int i = 0; i < 63; ++i) {
    rig.cycle(8);
    ASSERT_TRUE(rig.writer->filled_consumer.pop(b));
    EXPECT_EQ(b.samples.size(), 1024u);
  }
  rig.cycle(8);
  ASSERT_TRUE(rig.writer->filled_consumer.pop(b));
  EXPECT_EQ(b.samples.size(), 4096u);
  // The length now exceeds the content: only frames * channels = 16 samples belong to this cycle.
  EXPECT_EQ(b.frames, 8u);
}

TEST(RecordingTap, MixerWithoutBusesRecordsSilenceRatherThanStaleBlocks) {
  Rig rig(1, 0);
  rig.add_recording(3);
  rig.finish();
  recording::RecordingBlock stale;
  ASSERT_TRUE(rig.ctx.recording_ring->free_consumer.pop(stale));
  stale.write_interleaved(std::vector<float>(64, 9.0f), std::vector<float>(64, 9.0f), 64);
  // Put the used block back at the end of the free ring, then use up the 63 fresh ones.
  ASSERT_TRUE(rig.writer->free_producer.push(std::move(stale)));
  rig.send(CM::Record{});
  recording::RecordingBlock b;
  for (int i = 0; i < 64; ++i) {
    rig.cycle(16);
    ASSERT_TRUE(rig.writer->filled_consumer.pop(b));
  }
  // Blocks are not returned in the loop, so the 64th pop yields the one filled with 9s; its first
  // 16 * 2 samples must have been overwritten.
  EXPECT_EQ(b.frames, 16u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(b.samples[i], 0.0f);
}

TEST(RecordingState, SelectedInputsAreReadWhole) {
  recording::RecordingState s;
  {
    recording::RecordingState::Reader r(s);
    EXPECT_TRUE(r.inputs().empty());
  }
  s.set_selected_inputs({3, 1, 4});
  EXPECT_EQ(s.selected_count, 3u);
  recording::RecordingState::Reader r(s);
  // A publish during a read keeps the list being read alive.
  s.set_selected_inputs({9});
  EXPECT_EQ(std::vector<uint64_t>(r.inputs().begin(), r.inputs().end()),
            (std::vector<uint64_t>{3, 1, 4}));
  // The count changes at once, even while a reader still holds the older list, so the two can
  // disagree during a read.
  EXPECT_EQ(s.selected_count, 1u);
}

}  // namespace
}  // namespace engine_test
