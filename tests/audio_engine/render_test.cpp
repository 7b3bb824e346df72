#include <gtest/gtest.h>

#include <cmath>

#include "core/log.hpp"
#include "engine_fixture.hpp"

namespace engine_test {
namespace {

using nusk_audio_engine::playback::next_start_id;

// ---- file tracks and the transport --------------------------------------------------------

TEST(RenderTracks, PlacementWithOffsetAndTrims) {
  Rig rig(0, 1);
  rig.add_track(ramp(5000), {}, 1000, 0, 5000);  // E = 6000
  rig.finish();
  EXPECT_EQ(rig.ctx.song_length, 6000u);
  rig.pb().playing = true;
  rig.pb().position = 768;
  rig.cycle(512);
  const auto& src = rig.ctx.source_l[0];
  for (int k = 0; k < 232; ++k) ASSERT_EQ(src[k], 0.0f) << k;
  for (int k = 232; k < 512; ++k) ASSERT_EQ(src[k], float(k - 232)) << k;
  EXPECT_EQ(rig.pb().position, 1280u);

  rig.pb().position = 5888;
  rig.cycle(128);
  for (int k = 0; k < 112; ++k) ASSERT_EQ(src[k], float(4888 + k)) << k;
  for (int k = 112; k < 128; ++k) ASSERT_EQ(src[k], 0.0f) << k;
}

TEST(RenderTracks, TrimStartAndBeforeAndAfter) {
  struct Case {
    uint64_t offset, ts, te, p, n;
    int64_t first_sample;  // decoded index at k = lead, or -1 for all zeros
    uint64_t lead, count;
  };
  const Case cases[] = {
      {0, 2000, 5000, 0, 64, 2000, 0, 64},     // trim start: decoded 2000 at position 0
      {0, 2000, 5000, 2990, 64, 4990, 0, 10},  // trim end cuts inside the cycle
      {1000, 0, 500, 0, 1000, -1, 0, 0},       // p + n == offset: not yet begun
      {1000, 0, 500, 1500, 64, -1, 0, 0},      // p == E: ended
      {100, 0, 10000, 0, 64, -1, 0, 0},        // begins after this cycle
      {0, 0, 10000, 0, 64, 0, 0, 50},          // decoded data shorter than the trim end
      {0, 300, 200, 0, 64, -1, 0, 0},          // trim end before trim start: empty track
      {10, 0, 50, 0, 64, 0, 10, 50},           // whole track inside one cycle
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " ts " << c.ts << " te " << c.te
                                    << " p " << c.p);
    const auto data = ramp(c.first_sample == 0 && c.count == 50 && c.lead == 0 ? 50 : 5000);
    std::vector<float> dest(c.n, -7.0f);
    playback::fill_track_side(data, c.offset, c.ts, c.te, c.p, dest.data(), c.n);
    for (uint64_t k = 0; k < c.n; ++k) {
      const bool inside = c.first_sample >= 0 && k >= c.lead && k < c.lead + c.count;
      ASSERT_EQ(dest[k], inside ? float(c.first_sample + int64_t(k - c.lead)) : 0.0f) << k;
    }
  }
}

TEST(RenderTracks, SongLengthSaturatesAndIgnoresNegativeSpans) {
  std::vector<playback::FileTrackBuffer> t(3);
  t[0].offset = 10;
  t[0].trim_start = 50;
  t[0].trim_end = 40;  // negative span: ends at its offset
  t[1].offset = 100;
  t[1].trim_end = 20;
  EXPECT_EQ(playback::song_length(std::span(t.data(), 2)), 120u);
  t[2].offset = UINT64_MAX - 5;
  t[2].trim_end = 100;
  EXPECT_EQ(playback::song_length(t), UINT64_MAX);
  EXPECT_EQ(playback::song_length({}), 0u);
}

TEST(RenderTransport, SongEndStopsEverything) {
  Rig rig(0, 1);
  rig.add_track(ramp(5000), {}, 1000, 0, 5000);
  rig.finish();
  rig.ctx.recording->active = true;
  rig.send(CM::Record{{}, next_start_id()});
  rig.cycle(128);
  EXPECT_TRUE(rig.pb().playing && rig.pb().recording);
  rig.pb().position = 5888;
  rig.pb().preroll = true;
  rig.pb().preroll_target = 1u << 30;
  rig.cycle(128);
  EXPECT_EQ(rig.ctx.source_l[0][111], 4999.0f);  // the last cycle still plays its frames
  EXPECT_FALSE(rig.pb().playing);
  EXPECT_FALSE(rig.pb().recording);
  EXPECT_FALSE(rig.pb().preroll);
  EXPECT_EQ(rig.pb().position, 0u);
  EXPECT_TRUE(rig.pb().ended);
  EXPECT_FALSE(rig.ctx.recording->active);
  EXPECT_EQ(rig.pb().jump_seq, 4u) << "the start's jump, then the end's";
  // Stopped: the next cycle leaves the position alone and the track silent.
  rig.cycle(128);
  EXPECT_EQ(rig.pb().position, 0u);
  for (int k = 0; k < 128; ++k) ASSERT_EQ(rig.ctx.source_l[0][k], 0.0f);
}

TEST(RenderTransport, NoTracksRunsUntilStopped) {
  Rig rig(1, 1);
  rig.finish();
  EXPECT_EQ(rig.ctx.song_length, 0u);
  rig.send(CM::Play{{}, next_start_id()});
  for (int i = 0; i < 100; ++i) rig.cycle(256);
  EXPECT_TRUE(rig.pb().playing);
  EXPECT_EQ(rig.pb().position, 25600u);
  rig.send(CM::Stop{});
  rig.cycle(256);
  EXPECT_FALSE(rig.pb().playing);
  EXPECT_EQ(rig.pb().position, 0u);
}

TEST(RenderTransport, SeekPlaysFromTheNewPosition) {
  Rig rig(0, 1);
  rig.add_track(ramp(5000), {}, 0, 0, 5000);
  rig.finish();
  rig.send(CM::Play{{}, next_start_id()});
  rig.cycle(64);
  rig.send(CM::Seek{3000});
  rig.cycle(64);
  EXPECT_EQ(rig.ctx.source_l[0][0], 3000.0f);
  EXPECT_EQ(rig.pb().position, 3064u);
  EXPECT_EQ(rig.pb().jumped_to, 3000u);  // the seek's target, with its jump's number
  // A position written by the server between cycles is advanced from, not overwritten.
  rig.pb().position = 100;
  rig.cycle(64);
  EXPECT_EQ(rig.ctx.source_l[0][0], 100.0f);
  EXPECT_EQ(rig.pb().position, 164u);
}

TEST(RenderTransport, PrerollEndsAtItsTargetAndRecordsNothingBefore) {
  Rig rig(1, 1);
  rig.add_recording(3);
  rig.finish();
  rig.send(CM::Record{{true, 0, 300}, next_start_id()});
  rig.cycle(128);  // 0..128
  EXPECT_TRUE(rig.pb().preroll);
  rig.cycle(128);  // 128..256
  EXPECT_TRUE(rig.pb().preroll);
  recording::RecordingBlock b;
  EXPECT_FALSE(rig.writer->filled_consumer.pop(b));  // nothing recorded during the count-in
  rig.cycle(44);  // 256..300: p + n reaches the target, the pre-roll ends with this cycle
  EXPECT_FALSE(rig.pb().preroll);
  EXPECT_TRUE(rig.pb().recording);
  rig.cycle(128);  // 300..428: the take
  rig.send(CM::StopRecording{});
  rig.cycle(8);
  ASSERT_TRUE(rig.writer->filled_consumer.pop(b));
  EXPECT_EQ(b.frames, 128u);
  EXPECT_FALSE(rig.writer->filled_consumer.pop(b));
}

// ---- the click ------------------------------------------------------------------------------

TEST(RenderClick, SoundsAcrossCyclesAndJumps) {
  Rig rig(0, 1);
  const auto accent = ramp(1200, 1.0f);  // 1, 2, ..., 1200
  rig.add_click(accent, std::vector<float>(300, -1.0f), {{0, true}, {24000, false}, {30500, false}});
  rig.finish();
  const auto& l = rig.ctx.source_l[0];
  const auto& r = rig.ctx.source_r[0];
  rig.send(CM::Play{{}, next_start_id()});
  rig.cycle(512);
  for (int k = 0; k < 512; ++k) ASSERT_EQ(l[k], float(k + 1));
  EXPECT_TRUE(rig.ctx.click->active);
  rig.cycle(512);
  for (int k = 0; k < 512; ++k) ASSERT_EQ(l[k], float(513 + k));
  rig.cycle(512);
  for (int k = 0; k < 176; ++k) ASSERT_EQ(l[k], float(1025 + k));
  for (int k = 176; k < 512; ++k) ASSERT_EQ(l[k], 0.0f);
  EXPECT_FALSE(rig.ctx.click->active);
  EXPECT_EQ(l, r);

  // Start again, let the accent sound, then seek: the sounding click is cut off and the next
  // event at or after 30000 plays at its place.
  rig.send(CM::Play{{}, next_start_id()});
  rig.cycle(512);
  EXPECT_TRUE(rig.ctx.click->active);
  rig.send(CM::Seek{30000});
  rig.cycle(512);  // 30000..30512: event at 30500 starts at offset 500
  for (int k = 0; k < 500; ++k) ASSERT_EQ(l[k], 0.0f) << k;
  for (int k = 500; k < 512; ++k) ASSERT_EQ(l[k], -1.0f) << k;
  EXPECT_TRUE(rig.ctx.click->active);
  EXPECT_FALSE(rig.ctx.click->playing_accent);
  EXPECT_EQ(rig.ctx.click->next_event, 3u);
}

TEST(RenderClick, OverlappingClicksAddAndTheLaterOneContinues) {
  click::ClickGenerator g;
  g.accent = std::vector<float>(100, 1.0f);
  g.normal = std::vector<float>(100, 10.0f);
  g.events = std::make_shared<const std::vector<click::ClickEvent>>(
      std::vector<click::ClickEvent>{{0, true}, {50, false}});
  std::vector<float> l(80, 0.0f), r(80, 0.0f);
  g.render(0, 80, l.data(), r.data());
  EXPECT_EQ(l[49], 1.0f);
  EXPECT_EQ(l[50], 11.0f);
  EXPECT_EQ(l[79], 11.0f);
  EXPECT_TRUE(g.active);
  EXPECT_FALSE(g.playing_accent);
  EXPECT_EQ(g.sample_pos, 30u);
  std::fill(l.begin(), l.end(), 0.0f);
  g.render(80, 80, l.data(), r.data());
  EXPECT_EQ(l[0], 10.0f);  // only the later click goes on
  EXPECT_EQ(l[69], 10.0f);
  EXPECT_EQ(l[70], 0.0f);
  EXPECT_FALSE(g.active);
}

TEST(RenderClick, StoppedTransportSilencesTracksAndClickButInputsPass) {
  Rig rig(1, 1);
  rig.add_track(std::vector<float>(1000, 0.5f), {}, 0, 0, 1000);
  rig.add_click(std::vector<float>(100, 0.5f), std::vector<float>(100, 0.5f), {{0, true}});
  rig.finish();
  rig.ctx.source_l[1].assign(128, 9.0f);  // stale samples in the track source
  rig.ctx.source_l[2].assign(128, 9.0f);
  rig.capture({std::vector<float>(128, 0.25f)}, 128);
  rig.cycle(128);
  for (int k = 0; k < 128; ++k) {
    ASSERT_EQ(rig.ctx.source_l[1][k], 0.0f);
    ASSERT_EQ(rig.ctx.source_l[2][k], 0.0f);
    ASSERT_EQ(rig.ctx.source_l[0][k], 0.25f);
  }
  EXPECT_EQ(rig.drain_meters().size(), 3u);  // meters keep flowing
}

// ---- inputs -------------------------------------------------------------------------------

TEST(RenderInput, MappingFoldsStereoPairsAndSkipsMissingChannels) {
  Rig rig(4, 1, 2, 128, 3);
  rig.ctx.input_mapping = {{0, true}, {2, true}, {1, false}, {3, false}};
  rig.finish();
  rig.capture({std::vector<float>(64, 1.0f), std::vector<float>(64, 3.0f),
               std::vector<float>(64, 5.0f)},
              64);
  for (auto& s : rig.ctx.source_l) s.assign(128, 7.0f);
  rig.cycle(100);  // more frames than the input delivered: the rest is zero
  const auto& s = rig.ctx.source_l;
  EXPECT_EQ(s[0][0], 2.0f);   // (1 + 3) / 2
  EXPECT_EQ(s[1][0], 2.5f);   // last device channel of a stereo pair: halved
  EXPECT_EQ(s[2][63], 3.0f);  // mono
  EXPECT_EQ(s[2][64], 0.0f);
  EXPECT_EQ(s[3][0], 0.0f);   // no such device channel: silence
  EXPECT_EQ(rig.ctx.source_r[0][0], 0.0f);  // a folded pair never writes the right source
}

TEST(RenderInput, NoValidFramesGivesSilentInputs) {
  Rig rig(1, 1);
  rig.finish();
  rig.ctx.source_l[0].assign(128, 7.0f);
  rig.cycle(128);  // nothing published yet: valid frames 0
  for (int k = 0; k < 128; ++k) ASSERT_EQ(rig.ctx.source_l[0][k], 0.0f);
  rig.capture({std::vector<float>(128, 0.5f)}, 128);
  rig.cycle(128);
  EXPECT_EQ(rig.ctx.source_l[0][127], 0.5f);
  rig.capture({{}}, 0);
  rig.cycle(128);
  EXPECT_EQ(rig.ctx.source_l[0][0], 0.0f);
}

// ---- mixing, pan law, outputs --------------------------------------------------------------

TEST(RenderMix, PanLawActsOnBusZeroOnly) {
  Rig rig(1, 2, 4);
  rig.add_track(std::vector<float>(512, 0.5f), std::vector<float>(512, 0.25f), 0, 0, 512);
  rig.finish();
  rig.capture({std::vector<float>(64, 1.0f)}, 64);
  rig.send(CM::Play{{}, next_start_id()});
  rig.cycle(64);
  // Mono input at the centre: bus 0 hears 0.70710677 on each side; bus 1 hears 1.0.
  // Stereo track at the centre: balance gains 1.0.
  EXPECT_EQ(rig.at(0, 0), 0.70710677f + 0.5f);
  EXPECT_EQ(rig.at(0, 1), 0.70710677f + 0.25f);
  EXPECT_EQ(rig.at(0, 2), 1.5f);
  EXPECT_EQ(rig.at(0, 3), 1.25f);

  rig.send(CM::ChannelPan{0, 1.0f});
  rig.send(CM::ChannelPan{1, -0.5f});
  rig.cycle(64);
  EXPECT_NEAR(rig.ch(0).pan_gain_l, 0.0f, 1e-7f);
  EXPECT_EQ(rig.ch(0).pan_gain_r, 1.0f);
  EXPECT_EQ(rig.ch(1).pan_gain_l, 1.0f);
  EXPECT_EQ(rig.ch(1).pan_gain_r, 0.5f);
  EXPECT_NEAR(rig.at(0, 0), 0.5f, 1e-7f);
  EXPECT_EQ(rig.at(0, 1), 1.0f + 0.125f);
  EXPECT_EQ(rig.at(0, 2), 1.5f);  // the monitor bus hears neither pan
  EXPECT_EQ(rig.at(0, 3), 1.25f);
}

TEST(RenderMix, GainsAndLevelsMultiplyInOrder) {
  Rig rig(1, 2, 4);
  rig.finish();
  rig.capture({std::vector<float>(64, 0.8f)}, 64);
  rig.send(CM::ChannelVolume{0, 0.5f});
  rig.send(CM::SendVolume{0, 0, 2.0f});
  rig.send(CM::SendPan{0, 1, 0.5f});
  rig.send(CM::SendVolume{0, 1, 3.0f});
  rig.send(CM::BusVolume{1, 0.25f});
  rig.cycle(64);
  const float w = 0.5f * 0.8f;
  EXPECT_EQ(rig.at(10, 0), 0.70710677f * 2.0f * 1.0f * w);
  EXPECT_EQ(rig.at(10, 2), (3.0f * 0.5f * w) * 0.25f);
  EXPECT_EQ(rig.at(10, 3), (3.0f * 1.0f * w) * 0.25f);
  EXPECT_EQ(rig.ch(0).peak_l, w);

  rig.send(CM::SendMute{0, 0, true});
  rig.send(CM::SendHidden{0, 1, true});
  rig.cycle(64);
  for (float v : rig.out) EXPECT_EQ(v, 0.0f);
  rig.send(CM::SendMute{0, 0, false});
  rig.send(CM::BusMute{0, true});
  rig.cycle(64);
  for (float v : rig.out) EXPECT_EQ(v, 0.0f);
}

TEST(RenderMix, MuteAndSoloSkipChannelsAndKeepTheirMeters) {
  Rig rig(3, 1);
  rig.finish();
  rig.capture({std::vector<float>(64, 0.1f), std::vector<float>(64, 0.2f),
               std::vector<float>(64, 0.4f)},
              64);
  rig.cycle(64);
  rig.capture({std::vector<float>(64, 0.3f), std::vector<float>(64, 0.3f),
               std::vector<float>(64, 0.3f)},
              64);
  rig.send(CM::ChannelMute{0, true});
  rig.send(CM::ChannelSolo{2, true});
  rig.drain_meters();
  rig.cycle(64);
  const auto m = rig.drain_meters();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].peak_l, 0.1f);  // muted: last unmuted peak
  EXPECT_EQ(m[1].peak_l, 0.2f);  // not soloed
  EXPECT_EQ(m[2].peak_l, 0.3f);
  EXPECT_EQ(rig.at(0, 0), 0.3f * 0.70710677f);
}

