// Transport commands from one client, one right after the other, while the engine has not run a
// cycle since the first: each sees the position the commands before it leave (a Play after a Seek
// counts in to the sought place; one after a Stop starts from 0). Over a WebSocket connection's
// message dispatch and over POST /api/transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "audio_engine/control.hpp"
#include "audio_engine/recording.hpp"
#include "server/api/config_support.hpp"
#include "server/api/transport.hpp"
#include "server/remote/dispatch.hpp"
#include "support/temp_home.hpp"

namespace {

namespace ws = nusk_ws_server;
namespace types = nusk_core::types;
using nusk_audio_engine::stream::ControlMessage;
using nusk_audio_engine::stream::CountIn;
using CM = ControlMessage;
using nusk_test_api::api_request;

// What the dispatch tells the asking client alone.
class KeptSender : public ws::WsSender {
 public:
  ws::kit::Task<bool> send_text(std::shared_ptr<const std::string> text) override {
    texts.push_back(*text);
    co_return true;
  }
  ws::kit::Task<bool> send_binary(std::shared_ptr<const std::vector<uint8_t>>) override { co_return true; }
  std::vector<std::string> texts;
};

enum class Way { WebSocket, Rest };

constexpr uint64_t kRate = 48000;
constexpr uint64_t kCountIn = 192000;  // two bars of 4/4 at 120 bpm

class TransportOrder : public nusk_test::TempHome, public testing::WithParamInterface<Way> {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto cfg = nusk_test::test_config();
    cfg.tempo_source = types::TempoSource{};  // 120 bpm, 4/4
    rig = std::make_unique<nusk_test_api::ApiRig>(cfg);
    ws::api::bind_transport_routes(rig->router, rig->rig.state);
    auto [audio, writer] = nusk_audio_engine::recording::create_recording_ring(2);
    audio_side = std::move(audio);
    auto e = state().engine.lock_blocking();
    e->song_length_frames = 60 * kRate;
    e->writer_ring = std::move(writer);
    playback = e->playback;
    recording = e->recording;
  }
  ws::ServerState& state() { return rig->state(); }

  // One command as the client sends it, carried out to its end before the next.
  void command(const std::string& action, double secs = 0) {
    SCOPED_TRACE(action);
    if (GetParam() == Way::Rest) {
      const std::string body = action == "seek"
                                   ? fmt::format(R"({{"action":"seek","position_secs":{}}})", secs)
                                   : fmt::format(R"({{"action":"{}"}})", action);
      const auto res = rig->call(api_request("POST", "/api/transport", body));
      EXPECT_EQ(res.status, 200) << res.body;
      return;
    }
    const std::string type = action == "seek"     ? "TransportSeek"
                             : action == "play"   ? "TransportPlay"
                             : action == "record" ? "TransportRecord"
                                                  : "TransportStop";
    const std::string json = action == "seek"
                                 ? fmt::format(R"({{"type":"{}","position_secs":{}}})", type, secs)
                                 : fmt::format(R"({{"type":"{}"}})", type);
    auto msg = ws::protocol::parse_client_message(json);
    ASSERT_TRUE(msg.ok());
    KeptSender asker;
    nusk_test::run_task(
        ws::handle_client_message(std::move(*msg), state(), connections, asker, ws::ClientAccess{true, {}}));
    EXPECT_TRUE(asker.texts.empty()) << asker.texts.front();
  }

  // The stand-in engine's first cycle since the commands: every waiting message applied.
  std::vector<ControlMessage> engine_cycle() {
    std::vector<ControlMessage> out;
    nusk_audio_engine::mixer::Mixer mixer(48000.0f, 0);
    ControlMessage m;
    while (rig->rig.consumer.pop(m)) {
      nusk_audio_engine::stream::apply_message(m, mixer, *playback, recording.get());
      out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<nusk_test_api::ApiRig> rig;
  ws::Connections connections;
  std::optional<nusk_audio_engine::recording::AudioRingPair> audio_side;
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback;
  std::shared_ptr<nusk_audio_engine::recording::RecordingState> recording;
};

TEST_P(TransportOrder, EachCommandSeesThePositionTheOnesBeforeItLeave) {
  struct Step {
    const char* action;
    double secs = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    CountIn count_in;  // of the Play or Record that ends the steps
  };
  const std::vector<Case> cases = {
      {"Seek then Play", {{"seek", 20}, {"play"}}, {true, 20 * kRate - kCountIn, 20 * kRate}},
      {"Seek then Record", {{"seek", 20}, {"record"}}, {true, 20 * kRate - kCountIn, 20 * kRate}},
      {"Seek, Stop, Play", {{"seek", 20}, {"stop"}, {"play"}}, {}},
      {"two Seeks, then Play", {{"seek", 20}, {"seek", 3}, {"play"}}, {true, 0, 3 * kRate}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    playback->position.store(0);
    for (const auto& s : c.steps) command(s.action, s.secs);
    const auto applied = engine_cycle();
    ASSERT_FALSE(applied.empty());
    const CountIn* got = nullptr;
    if (const auto* p = std::get_if<CM::Play>(&applied.back().body)) got = &p->count_in;
    if (const auto* r = std::get_if<CM::Record>(&applied.back().body)) got = &r->count_in;
    ASSERT_NE(got, nullptr) << "the last message is the Play or Record";
    EXPECT_EQ(got->enabled, c.count_in.enabled);
    EXPECT_EQ(got->start, c.count_in.start);
    EXPECT_EQ(got->target, c.count_in.target);
    // The engine runs from the count-in's start towards the sought place, or from 0.
    EXPECT_TRUE(playback->playing.load());
    EXPECT_EQ(playback->position.load(), c.count_in.enabled ? c.count_in.start : 0u);
    EXPECT_EQ(playback->preroll.load(), c.count_in.enabled);
    if (c.count_in.enabled) {
      EXPECT_EQ(playback->preroll_target.load(), c.count_in.target);
    }
    // Stopped again (a take's writer is let go first, as the engine would on the stop).
    recording->active.store(false);
    command("stop");
    engine_cycle();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, TransportOrder, testing::Values(Way::WebSocket, Way::Rest),
                         [](const testing::TestParamInfo<Way>& w) {
                           return std::string(w.param == Way::Rest ? "Rest" : "WebSocket");
                         });

}  // namespace
