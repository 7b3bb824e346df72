#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace engine_test {
namespace {

using nusk_audio_engine::playback::next_start_id;

TEST(RecordingRing, HoldsTwoSecondsInBlocksOfAtLeastOneBuffer) {
  struct Case {
    double rate;
    uint64_t buffer;
    uint64_t block_frames;
    size_t blocks;  // ceil(2 s / block) + the block being filled + the block being written
  };
  const Case cases[] = {
      {48000, 128, 1024, 94 + 2},
      {48000, 0, 1024, 94 + 2},
      {44100, 4096, 4096, 22 + 2},
      {96000, 8192, 8192, 24 + 2},
      {8000, 256, 1024, 16 + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, buffer " << c.buffer);
    auto [audio, writer] = recording::create_recording_ring(4, c.rate, c.buffer);
    EXPECT_EQ(writer.block_frames, c.block_frames);
    EXPECT_EQ(writer.blocks, c.blocks);
    EXPECT_GE(double(c.blocks - 2) * double(c.block_frames), 2 * c.rate);
    recording::RecordingBlock b;
    size_t count = 0;
    while (audio.free_consumer.pop(b)) {
      ++count;
      ASSERT_EQ(b.samples, std::vector<float>(4 * c.block_frames, 0.0f));
      EXPECT_EQ(b.channels, 0u);
      EXPECT_EQ(b.frames, 0u);
    }
    EXPECT_EQ(count, c.blocks);
    EXPECT_FALSE(writer.filled_consumer.pop(b));
  }
}

// A stream that runs faster than it was configured for gets its two seconds before a take; the
// rings have the slots for it.
TEST(RecordingRing, MoreBlocksAreAddedBetweenTakesForAFasterRate) {
  auto [audio, writer] = recording::create_recording_ring(2, 48000, 128);
  writer.reserve_seconds(192000);
  EXPECT_EQ(writer.blocks, 375u + 2);
  writer.reserve_seconds(48000);  // never fewer
  EXPECT_EQ(writer.blocks, 375u + 2);
  recording::RecordingBlock b;
  size_t count = 0;
  while (audio.free_consumer.pop(b)) {
    ++count;
    ASSERT_EQ(b.samples.size(), 2048u);
    ASSERT_TRUE(audio.filled_producer.push(std::move(b)));  // the filled ring has room for all
  }
  EXPECT_EQ(count, 377u);
}

TEST(RecordingBlock, WriteInterleavedPadsShortSides) {
  recording::RecordingBlock b;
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
  const uint64_t sel[] = {2, 0, 9};
  const float fl[] = {7, 8}, fr[] = {9, 10};
  b.write_multitrack_with_foh(src, sel, fl, fr, 2);
  EXPECT_EQ(b.channels, 5u);
  EXPECT_EQ(b.frames, 2u);
  EXPECT_EQ(b.samples, (std::vector<float>{5, 1, 0, 7, 9, 0, 2, 0, 8, 10}));
  b.write_multitrack_with_foh(src, {}, fl, fr, 2);
  EXPECT_EQ(b.channels, 2u);
  EXPECT_EQ(std::vector<float>(b.samples.begin(), b.samples.begin() + 4),
            (std::vector<float>{7, 9, 8, 10}));
}

// Every block the writer would get, in order, with the frames of the take per channel.
struct Take {
  std::vector<uint64_t> block_frames;
  std::vector<std::vector<float>> channels;
};
Take drain(Rig& rig) {
  Take t;
  recording::RecordingBlock b;
  while (rig.writer->filled_consumer.pop(b)) {
    t.block_frames.push_back(b.frames);
    if (t.channels.size() < b.channels) t.channels.resize(b.channels);
    for (uint64_t j = 0; j < b.frames; ++j)
      for (uint64_t c = 0; c < b.channels; ++c) t.channels[c].push_back(b.samples[j * b.channels + c]);
    EXPECT_TRUE(rig.writer->free_producer.push(std::move(b)));
  }
  return t;
}

TEST(RecordingTap, MultitrackTakesRawInputsAndTheFrontOfHousePair) {
  Rig rig(2, 1);
  rig.add_recording(4);
  rig.finish();
  rig.ctx.recording->multitrack = true;
  rig.ctx.recording->set_selected_inputs({1, 0});
  rig.send(CM::ChannelVolume{0, 0.5f});
  rig.send(CM::Record{{}, next_start_id()});
  rig.capture({std::vector<float>(64, 0.5f), std::vector<float>(64, 0.25f)}, 64);
  rig.cycle(64);
  rig.send(CM::StopRecording{});
  rig.cycle(64);
  Take t = drain(rig);
  ASSERT_EQ(t.block_frames, std::vector<uint64_t>{64});
  ASSERT_EQ(t.channels.size(), 4u);
  const float foh = 0.5f * 0.5f * 0.70710677f + 0.25f * 0.70710677f;
  EXPECT_EQ(t.channels[0][0], 0.25f);
  EXPECT_EQ(t.channels[1][0], 0.5f);  // before gain
  EXPECT_EQ(t.channels[2][0], foh);
  EXPECT_EQ(t.channels[3][0], foh);
  EXPECT_EQ(t.channels[2][63], foh);

  // Panic: silence for the front-of-house pair, the raw inputs still recorded... but panic
  // stops the transport, so record again while panicking.
  rig.send(CM::Panic{});
  rig.send(CM::Record{{}, next_start_id()});
  rig.cycle(64);
  rig.send(CM::StopRecording{});
  rig.cycle(64);
  t = drain(rig);
  ASSERT_EQ(t.block_frames, std::vector<uint64_t>{64});
  EXPECT_EQ(t.channels[0][0], 0.25f);
  EXPECT_EQ(t.channels[1][0], 0.5f);
  EXPECT_EQ(t.channels[2][0], 0.0f);
  EXPECT_EQ(t.channels[3][0], 0.0f);
}

// Cycles collect in one block, which goes to the writer when it is full; the take's last block
// goes at the stop, before the writer may see the take as ended.
TEST(RecordingTap, BlocksCollectCyclesAndTheLastOneGoesBeforeTheTakeEnds) {
  Rig rig(1, 1);
  rig.add_recording(2);  // stereo blocks of 1024 frames
  rig.finish();
  rig.ctx.recording->active = true;
  rig.send(CM::Record{{}, next_start_id()});
  for (int i = 0; i < 7; ++i) rig.cycle(128);
  EXPECT_TRUE(drain(rig).block_frames.empty()) << "nothing goes before a block is full";
  rig.cycle(128);
  EXPECT_EQ(drain(rig).block_frames, std::vector<uint64_t>{1024});
  rig.cycle(100);
  rig.cycle(100);
  EXPECT_TRUE(rig.ctx.recording->active);
  rig.send(CM::StopRecording{});
  rig.cycle(128);
  EXPECT_FALSE(rig.ctx.recording->active);
  EXPECT_EQ(drain(rig).block_frames, std::vector<uint64_t>{200});
  EXPECT_EQ(rig.ctx.recording->dropped_frames, 0u);
}

// A take whose writer gave up (its active flag cleared while the transport records) is no longer
// tapped: no block is handed over and none is counted as lost, while the transport plays on.
TEST(RecordingTap, ATakeWhoseWriterGaveUpIsNoLongerTapped) {
  Rig rig(1, 1);
  rig.add_recording(2);
  rig.finish();
  rig.send(CM::Record{{}, next_start_id()});
  for (int i = 0; i < 8; ++i) rig.cycle(128);
  EXPECT_EQ(drain(rig).block_frames, std::vector<uint64_t>{1024});
  rig.ctx.recording->active = false;
  for (int i = 0; i < 16; ++i) rig.cycle(128);
  EXPECT_TRUE(drain(rig).block_frames.empty());
  EXPECT_EQ(rig.ctx.recording->dropped_frames, 0u);
  EXPECT_TRUE(rig.ctx.playback->playing.load());
}

// A cycle longer than a block fills blocks one after the other; no block is lengthened on the
// audio thread.
TEST(RecordingTap, ALongCycleSpansBlocksWithoutLengtheningThem) {
  Rig rig(1, 1, 2, 128);
  rig.add_recording(1);  // blocks of 1024 samples: 512 stereo frames
  rig.finish();
  rig.capture({ramp(3000)}, 3000);
  rig.send(CM::Record{{}, next_start_id()});
  rig.cycle(1300);
  rig.send(CM::StopRecording{});
  rig.cycle(8);
  recording::RecordingBlock b;
  std::vector<uint64_t> frames;
  while (rig.writer->filled_consumer.pop(b)) {
    EXPECT_EQ(b.samples.size(), 1024u);
    frames.push_back(b.frames);
  }
  EXPECT_EQ(frames, (std::vector<uint64_t>{512, 512, 276}));
}

// The render cycle never waits for the writer: without a free block the frames are counted as
// dropped, the audio goes on, and the take still ends.
TEST(RecordingTap, AStarvedWriterCostsCountedFramesButNotAudio) {
  Rig rig(1, 1);
  rig.add_recording(2);  // stereo blocks of 1024 frames
  rig.finish();
  const size_t blocks = rig.writer->blocks;
  rig.send(CM::Record{{}, next_start_id()});
  rig.capture({std::vector<float>(1024, 0.5f)}, 1024);
  for (size_t i = 0; i < blocks; ++i) rig.cycle(1024);
  EXPECT_EQ(rig.ctx.recording->dropped_frames, 0u);
  for (int i = 0; i < 10; ++i) {
    rig.cycle(1000);
    EXPECT_EQ(rig.at(999, 1), 0.5f * 0.70710677f);
  }
  EXPECT_EQ(rig.ctx.recording->dropped_frames, 10000u);
  EXPECT_EQ(drain(rig).block_frames.size(), blocks);
  // Blocks given back are used at once.
  rig.cycle(16);
  rig.send(CM::StopRecording{});
  rig.cycle(16);
  EXPECT_EQ(drain(rig).block_frames, std::vector<uint64_t>{16});
  EXPECT_EQ(rig.ctx.recording->dropped_frames, 10000u);
}

TEST(RecordingTap, MixerWithoutBusesRecordsSilenceRatherThanStaleSamples) {
  Rig rig(1, 0);
  rig.add_recording(3);
  rig.finish();
  // Every block has been used before.
  recording::RecordingBlock b;
  std::vector<recording::RecordingBlock> all;
  while (rig.ctx.recording_ring->free_consumer.pop(b)) {
    b.write_interleaved(std::vector<float>(1024, 9.0f), std::vector<float>(1024, 9.0f), 1024);
    all.push_back(std::move(b));
  }
  for (auto& used : all) ASSERT_TRUE(rig.writer->free_producer.push(std::move(used)));
  rig.send(CM::Record{{}, next_start_id()});
  rig.cycle(16);
  rig.send(CM::StopRecording{});
  rig.cycle(16);
  const Take t = drain(rig);
  ASSERT_EQ(t.block_frames, std::vector<uint64_t>{16});
  for (const auto& ch : t.channels)
    for (float v : ch) EXPECT_EQ(v, 0.0f);
}

// A take records the song from the count-in's target to the song's last frame, exactly: the
// ramp on the track channel tells the timeline position of every recorded frame. A song made
// longer than its audio (by its MIDI tracks) is recorded to its end too, silence after the audio.
TEST(RecordingTap, ATakeRunsFromTheCountInTargetToTheSongEndToTheFrame) {
  struct Case {
    uint64_t start, target, cycle, min_length = 0;
  };
  const Case cases[] = {{1000, 1500, 128}, {1000, 1128, 128}, {0, 0, 100}, {4000, 5999, 256}, {0, 0, 100, 8000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "target " << c.target << ", cycle " << c.cycle << ", length " << c.min_length);
    Rig rig(0, 1);
    rig.add_track(ramp(6000), {}, 0, 0, 6000);  // song length 6000
    rig.add_recording(3);
    rig.finish();
    rig.pb().min_length = c.min_length;
    const uint64_t end = std::max<uint64_t>(6000, c.min_length);
    rig.ctx.recording->multitrack = true;
    rig.ctx.recording->set_selected_inputs({0});  // the track's own channel, before gain
    rig.ctx.recording->active = true;
    rig.send(CM::Record{c.target > 0 ? stream::CountIn{true, c.start, c.target} : stream::CountIn{}, next_start_id()});
    while (rig.ctx.recording->active) rig.cycle(c.cycle);
    EXPECT_FALSE(rig.pb().playing);
    const Take t = drain(rig);
    ASSERT_EQ(t.channels.size(), 3u);
    ASSERT_EQ(t.channels[0].size(), end - c.target);
    for (uint64_t j = 0; j < t.channels[0].size(); ++j)
      ASSERT_EQ(t.channels[0][j], c.target + j < 6000 ? static_cast<float>(c.target + j) : 0.0f) << j;
  }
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
  EXPECT_EQ(s.selected_count, 1u);
}

}  // namespace
}  // namespace engine_test