TEST(RenderMeters, PeaksAreTheLargestMagnitudeAndSkipNaN) {
  Rig rig(1, 1);
  rig.finish();
  for (uint64_t n : {100u, 96u, 5u}) {
    std::vector<float> in(n, 0.25f);
    in[n - 1] = -0.75f;  // in the tail after the last group of eight
    in[n / 2] = NAN;
    rig.capture({in}, n);
    rig.cycle(n);
    EXPECT_EQ(rig.ch(0).peak_l, 0.75f) << n;
    EXPECT_EQ(rig.ch(0).peak_r, 0.75f) << n;
  }
}

TEST(RenderOutput, MappingPlacesBusesOnDeviceChannels) {
  Rig rig(1, 4, 8);
  rig.ctx.output_mapping = {{7, true}, {7, false}, {0, true}, {0, true}};
  rig.finish();
  rig.send(CM::SendPan{0, 1, 1.0f});  // bus 1 hears the channel on the right only
  rig.capture({std::vector<float>(64, 1.0f)}, 64);
  rig.cycle(64);
  EXPECT_EQ(rig.at(5, 7), 0.5f);  // mono mapping: (0 + 1) * 0.5; the stereo one on 7 is not heard
  EXPECT_EQ(rig.at(5, 0), 2.0f);  // two buses on 0/1 add up
  EXPECT_EQ(rig.at(5, 1), 2.0f);
  for (int ch : {2, 3, 4, 5, 6}) EXPECT_EQ(rig.at(5, ch), 0.0f);
}

