// POST /api/transport over the real router: the control messages and broadcasts of each action,
// and the refusals of what did not happen (no engine to play, an engine that did not take it).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/temp_home.hpp"
#include "config_support.hpp"
#include "server/api/transport.hpp"

namespace {

namespace types = nusk_core::types;
using nusk_audio_engine::stream::ControlMessage;
using nusk_audio_engine::stream::CountIn;
using nusk_test_api::api_request;
using nusk_test_api::ApiRig;
using nusk_test_api::drain_types;

// Drives the transport route with no engine running: each request goes through the router, and
// what it left behind is then collected from the control ring and from a broadcast subscription.
// SetUp() gives every test its own ring, state and ten-second song. A request only queues
// messages, and playback moves when drain_control() pops and applies them, so position checks
// belong after that call. Watchers subscribe before the request, because the checks expect exactly
// the broadcasts of that one request.
class TransportRoute : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto cfg = nusk_test::test_config();
    types::TempoSource manual;  // 120 bpm, 4/4
    // The count-in lengths and the bar and beat numbers expected below follow from this tempo.
    cfg.tempo_source = manual;
    rig = std::make_unique<ApiRig>(cfg);
    nusk_ws_server::api::bind_transport_routes(rig->router, rig->rig.state);
    // Ten seconds at 48 kHz, or 480000 frames, which is where a seek past the end is expected to
    // stop.
    set_length(48000 * 10);
  }
  void set_length(uint64_t frames) {
    auto& st = rig->state();
    // The coroutine reads its captures from this temporary lambda, so it has to finish within the
    // full expression; run_task returns only once it has.
    nusk_test::run_task([&st, frames]() -> nusk_ws_server::kit::Task<void> {
      (co_await st.engine.lock())->song_length_frames = frames;
    }());
  }
  void set_rate(uint32_t rate) {
    auto& st = rig->state();
    nusk_test::run_task([&st, rate]() -> nusk_ws_server::kit::Task<void> {
      (co_await st.engine.lock())->sample_rate = rate;
    }());
  }
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback() {
    auto& st = rig->state();
    return nusk_test::run_task(
        [&st]() -> nusk_ws_server::kit::Task<std::shared_ptr<nusk_audio_engine::playback::PlaybackState>> {
          // The pointer is copied under the engine lock, which is released straight afterwards;
          // callers then use the playback fields without holding it.
          co_return (co_await st.engine.lock())->playback;
        }());
  }
  // The stand-in engine's cycle: the waiting messages, applied to the transport.
  std::vector<ControlMessage> drain_control() {
    std::vector<ControlMessage> out;
    // This mixer lasts for one drain, so mix changes are dropped with it, while transport changes
    // stay in the shared playback state.
    nusk_audio_engine::mixer::Mixer mixer(48000.0f, 0);
    auto pb = playback();
    ControlMessage m;
    while (rig->rig.consumer.pop(m)) {
      nusk_audio_engine::stream::apply_message(m, mixer, *pb, nullptr);
      out.push_back(m);
    }
    return out;
  }
  // Returns with the answer in hand, since call() runs its own io_context to the end; any messages
  // are still waiting in the ring.
  nusk_ws_server::http::Response post(const std::string& body) {
    return rig->call(api_request("POST", "/api/transport", body));
  }

  // Created in SetUp(), so the state is built after TempHome::SetUp() has run.
  std::unique_ptr<ApiRig> rig;
};

TEST_F(TransportRoute, PlayCarriesTheCountInInsideThePlayMessage) {
  struct Case {
    uint64_t position;
    // A beat is 24000 frames and a bar 96000. The start is the position less two bars, held at
    // zero: 240000 - 192000 = 48000, while 96000 gives 0. From position 0 there is nothing to lead
    // into, so the count-in is off.
    CountIn expected;
  };
  // Two bars of 4/4 at 120 bpm and 48 kHz: 192000 frames.
  const std::vector<Case> cases = {
      {0, CountIn{}},
      {96000, CountIn{true, 0, 96000}},
      {240000, CountIn{true, 48000, 240000}},
  };
  for (const auto& c : cases) {
    // Stored directly rather than by a seek, so Play is the only message in the ring.
    playback()->position.store(c.position);
    auto rx = rig->state().broadcast_tx.subscribe();
    auto res = post(R"({"action":"play"})");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body.empty());
    auto msgs = drain_control();
    ASSERT_EQ(msgs.size(), 1u) << c.position;
    const auto* play = std::get_if<ControlMessage::Play>(&msgs[0].body);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->count_in.enabled, c.expected.enabled) << c.position;
    EXPECT_EQ(play->count_in.start, c.expected.start) << c.position;
    EXPECT_EQ(play->count_in.target, c.expected.target) << c.position;
    // The engine moves it, not the route.
    EXPECT_EQ(playback()->position.load(), c.expected.enabled ? c.expected.start : 0u);
    EXPECT_EQ(drain_types(rx), std::vector<std::string>{"TransportStateChanged"});
  }
}

