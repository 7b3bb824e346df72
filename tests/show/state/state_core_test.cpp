// The server state: pre-roll arithmetic, control-message pushes into a full ring, broadcast to
// subscribers, the active song's name, the start-up sample rate and the engine's installation.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "support/temp_home.hpp"
#include "show/state_test_support.hpp"

namespace ws = nusk_ws_server;
namespace types = nusk_core::types;
using nusk_audio_engine::stream::ControlMessage;
using nusk_test::make_state;
using nusk_test::run_task;

namespace {

using nusk_audio_engine::playback::next_start_id;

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
nusk_core::tempo::ParsedTempoMap tempo_map(std::vector<uint64_t> us, std::vector<uint8_t> nums) {
  nusk_core::tempo::ParsedTempoMap m;
  m.ticks_per_quarter = 480;
  for (auto u : us) m.tempo_changes.push_back({0, u});
  for (auto n : nums) m.time_signatures.push_back({0, n, 2});
  return m;
}

class StateCore : public nusk_test::TempHome {};

// A state whose mix has one channel, on a manual clock, and a mix change of that channel's volume
// that counts its stores.
struct OneChannelRig {
  nusk_test::StateRig rig;
  ws::kit::ManualClock clock;
  int stores = 0;
  OneChannelRig() : rig(make_state(nusk_test::test_config(), one_channel())) { rig.state->clock = &clock; }
  ws::ServerState& state() { return *rig.state; }
  ws::kit::Task<ws::Delivery> volume_change(float v) {
    ws::MixMessages messages = [v](float) { return std::vector<ControlMessage>{ControlMessage::ChannelVolume{0, v}}; };
    ws::MixStore store = [this, v](ws::MixerState& m) {
      ++stores;
      m.channels[0].volume = v;
    };
    return rig.state->change_mix(std::move(messages), std::move(store));
  }
  static nusk_core::audio_types::MixerState one_channel() {
    nusk_core::audio_types::MixerState mix;
    mix.channels.resize(1);
    return mix;
  }
};

}  // namespace

TEST_F(StateCore, PrerollIsTwoBarsOfTheFirstTempoAndMetre) {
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
  auto rig = make_state();
  for (const auto& c : cases) {
    {
      auto cfg = rig.state->config.write_blocking();
      cfg->stream_config.sample_rate = 96000;  // the stored rate counts for nothing
      cfg->tempo_source = c.source;
    }
    rig.state->engine.lock_blocking()->sample_rate = c.rate;
    *rig.state->tempo_map.write_blocking() = c.map;
    EXPECT_EQ(run_task(rig.state->compute_preroll()), c.frames) << c.what;
  }
  EXPECT_EQ(ws::preroll_frames(1e300, 1e-300, 4), UINT64_MAX);
}

