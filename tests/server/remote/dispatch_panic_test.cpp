// Panic and ClearPanic through the message dispatch, against a control ring nobody drains: each
// changes the panic flag before it pushes (an engine installed meanwhile reads the new state),
// mix changes never crowd it out of the ring, only a ring that stays full to its last slot
// refuses it, and a refused one puts the flag back only while the engine it was sent to is still
// the state's and the flag still holds what it set.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cmath>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_home.hpp"
#include "protocol/protocol.hpp"
#include "server/remote/dispatch.hpp"
#include "show/state_test_support.hpp"
#include "audio_engine/engine_fixture.hpp"

namespace {

namespace ws = nusk_ws_server;
namespace kit = nusk_ws_server::kit;
using nusk_audio_engine::stream::ControlMessage;
using SM = ws::protocol::ServerMessage;
using namespace std::chrono_literals;

// What the dispatch tells the asking client.
class KeptSender : public ws::WsSender {
 public:
  kit::Task<bool> send_text(std::shared_ptr<const std::string> text) override {
    texts.push_back(*text);
    co_return true;
  }
  kit::Task<bool> send_binary(std::shared_ptr<const std::vector<uint8_t>>) override { co_return true; }
  std::vector<std::string> texts;
};

std::string text_of(SM::Kind k) { return ws::protocol::serialize_msg(SM{std::move(k)}); }

class DispatchPanic : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    rig_.emplace(nusk_test::make_state());
    state().clock = &clock_;
    rx_.emplace(state().broadcast_tx.subscribe());
  }
  void TearDown() override {
    rx_.reset();
    rig_.reset();
    TempHome::TearDown();
  }
  ws::ServerState& state() { return *rig_->state; }

  // Starts the client message on the context; `done` is set once it has been handled.
  void send(const char* json, KeptSender& to, bool& done) {
    auto msg = ws::protocol::parse_client_message(json);
    ASSERT_TRUE(msg.ok());
    boost::asio::co_spawn(
        ctx_,
        [this, m = std::move(*msg), &to, &done]() mutable -> kit::Task<void> {
          co_await ws::handle_client_message(std::move(m), state(), connections_, to, ws::ClientAccess{true, {}});
          done = true;
        },
        boost::asio::detached);
    run();
  }
  void run() {
    ctx_.restart();
    ctx_.poll();
  }
  // Moves the state's clock on by `d` in steps of a few render cycles, running what wakes.
  void advance(std::chrono::milliseconds d) {
    for (auto left = d; left > 0ms; left -= 5ms) {
      clock_.advance(std::min<std::chrono::milliseconds>(left, 5ms));
      run();
    }
  }
  // To its last slot (Stops may fill the reserve).
  void fill_ring() {
    for (uint64_t i = 0; i < nusk_audio_engine::stream::kControlRingSlots; ++i)
      ASSERT_EQ(nusk_test::run_task(state().send_control(ControlMessage::Stop{})), ws::Delivery::Sent);
  }
  std::vector<std::string> broadcasts() {
    std::vector<std::string> out;
    for (;;) {
      auto r = rx_->try_recv();
      if (r.status != ws::BroadcastRx::Status::Ok) return out;
      out.push_back(*r.value->as_text()->text);
    }
  }
  bool panic() { return state().panic_active.load(); }

  std::optional<nusk_test::StateRig> rig_;
  ws::Connections connections_;
  kit::ManualClock clock_;
  boost::asio::io_context ctx_;
  std::optional<ws::BroadcastRx> rx_;
};

const std::string kRingFull = text_of(SM::Error{std::string(ws::kControlRingFull)});