TEST_F(TransportRoute, SeekTable) {
  struct Case {
    const char* body;
    // A rate of 0 cannot turn seconds into frames: the Seek still goes out, to frame 0, but no
    // position is announced.
    uint32_t rate;
    // Seconds times rate, kept between 0 and the song length: 5.0 * 48000 = 240000, 100 s stops at
    // 480000, and -3 becomes 0. A missing or null position counts as 0.
    uint64_t target;
    // The position is the clamped one, so 100 s is reported as 10.0. At 120 bpm 5 s is 10 beats,
    // two full bars and two beats, which counted from 1 is bar 3, beat 3.
    std::optional<std::string> broadcast;  // a piece of the TransportPosition text
  };
  const std::vector<Case> cases = {
      {R"({"action":"seek","position_secs":5.0})", 48000, 240000, R"("position_secs":5.0,"duration_secs":10.0,"bar":3,"beat":3)"},
      {R"({"action":"seek","position_secs":100})", 48000, 480000, R"("position_secs":10.0,"duration_secs":10.0)"},
      {R"({"action":"seek","position_secs":-3})", 48000, 0, R"("position_secs":0.0)"},
      {R"({"action":"seek"})", 48000, 0, R"("position_secs":0.0)"},
      {R"({"action":"seek","position_secs":null})", 48000, 0, R"("position_secs":0.0)"},
      {R"({"action":"seek","position_secs":4})", 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    set_rate(c.rate);
    auto rx = rig->state().broadcast_tx.subscribe();
    auto res = post(c.body);
    EXPECT_EQ(res.status, 200) << c.body << res.body;
    auto msgs = drain_control();
    ASSERT_EQ(msgs.size(), 1u) << c.body;
    const auto* seek = std::get_if<ControlMessage::Seek>(&msgs[0].body);
    ASSERT_NE(seek, nullptr);
    EXPECT_EQ(seek->position, c.target) << c.body;
    std::vector<std::string> texts;
    auto types = drain_types(rx, &texts);
    if (!c.broadcast) {
      EXPECT_TRUE(types.empty()) << c.body;
      // Without a broadcast texts is empty, so the check of texts[0] must not be reached.
      continue;
    }
    ASSERT_EQ(types, std::vector<std::string>{"TransportPosition"}) << c.body;
    EXPECT_NE(texts[0].find(*c.broadcast), std::string::npos) << texts[0];
  }
}

TEST_F(TransportRoute, RecordThatCannotStartIsRefusedAndWritesNothing) {
  // No recording ring: the start fails, so no Record message and no count-in reach the engine,
  // and the caller is told why.
  playback()->position.store(96000);
  // The second attempt must fail just like the first, so a refused start leaves nothing behind
  // that changes the next answer.
  for (int i = 0; i < 2; ++i) {
    auto rx = rig->state().broadcast_tx.subscribe();
    auto res = post(R"({"action":"record"})");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "No writer ring available for recording");
    EXPECT_TRUE(drain_control().empty());
    EXPECT_TRUE(drain_types(rx).empty());
    // A count-in from 96000 would have moved the position to 0 once the ring was drained, so an
    // unchanged value shows that none was sent.
    EXPECT_EQ(playback()->position.load(), 96000u);
    EXPECT_FALSE(playback()->preroll.load());
  }
}

TEST_F(TransportRoute, StopSendsStopAndAnnouncesIt) {
  auto rx = rig->state().broadcast_tx.subscribe();
  EXPECT_EQ(post(R"({"action":"stop"})").status, 200);
  auto msgs = drain_control();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ControlMessage::Stop>(msgs[0].body));
  EXPECT_EQ(drain_types(rx), std::vector<std::string>{"TransportStateChanged"});
}