// A full ring: a message waits for the engine to make room and gives up after its bound with
// nothing sent; a batch that fits the ring goes in whole once there is room for all of it; a
// batch longer than the ring goes in as the engine drains it; no engine is told apart.
TEST_F(StateCore, ControlMessagesWaitForRoomAndAreReportedWhenTheRingStaysFull) {
  using ws::Delivery;
  auto rig = make_state();
  auto& st = *rig.state;
  ws::kit::ManualClock clock;
  st.clock = &clock;
  // Stops may fill the ring to its last slot.
  for (uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(run_task(st.send_control(ControlMessage::Stop{})), Delivery::Sent);
  // Nobody drains: the bound passes (on the state's clock) and the message is not sent.
  EXPECT_EQ(nusk_test::run_task_with(st.send_control(ControlMessage::Stop{}),
                                     [&] { clock.advance(std::chrono::milliseconds(50)); }),
            Delivery::RingFull);

  // A batch of five mix messages waits until five slots are free beside the reserve: three freed
  // beside it are not enough.
  ControlMessage m;
  for (size_t i = 0; i < ws::kControlReserve; ++i) ASSERT_TRUE(rig.consumer.pop(m));
  std::vector<ControlMessage> batch;
  for (uint64_t i = 0; i < 5; ++i) batch.push_back(ControlMessage::ChannelVolume{i, 0.5f});
  int passes = 0;
  EXPECT_EQ(nusk_test::run_task_with(st.send_control_batch(batch),
                                     [&] {
                                       ++passes;
                                       if (passes <= 3) {
                                         ASSERT_TRUE(rig.consumer.pop(m));  // one slot a pass
                                       }
                                       if (passes == 3) {
                                         EXPECT_EQ(rig.consumer.available(), 1021u - ws::kControlReserve)
                                             << "nothing of it yet";
                                       }
                                       if (passes == 4) {
                                         ASSERT_TRUE(rig.consumer.pop(m));
                                         ASSERT_TRUE(rig.consumer.pop(m));
                                       }
                                       clock.advance(std::chrono::milliseconds(1));
                                     }),
            Delivery::Sent);
  std::vector<uint64_t> seen;
  while (rig.consumer.pop(m))
    if (auto* v = std::get_if<ControlMessage::ChannelVolume>(&m.body)) seen.push_back(v->channel);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 1, 2, 3, 4}));

  // 2500 messages into an engine that takes up to 1024 a cycle: all of them, in order.
  std::vector<ControlMessage> long_batch;
  for (uint64_t i = 0; i < 2500; ++i) long_batch.push_back(ControlMessage::Seek{i});
  std::vector<uint64_t> got, numbers;
  size_t most = 0;
  const auto drain = [&] {
    most = std::max(most, rig.consumer.available());
    while (rig.consumer.pop(m)) {
      got.push_back(std::get<ControlMessage::Seek>(m.body).position);
      numbers.push_back(std::get<ControlMessage::Seek>(m.body).seq);
    }
  };
  EXPECT_EQ(nusk_test::run_task_with(st.send_control_batch(long_batch),
                                     [&] {
                                       drain();
                                       clock.advance(std::chrono::milliseconds(5));
                                     }),
            Delivery::Sent);
  drain();
  ASSERT_EQ(got.size(), 2500u);
  EXPECT_EQ(got.back(), 2499u);
  EXPECT_EQ(most, 1024u - ws::kControlReserve) << "the reserve stays free";
  // Numbered in ring order, after the 1025 Stops (the last refused one took no number).
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], 1025u + i);
  EXPECT_EQ(run_task(st.send_control_batch({})), Delivery::Sent);

  // Without an engine there is no ring.
  run_task(st.install(ws::RunningEngine{}));
  EXPECT_EQ(run_task(st.send_control(ControlMessage::Stop{})), Delivery::NoEngine);
  EXPECT_FALSE(run_task(st.engine_running()));
}