TEST(RenderOutput, NeverEmitsNonFiniteSamples) {
  Rig rig(2, 1);
  rig.finish();
  rig.capture({std::vector<float>(64, NAN), std::vector<float>(64, INFINITY)}, 64);
  rig.cycle(64);
  for (float v : rig.out) EXPECT_EQ(v, 0.0f);
  EXPECT_TRUE(std::isfinite(rig.ch(0).peak_l));
  rig.capture({std::vector<float>(64, 0.5f), std::vector<float>(64, 0.0f)}, 64);
  rig.cycle(64);
  EXPECT_EQ(rig.at(0, 0), 0.5f * 0.70710677f);  // recovers once the input is finite
}

TEST(RenderOutput, WrongBufferShapeGetsSilence) {
  Rig rig(1, 1, 2);
  rig.finish();
  rig.send(CM::Play{{}, next_start_id()});
  std::vector<float> buf(300, 5.0f);
  EXPECT_EQ(render::render_cycle(rig.ctx, 128, {buf.data(), 2, 300 * 4}), 0);
  for (float v : buf) EXPECT_EQ(v, 0.0f);
  buf.assign(256, 5.0f);
  EXPECT_EQ(render::render_cycle(rig.ctx, 64, {buf.data(), 4, 256 * 4}), 0);
  for (float v : buf) EXPECT_EQ(v, 0.0f);
  EXPECT_FALSE(rig.pb().playing);  // nothing else happened: the message still waits
  EXPECT_EQ(rig.control.free_slots(), 1023u);
}