// The flag is on while a Panic waits for room; a refused Panic puts it back off and a refused
// ClearPanic back on, and neither is announced. One whose engine was replaced while it waited
// (a rebuild) is not refused: the new engine was given the flag as the command left it, so the
// flag stays and the command is announced.
TEST_F(DispatchPanic, TheFlagChangesBeforeThePushAndARefusalPutsItBack) {
  struct Case {
    const char* message;
    bool before;
    bool replaced;  // another engine is installed while the command waits
  };
  for (const Case c : {Case{R"({"type":"Panic"})", false, false}, Case{R"({"type":"ClearPanic"})", true, false},
                       Case{R"({"type":"Panic"})", false, true}, Case{R"({"type":"ClearPanic"})", true, true}}) {
    SCOPED_TRACE(testing::Message() << c.message << (c.replaced ? ", engine replaced" : ""));
    state().panic_active.store(c.before);
    fill_ring();
    broadcasts();
    KeptSender asker;
    bool done = false;
    send(c.message, asker, done);
    advance(500ms);
    ASSERT_FALSE(done);
    EXPECT_EQ(panic(), !c.before) << "changed before the push";
    std::optional<nusk_audio_engine::stream::ControlConsumer> next_consumer;
    if (c.replaced) {
      auto [producer, consumer] = nusk_audio_engine::stream::make_control_ring();
      ws::RunningEngine next;
      next.control = std::make_shared<ws::ControlPort>(std::move(producer));
      nusk_test::run_task(state().install(std::move(next)));
      next_consumer.emplace(std::move(consumer));
    }
    for (int i = 0; i < 200 && !done; ++i) advance(5ms);
    ASSERT_TRUE(done);
    const auto sent = broadcasts();
    if (c.replaced) {
      EXPECT_EQ(panic(), !c.before) << "the flag the new engine was given";
      EXPECT_TRUE(asker.texts.empty());
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back(), text_of(SM::PanicStateChanged{!c.before}));
      // The test's consumer stands for the engine the state holds.
      rig_->consumer = std::move(*next_consumer);
    } else {
      EXPECT_EQ(panic(), c.before) << "put back";
      EXPECT_EQ(asker.texts, std::vector<std::string>{kRingFull});
      EXPECT_TRUE(sent.empty());
    }
    ControlMessage m;
    while (rig_->consumer.pop(m)) {
    }
  }
}

// A Panic pressed while panic is on waits on a full ring; a ClearPanic comes meanwhile and the
// engine takes it; the Panic is then refused: the flag stays off, as the engine and every screen
// have it (putting back what the Panic found would turn it on again).
TEST_F(DispatchPanic, ARefusedPanicLeavesAClearPanicThatCameMeanwhile) {
  state().panic_active.store(true);
  fill_ring();
  broadcasts();
  KeptSender panicker, clearer;
  bool panicked = false, cleared = false;
  send(R"({"type":"Panic"})", panicker, panicked);
  advance(900ms);
  send(R"({"type":"ClearPanic"})", clearer, cleared);
  EXPECT_FALSE(panic());
  advance(150ms);
  ASSERT_TRUE(panicked);
  EXPECT_EQ(panicker.texts, std::vector<std::string>{kRingFull});
  EXPECT_FALSE(panic());
  ControlMessage m;
  ASSERT_TRUE(rig_->consumer.pop(m));  // room for the ClearPanic
  advance(10ms);
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(clearer.texts.empty());
  EXPECT_FALSE(panic());
  EXPECT_EQ(broadcasts(), std::vector<std::string>{text_of(SM::PanicStateChanged{false})});
}

// Without an engine nothing refuses a Panic: the flag stays on (the next engine is built silent)
// and it is announced.
TEST_F(DispatchPanic, WithoutAnEngineThePanicFlagStaysForTheNextEngine) {
  nusk_test::run_task(state().install(ws::RunningEngine{}));
  KeptSender asker;
  bool done = false;
  send(R"({"type":"Panic"})", asker, done);
  for (int i = 0; i < 1000 && !done; ++i) advance(5ms);
  ASSERT_TRUE(done);
  EXPECT_TRUE(panic());
  EXPECT_TRUE(asker.texts.empty());
  const auto sent = broadcasts();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), text_of(SM::PanicStateChanged{true}));
}