// While the ring is full, a mix change and a transport command wait for room holding nothing
// readers need: the mix is read at once and the producer side is free. Room comes: each goes in,
// in the order they came, and the mix change is stored with it. A mix change that never finds
// room stores nothing; one without an engine is stored.
TEST_F(StateCore, WaitingForRoomHoldsNoLockThatReadersNeed) {
  using ws::Delivery;
  OneChannelRig one;
  auto& rig = one.rig;
  auto& st = one.state();
  auto& clock = one.clock;
  int& stores = one.stores;
  const auto volume_change = [&](float v) { return one.volume_change(v); };
  for (uint64_t i = 0; i < 1024; ++i) ASSERT_EQ(run_task(st.send_control(ControlMessage::Stop{})), Delivery::Sent);
  auto port = st.engine.lock_blocking()->control;
  boost::asio::io_context ctx;
  std::optional<Delivery> stop, change;
  boost::asio::co_spawn(ctx, [&]() -> ws::kit::Task<void> { stop = co_await st.send_control(ControlMessage::Stop{}); },
                        boost::asio::detached);
  boost::asio::co_spawn(ctx, [&]() -> ws::kit::Task<void> { change = co_await volume_change(0.25f); },
                        boost::asio::detached);
  for (int i = 0; i < 3; ++i) {
    ctx.restart();
    ctx.poll();
    clock.advance(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(stop || change) << "both wait for room";
  EXPECT_TRUE(st.mixer_state.try_read().has_value()) << "a state read answers at once";
  EXPECT_TRUE(st.mixer_state.try_write().has_value());
  EXPECT_TRUE(port->producer.try_lock().has_value()) << "nobody waits holding the producer side";
  EXPECT_EQ(stores, 0);

  // Room for one: the Stop goes in (into the reserve); the change waits until room beside the
  // reserve appears, then goes in, stored as it does.
  ControlMessage m;
  const auto pass = [&] {
    for (int i = 0; i < 3; ++i) {
      clock.advance(std::chrono::milliseconds(1));
      ctx.restart();
      ctx.poll();
    }
  };
  ASSERT_TRUE(rig.consumer.pop(m));
  pass();
  ASSERT_EQ(stop, Delivery::Sent);
  ASSERT_FALSE(change);
  for (size_t i = 0; i < ws::kControlReserve; ++i) ASSERT_TRUE(rig.consumer.pop(m));
  pass();
  ASSERT_FALSE(change) << "the reserve is not the change's";
  ASSERT_TRUE(rig.consumer.pop(m));
  pass();
  ASSERT_EQ(change, Delivery::Sent);
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(st.mixer_state.read_blocking()->channels[0].volume, 0.25f);
  std::vector<size_t> tail;
  while (rig.consumer.pop(m)) tail.push_back(m.kind());
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(tail[tail.size() - 2], ControlMessage(ControlMessage::Stop{}).kind());
  EXPECT_EQ(tail.back(), ControlMessage(ControlMessage::ChannelVolume{}).kind());

  // A ring that stays full to its reserve: refused at the bound, nothing stored.
  for (uint64_t i = 0; i < 1024 - ws::kControlReserve; ++i)
    ASSERT_EQ(run_task(st.send_control(ControlMessage::Seek{i})), Delivery::Sent);
  EXPECT_EQ(nusk_test::run_task_with(volume_change(0.75f), [&] { clock.advance(std::chrono::milliseconds(50)); }),
            Delivery::RingFull);
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(st.mixer_state.read_blocking()->channels[0].volume, 0.25f);

  // Without an engine: stored, for the next engine to be given.
  run_task(st.install(ws::RunningEngine{}));
  EXPECT_EQ(run_task(volume_change(0.5f)), Delivery::NoEngine);
  EXPECT_EQ(st.mixer_state.read_blocking()->channels[0].volume, 0.5f);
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
  EXPECT_EQ(rx.try_recv().status, ws::BroadcastRx::Status::Empty);
}

TEST_F(StateCore, StartUpSampleRateAndActiveSongName) {
  auto cfg = nusk_test::test_config();
  cfg.stream_config.sample_rate = 44100.9;
  auto rig = make_state(cfg);
  EXPECT_EQ(rig.state->engine.lock_blocking()->sample_rate, 44100u);
  EXPECT_EQ(run_task(rig.state->active_song_name()), "My Song");
  {
    auto idx = rig.state->song_index.lock_blocking();
    idx->setlist.active_song_id = "s1";
    idx->song_metas["s1"] = nusk_core::songs::SongMeta{"s1", "Opener"};
  }
  EXPECT_EQ(run_task(rig.state->active_song_name()), "Opener");

  cfg.stream_config.sample_rate = -1;
  EXPECT_EQ(make_state(cfg).state->engine.lock_blocking()->sample_rate, 0u);
  cfg.stream_config.sample_rate = 1e12;
  EXPECT_EQ(make_state(cfg).state->engine.lock_blocking()->sample_rate, UINT32_MAX);
}

TEST_F(StateCore, InstallReplacesTheEngineHandlesAsOneUnit) {
  auto rig = make_state();
  auto& st = *rig.state;
  auto [p2, c2] = nusk_audio_engine::stream::make_control_ring();
  auto [audio_side, writer_side] = nusk_audio_engine::recording::create_recording_ring(2);
  ws::RunningEngine next;
  next.control = std::make_shared<ws::ControlPort>(std::move(p2));
  next.writer_ring = std::move(writer_side);
  next.sample_rate = 44100;
  auto playback = next.playback;
  auto old_playback = st.engine.lock_blocking()->playback;
  const uint64_t before = st.engine.lock_blocking()->generation;
  EXPECT_EQ(run_task(st.install(std::move(next))), before + 1);
  EXPECT_EQ(old_playback.use_count(), 1);  // the state let go of the old record
  {
    auto e = st.engine.lock_blocking();
    EXPECT_EQ(e->playback.get(), playback.get());
    EXPECT_TRUE(e->writer_ring.has_value());
    EXPECT_EQ(e->sample_rate, 44100u);
    EXPECT_FALSE(e->build.has_value());
  }
  EXPECT_EQ(run_task(st.send_control(ControlMessage::Stop{})), ws::Delivery::Sent);
  ControlMessage m;
  EXPECT_TRUE(c2.pop(m));
  EXPECT_FALSE(rig.consumer.pop(m));
}

// Where the engine will be when it takes the next message: the place the last message that moves
// the position leaves it while the engine has not applied that message, else the engine's own
// position; a new engine starts from its own numbers and position.
TEST_F(StateCore, ExpectedPositionFollowsWhatWasSentUntilTheEngineHasAppliedIt) {
  auto rig = make_state();
  auto& st = *rig.state;
  auto pb = st.engine.lock_blocking()->playback;
  nusk_audio_engine::mixer::Mixer mixer(48000.0f, 0);
  const auto engine_cycle = [&] {
    ControlMessage m;
    while (rig.consumer.pop(m)) nusk_audio_engine::stream::apply_message(m, mixer, *pb, nullptr);
  };
  using CM = ControlMessage;
  pb->position.store(500);
  EXPECT_EQ(run_task(st.expected_position()), 500u) << "nothing sent yet";
  struct Step {
    CM msg;
    uint64_t expected;  // before the engine cycles
  };
  const Step steps[] = {
      {CM::Seek{96000}, 96000},
      {CM::ChannelVolume{0, 0.5f}, 96000},  // moves nothing
      {CM::Stop{}, 0},
      {CM::Seek{48000}, 48000},
      {CM::Play{{true, 1000, 48000}, next_start_id()}, 1000},
      {CM::Panic{}, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "kind " << int(s.msg.kind()));
    ASSERT_EQ(run_task(st.send_control(s.msg)), ws::Delivery::Sent);
    EXPECT_EQ(run_task(st.expected_position()), s.expected);
  }
  // Once the engine has applied them, its own position counts (it moves on as it plays).
  engine_cycle();
  EXPECT_EQ(pb->applied_seq.load(), 5u);
  pb->position.store(1234);
  EXPECT_EQ(run_task(st.expected_position()), 1234u);
  ASSERT_EQ(run_task(st.send_control(CM::Seek{7})), ws::Delivery::Sent);
  EXPECT_EQ(run_task(st.expected_position()), 7u);

  // A new engine: its own record and numbers, whatever the old one was sent.
  auto [p2, c2] = nusk_audio_engine::stream::make_control_ring();
  ws::RunningEngine next;
  next.control = std::make_shared<ws::ControlPort>(std::move(p2));
  next.playback->position.store(42);
  run_task(st.install(std::move(next)));
  EXPECT_EQ(run_task(st.expected_position()), 42u);
  ASSERT_EQ(run_task(st.send_control(CM::Seek{9})), ws::Delivery::Sent);
  ControlMessage m;
  ASSERT_TRUE(c2.pop(m));
  EXPECT_EQ(std::get<CM::Seek>(m.body).seq, 1u);
}

// Mix changes fill the ring only up to its reserve; Panic, ClearPanic, Stop and StopRecording
// fill the reserve (and nothing but them), in the ring's order.
TEST_F(StateCore, MixChangesLeaveTheReserveToPanicClearPanicAndStop) {
  using ws::Delivery;
  using CM = ControlMessage;
  OneChannelRig one;
  auto& st = one.state();
  for (size_t i = 0; i < 1024 - ws::kControlReserve; ++i) ASSERT_EQ(run_task(one.volume_change(0.5f)), Delivery::Sent);
  const auto advancing = [&] { one.clock.advance(std::chrono::milliseconds(50)); };
  EXPECT_EQ(nusk_test::run_task_with(one.volume_change(0.25f), advancing), Delivery::RingFull);
  EXPECT_EQ(nusk_test::run_task_with(st.send_control(CM::Seek{1}), advancing), Delivery::RingFull);
  EXPECT_EQ(nusk_test::run_task_with(st.send_control(CM::Play{{}, next_start_id()}), advancing), Delivery::RingFull);
  EXPECT_EQ(st.mixer_state.read_blocking()->channels[0].volume, 0.5f);
  const CM reserved[] = {CM::Panic{}, CM::ClearPanic{}, CM::Stop{}, CM::StopRecording{}};
  for (const CM& m : reserved) ASSERT_EQ(run_task(st.send_control(m)), Delivery::Sent) << int(m.kind());
  std::vector<size_t> kinds;
  ControlMessage m;
  while (one.rig.consumer.pop(m)) kinds.push_back(m.kind());
  ASSERT_EQ(kinds.size(), 1024u - ws::kControlReserve + 4);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(kinds[kinds.size() - 4 + i], reserved[i].kind());
}