TEST(RenderOutput, NotRunningGivesSilenceAndKeepsMessages) {
  Rig rig(1, 1);
  rig.finish();
  rig.ctx.running->store(false);
  rig.send(CM::Play{{}, next_start_id()});
  rig.capture({std::vector<float>(64, 1.0f)}, 64);
  rig.cycle(64);
  for (float v : rig.out) EXPECT_EQ(v, 0.0f);
  EXPECT_FALSE(rig.pb().playing);
  EXPECT_TRUE(rig.drain_meters().empty());
  rig.ctx.running->store(true);
  rig.cycle(64);
  EXPECT_TRUE(rig.pb().playing);
}

// ---- meters and diagnostics --------------------------------------------------------------

TEST(RenderMeters, FirstThirtyTwoChannelsAsFarAsTheRingHasRoom) {
  Rig rig(40, 1);
  rig.finish();
  rig.cycle(32);
  auto m = rig.drain_meters();
  ASSERT_EQ(m.size(), 32u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(m[i].channel_id, i);
  // Leave 10 free slots.
  for (int i = 0; i < 1014; ++i) rig.ctx.meter_producer.push(stream::MeterData{});
  rig.cycle(32);
  m = rig.drain_meters();
  ASSERT_EQ(m.size(), 1024u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(m[1014 + i].channel_id, i);
}

TEST(RenderDiag, OneLineForTheFirstCycleLoggedOffTheAudioThread) {
  nusk_core::LogCapture cap;
  Rig rig(1, 1, 2, 128, 2);
  rig.finish();
  rig.capture({std::vector<float>(96), std::vector<float>(96)}, 96);
  EXPECT_FALSE(rig.ctx.diag->flush());
  rig.cycle(128);
  rig.cycle(256);
  EXPECT_TRUE(cap.entries().empty());  // the cycle itself never logs
  EXPECT_TRUE(rig.ctx.diag->flush());
  EXPECT_FALSE(rig.ctx.diag->flush());
  EXPECT_EQ(cap.entries(),
            std::vector<std::string>{" INFO nusk_audio_engine::stream: [DIAG] Output callback: "
                                     "num_frames=128, out_buf_len=256, n_out_ch=2, "
                                     "input_valid_frames=96"});
}

}  // namespace
}  // namespace engine_test