// Three screens' worth of fader moves into a stalled engine fill its ring up to the reserve (the
// moves beyond it are refused with an Error); a Panic then goes in at once, behind them, and the
// engine, once it runs again, applies the moves and then the Panic: every output is silent.
TEST_F(DispatchPanic, APanicIsNeverCrowdedOutByMixChanges) {
  engine_test::Rig engine(1, 2, 4);
  engine.finish();
  ws::RunningEngine handles;
  handles.control = std::make_shared<ws::ControlPort>(std::move(engine.control));
  handles.playback = engine.ctx.playback;
  handles.recording = engine.ctx.recording;
  handles.sample_rate = 48000;
  nusk_test::run_task(state().install(std::move(handles)));
  *state().mixer_state.write_blocking() = engine.ctx.mixer.state();
  // Heard before the stall.
  const auto loudest = [&] {
    engine.capture({std::vector<float>(64, 0.5f)}, 64);
    engine.cycle(64);
    float peak = 0;
    for (float v : engine.out) peak = std::max(peak, std::fabs(v));
    return peak;
  };
  ASSERT_GT(loudest(), 0.1f);

  // The stall: no cycle runs while the screens move faders.
  KeptSender screens[3];
  const size_t moves = nusk_audio_engine::stream::kControlRingSlots;
  size_t handled = 0;
  for (size_t i = 0; i < moves; ++i) {
    const auto json = fmt::format(R"({{"type":"SetChannelVolume","channel_id":0,"bus_id":{},"volume":{}}})", i % 2,
                                  0.5 + 0.001 * static_cast<double>(i % 400));
    auto msg = ws::protocol::parse_client_message(json);
    ASSERT_TRUE(msg.ok());
    boost::asio::co_spawn(
        ctx_,
        [this, m = std::move(*msg), &screen = screens[i % 3], &handled]() mutable -> kit::Task<void> {
          co_await ws::handle_client_message(std::move(m), state(), connections_, screen, ws::ClientAccess{true, {}});
          ++handled;
        },
        boost::asio::detached);
  }
  run();
  advance(1100ms);  // the moves that found no room beside the reserve give up
  ASSERT_EQ(handled, moves);
  size_t refused = 0;
  for (const auto& s : screens) refused += s.texts.size();
  EXPECT_EQ(refused, ws::kControlReserve) << "the moves beyond the reserve are refused";

  rx_.emplace(state().broadcast_tx.subscribe());  // past the moves' announcements
  KeptSender engineer;
  bool panicked = false;
  send(R"({"type":"Panic"})", engineer, panicked);
  // No clock moves: a Panic that waited for room would never be done.
  for (int i = 0; i < 1000 && !panicked; ++i) {
    run();
    std::this_thread::yield();
  }
  ASSERT_TRUE(panicked) << "no wait: the reserve holds room for it";
  EXPECT_TRUE(engineer.texts.empty());
  EXPECT_TRUE(panic());
  const auto sent = broadcasts();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), text_of(SM::PanicStateChanged{true}));

  // The engine runs again: the moves, then the Panic. It holds the levels the screens were
  // told, and plays nothing.
  EXPECT_EQ(loudest(), 0.0f);
  EXPECT_TRUE(engine.ctx.mixer.panic);
  const auto stored = *state().mixer_state.read_blocking();
  for (size_t bus = 0; bus < 2; ++bus)
    EXPECT_EQ(engine.ctx.mixer.channels[0].sends[bus].volume, stored.channels[0].sends[bus].volume) << bus;
  EXPECT_NE(stored.channels[0].sends[0].volume, 1.0f) << "the moves were stored";
}

// A Panic announces itself only after it has stopped MIDI playback, which can take a moment; a
// ClearPanic done meanwhile is not followed by a stale "panic on": every announcement carries the
// flag as it stands, so the last one the screens hear agrees with the flag (off).
TEST_F(DispatchPanic, AClearPanicDoneWhileAPanicStopsMidiIsTheLastWord) {
  broadcasts();
  KeptSender panicker, clearer;
  bool panicked = false, cleared = false;
  {
    // MIDI playback is being stopped by someone else: the Panic waits for it after its push.
    auto midi = state().midi_handle.lock_blocking();
    send(R"({"type":"Panic"})", panicker, panicked);
    ASSERT_FALSE(panicked);
    EXPECT_TRUE(panic());
    send(R"({"type":"ClearPanic"})", clearer, cleared);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(panic());
  }
  run();
  ASSERT_TRUE(panicked);
  EXPECT_TRUE(panicker.texts.empty());
  EXPECT_TRUE(clearer.texts.empty());
  std::vector<std::string> announced;
  for (const auto& text : broadcasts())
    if (text.find("PanicStateChanged") != std::string::npos) announced.push_back(text);
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.back(), text_of(SM::PanicStateChanged{false}));
  // The engine took both, in that order.
  ControlMessage m;
  std::vector<size_t> kinds;
  while (rig_->consumer.pop(m)) kinds.push_back(m.body.index());
  EXPECT_EQ(kinds, (std::vector<size_t>{ControlMessage{ControlMessage::Panic{}}.body.index(),
                                        ControlMessage{ControlMessage::ClearPanic{}}.body.index()}));
}

}  // namespace