// Without an engine Play is refused like Record: 500 naming the missing engine, nothing sent,
// nothing announced.
TEST_F(TransportRoute, PlayWithoutAnEngineIsRefused) {
  nusk_test::run_task(rig->state().install(nusk_ws_server::RunningEngine{}));
  auto rx = rig->state().broadcast_tx.subscribe();
  for (const char* body : {R"({"action":"play"})", R"({"action":"record"})"}) {
    auto res = post(body);
    EXPECT_EQ(res.status, 500) << body;
    EXPECT_EQ(res.body, std::string(body).find("play") != std::string::npos
                            ? "Cannot play: the audio engine is not running"
                            : "Cannot record: the audio engine is not running");
  }
  // drain_control() dereferences playback only for a popped message, so an empty ring makes no
  // demand on the default engine.
  EXPECT_TRUE(drain_control().empty());
  EXPECT_TRUE(drain_types(rx).empty());
  EXPECT_FALSE(rig->state().midi_handle.lock_blocking()->has_value());
}

// The engine does not take its messages (its ring stays full) while a long batch waits for room:
// the batch gives up after its bound and says so, and Play, Stop and Seek are answered 500 with the
// reason; none of them is announced and none of their messages is in the ring.
TEST_F(TransportRoute, CommandsTheEngineDoesNotTakeAreRefusedAndNotAnnounced) {
  auto& st = rig->state();
  nusk_ws_server::kit::ManualClock clock;
  // Time moves only through advance(), so the bounded waits run out without real sleeping.
  st.clock = &clock;
  // Mix messages up to the reserve, then Stops in it: full to the last slot.
  for (uint64_t i = 0; i < 1024; ++i) {
    const ControlMessage m = i < 1024 - nusk_ws_server::kControlReserve ? ControlMessage{ControlMessage::ChannelMute{i, true}}
                                                                        : ControlMessage{ControlMessage::Stop{}};
    ASSERT_EQ(nusk_test::run_task(st.send_control(m)), nusk_ws_server::Delivery::Sent);
  }
  auto rx = st.broadcast_tx.subscribe();
  boost::asio::io_context io;
  // More than twice the 1024 slots, so the batch could not fit at once even in an empty ring. Solo
  // messages also differ from the filling ones and would show up in the final check.
  std::vector<ControlMessage> long_batch(2500, ControlMessage{ControlMessage::ChannelSolo{0, true}});
  auto batch = boost::asio::co_spawn(io, st.send_control_batch(std::move(long_batch)), boost::asio::use_future);
  const auto play = api_request("POST", "/api/transport", R"({"action":"play"})");
  const auto stop = api_request("POST", "/api/transport", R"({"action":"stop"})");
  const auto seek = api_request("POST", "/api/transport", R"({"action":"seek","position_secs":2})");
  // Spawned on the shared io_context instead of sent with post(), which would block here while
  // nobody advanced the clock.
  auto played = boost::asio::co_spawn(io, rig->router.handle(play), boost::asio::use_future);
  auto stopped = boost::asio::co_spawn(io, rig->router.handle(stop), boost::asio::use_future);
  auto sought = boost::asio::co_spawn(io, rig->router.handle(seek), boost::asio::use_future);
  const auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // At most 10000 turns of 50 ms, or 500 s of manual time.
  for (int i = 0; i < 10000 && !(ready(batch) && ready(played) && ready(stopped) && ready(sought)); ++i) {
    // A poll() that runs out of work stops the context, and without restart() the next one would
    // return at once.
    io.restart();
    io.poll();
    clock.advance(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(batch.get(), nusk_ws_server::Delivery::RingFull);
  for (auto* f : {&played, &stopped, &sought}) {
    auto res = f->get();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "The audio engine did not take the command: its control queue stayed full");
  }
  EXPECT_TRUE(drain_types(rx).empty()) << "nothing is announced";
  auto msgs = drain_control();
  // A refused Stop would look like the filling ones, so the type check alone cannot tell them
  // apart; the count has to match the fill exactly.
  ASSERT_EQ(msgs.size(), 1024u);
  for (size_t i = 0; i < msgs.size(); ++i)
    EXPECT_TRUE(i < 1024 - nusk_ws_server::kControlReserve ? std::holds_alternative<ControlMessage::ChannelMute>(msgs[i].body)
                                                           : std::holds_alternative<ControlMessage::Stop>(msgs[i].body))
        << i;
}

TEST_F(TransportRoute, UnknownActionsAre400WithTheActionAsSent) {
  // Names match exactly: case and leading spaces count, and an empty string is an unknown action
  // too.
  for (const char* action : {"Play", " play", "rewind", ""}) {
    auto res = post(std::string(R"({"action":")") + action + "\"}");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, std::string("Unknown transport action: ") + action);
  }
  EXPECT_TRUE(drain_control().empty());
  // A body without any action is refused as malformed, with 422, unlike an empty action, which
  // gets 400.
  EXPECT_EQ(post(R"({"position_secs":1})").status, 422);
}

}  // namespace
