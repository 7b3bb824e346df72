// The server state: pre-roll arithmetic, control-message pushes into a full ring, broadcast to
// subscribers, the active song's name, the start-up sample rate and the handle swaps.
#include <gtest/gtest.h>

#include "../library/temp_home.hpp"
#include "state_test_support.hpp"

namespace ws = nusk_ws_server;
namespace types = nusk_core::types;
using nusk_audio_engine::stream::ControlMessage;
using nusk_test::make_state;
using nusk_test::run_task;

namespace {

struct PrerollCase {
  const char* what;
  uint32_t rate;  // the rate the engine runs at
  std::optional<types::TempoSource> source;
  std::optional<nusk_core::tempo::ParsedTempoMap> map;
  uint64_t frames;
};

types::TempoSource manual(double bpm, uint8_t num) {
  return types::TempoSource{types::TempoManual{bpm, num, 4}};
}
types::TempoSource midi() { return types::TempoSource{types::TempoMidiFile{"tempo.mid"}}; }
// Every entry gets 0 as its first field, so only the order within each vector tells the first
// tempo or metre from the later ones. Empty vectors give a map that is present but holds no
// changes, which is a different case from having no map.
nusk_core::tempo::ParsedTempoMap tempo_map(std::vector<uint64_t> us, std::vector<uint8_t> nums) {
  nusk_core::tempo::ParsedTempoMap m;
  m.ticks_per_quarter = 480;
  for (auto u : us) m.tempo_changes.push_back({0, u});
  for (auto n : nums) m.time_signatures.push_back({0, n, 2});
  return m;
}

class StateCore : public nusk_test::TempHome {};

}  // namespace

TEST_F(StateCore, PrerollIsTwoBarsOfTheFirstTempoAndMetre) {
  // The expected frames are 60 / bpm seconds per beat, times the numerator, times two bars, times
  // the rate. 120 and 4 at 48000 give 0.5 * 4 * 2 = 4 s, so 192000. A tempo of 400000 microseconds
  // with 3 gives 0.4 * 3 * 2 = 2.4 s, so 115200. For 100 and 3 at 44100 the exact product is
  // 158760, but float rounding lands just under it and truncation leaves 158759.
  const std::vector<PrerollCase> cases = {
      {"manual 120/4 at 48k", 48000, manual(120, 4), std::nullopt, 192000},
      {"manual 100/3 at 44.1k truncates after the float steps", 44100, manual(100, 3), std::nullopt,
       158759},
      {"manual bpm 0", 48000, manual(0, 4), std::nullopt, 0},
      {"manual negative bpm", 48000, manual(-5, 4), std::nullopt, 0},
      {"manual numerator 0", 48000, manual(120, 0), std::nullopt, 0},
      {"no tempo source", 48000, std::nullopt, tempo_map({400000}, {3}), 0},
      {"midi source without a map", 48000, midi(), std::nullopt, 0},
      {"midi map without changes counts 120 and 4", 48000, midi(), tempo_map({}, {}), 192000},
      {"midi map: first tempo and metre only", 48000, midi(), tempo_map({400000, 250000}, {3, 7}),
       115200},
      {"midi map whose first tempo is 0 counts 120", 48000, midi(), tempo_map({0}, {2}), 96000},
      {"no running rate", 0, manual(120, 4), std::nullopt, 0},
  };
  // One state serves every row, so each row must set the source, the rate and the map, or a value
  // from the row before would leak in.
  auto rig = make_state();
  for (const auto& c : cases) {
    {
      // The write guard has to end with this block, before compute_preroll needs the config.
      auto cfg = rig.state->config.write_blocking();
      cfg->stream_config.sample_rate = 96000;  // the stored rate counts for nothing
      cfg->tempo_source = c.source;
    }
    *rig.state->sample_rate.lock_blocking() = c.rate;
    *rig.state->tempo_map.write_blocking() = c.map;
    EXPECT_EQ(run_task(rig.state->compute_preroll()), c.frames) << c.what;
  }
  // The result is far beyond 64 bits. Converting such a double straight to an integer is undefined
  // in C++, so it has to be clamped.
  EXPECT_EQ(ws::preroll_frames(1e300, 1e-300, 4), UINT64_MAX);
}

TEST_F(StateCore, AFullControlRingRefusesWithoutWaitingAndABatchSkipsWhatDoesNotFit) {
  auto rig = make_state();
  auto& st = *rig.state;
  // Nothing pops during this loop, so Seek 0 to 1023 fill the ring exactly.
  for (uint64_t i = 0; i < 1024; ++i)
    ASSERT_TRUE(run_task(st.send_control(ControlMessage::Seek{i})));
  EXPECT_FALSE(run_task(st.send_control(ControlMessage::Seek{1024})));
  EXPECT_FALSE(run_task(st.send_control(ControlMessage::Seek{1025})));

  // The engine consumes three; a batch of five puts in the first three and loses the rest.
  ControlMessage m;
  // This takes out Seek 0, 1 and 2, leaving 1021 older messages ahead of the batch.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.consumer.pop(m));
  std::vector<ControlMessage> batch;
  for (uint64_t i = 0; i < 5; ++i) batch.push_back(ControlMessage::ChannelVolume{i, 0.5f});
  run_task(st.send_control_batch(batch));
  std::vector<uint64_t> seen;
  // Draining passes over the remaining Seeks before it reaches the volumes, and leaves the ring
  // empty for the Stop below.
  while (rig.consumer.pop(m)) {
    if (auto* v = std::get_if<ControlMessage::ChannelVolume>(&m.body)) seen.push_back(v->channel);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2}));
  run_task(st.send_control_batch({}));  // takes and releases the lock only
  EXPECT_TRUE(run_task(st.send_control(ControlMessage::Stop{})));
}

TEST_F(StateCore, BroadcastReachesOnlyConnectionsSubscribedBeforeIt) {
  auto rig = make_state();
  auto& st = *rig.state;
  st.broadcast(ws::ServerMessage{ws::ServerMessage::ClientCount{1}});  // nobody listens: dropped
  auto rx = st.broadcast_tx.subscribe();
  auto rx2 = st.broadcast_tx.subscribe();
  st.broadcast(ws::ServerMessage{ws::ServerMessage::PanicStateChanged{true}});
  auto a = rx.try_recv();
  auto b = rx2.try_recv();
  ASSERT_EQ(a.status, ws::BroadcastRx::Status::Ok);
  ASSERT_TRUE(a.value->as_text());
  EXPECT_EQ(*a.value->as_text()->text, R"({"type":"PanicStateChanged","active":true})");
  // Serialised once: both subscribers share the same text.
  EXPECT_EQ(a.value->as_text()->text.get(), b.value->as_text()->text.get());
  // The one message was already taken, so Empty also shows that the earlier ClientCount was not
  // kept for late subscribers.
  EXPECT_EQ(rx.try_recv().status, ws::BroadcastRx::Status::Empty);
}

TEST_F(StateCore, StartUpSampleRateAndActiveSongName) {
  auto cfg = nusk_test::test_config();
  // The fraction is cut off, not rounded: 44100.9 becomes 44100.
  cfg.stream_config.sample_rate = 44100.9;
  auto rig = make_state(cfg);
  EXPECT_EQ(*rig.state->sample_rate.lock_blocking(), 44100u);
  EXPECT_EQ(run_task(rig.state->active_song_name()), "My Song");
  {
    // The name is looked up by the active id among the metas, so both are set under one lock,
    // released before the next call.
    auto idx = rig.state->song_index.lock_blocking();
    idx->setlist.active_song_id = "s1";
    idx->song_metas["s1"] = nusk_core::songs::SongMeta{"s1", "Opener"};
  }
  EXPECT_EQ(run_task(rig.state->active_song_name()), "Opener");

  // Rates outside the range of uint32_t are clamped: below zero to 0, above to the maximum.
  cfg.stream_config.sample_rate = -1;
  EXPECT_EQ(*make_state(cfg).state->sample_rate.lock_blocking(), 0u);
  cfg.stream_config.sample_rate = 1e12;
  EXPECT_EQ(*make_state(cfg).state->sample_rate.lock_blocking(), UINT32_MAX);
}

TEST_F(StateCore, SwapsReplaceTheEngineHandles) {
  auto rig = make_state();
  auto& st = *rig.state;
  auto [p2, c2] = nusk_audio_engine::stream::make_control_ring();
  auto playback = std::make_shared<nusk_audio_engine::playback::PlaybackState>();
  // This copies the shared pointer, so after the swap a count of 1 means this local is the only
  // owner left.
  auto old_playback = *st.playback_state.lock_blocking();
  run_task(st.swap_control_producer(std::move(p2)));
  run_task(st.swap_playback_state(playback));
  EXPECT_EQ(old_playback.use_count(), 1);  // the state let go of the old record
  EXPECT_EQ(st.playback_state.lock_blocking()->get(), playback.get());
  EXPECT_TRUE(run_task(st.send_control(ControlMessage::Stop{})));
  ControlMessage m;
  // The Stop must arrive in the new ring and leave the old one empty.
  EXPECT_TRUE(c2.pop(m));
  EXPECT_FALSE(rig.consumer.pop(m));
  auto [audio_side, writer_side] = nusk_audio_engine::recording::create_recording_ring(2);
  run_task(st.swap_writer_ring(std::move(writer_side)));
  EXPECT_TRUE(st.writer_ring.lock_blocking()->has_value());
  run_task(st.swap_writer_ring(std::nullopt));
  EXPECT_FALSE(st.writer_ring.lock_blocking()->has_value());
}
