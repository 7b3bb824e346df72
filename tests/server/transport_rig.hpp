#pragma once
// A server state with the REST transport route and the WebSocket message dispatch, whose engine
// is a stand-in the test runs by hand: each engine_cycle() applies the waiting control messages
// with the engine's own message code. Transport commands go over the way the test's parameter
// names (a WebSocket message or POST /api/transport); MIDI goes to the in-memory backend.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "audio_engine/control.hpp"
#include "audio_engine/recording.hpp"
#include "server/api/config_support.hpp"
#include "server/api/transport.hpp"
#include "server/remote/dispatch.hpp"
#include "show/midi/midi_support.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace transport_test {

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

inline std::string way_name(const testing::TestParamInfo<Way>& w) {
  return w.param == Way::Rest ? "Rest" : "WebSocket";
}

constexpr uint64_t kRate = 48000;
constexpr uint64_t kCountIn = 192000;  // two bars of 4/4 at 120 bpm

class TransportRig : public nusk_test::TempHome, public testing::WithParamInterface<Way> {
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
    midi_test::use_memory_backend();
    fresh_midi();
  }
  void TearDown() override {
    midi_test::leave_memory_backend();
    TempHome::TearDown();
  }
  ws::ServerState& state() { return rig->state(); }

  // The MIDI goes to the in-memory backend's one destination "Synth": none sent there yet.
  static void fresh_midi() {
    midi_test::mem::reset();
    midi_test::mem::add_destination("Synth");
  }

  // One client message over the WebSocket dispatch (a screen's), carried out to its end; the
  // asking client is told nothing of its own. As a task it can go in while another command waits
  // (in a start hook).
  ws::kit::Task<void> client_task(std::string json) {
    auto msg = ws::protocol::parse_client_message(json);
    EXPECT_TRUE(msg.ok());
    if (!msg.ok()) co_return;
    KeptSender asker;
    co_await ws::handle_client_message(std::move(*msg), state(), connections, asker,
                                       ws::ClientAccess{true, {}});
    EXPECT_TRUE(asker.texts.empty()) << asker.texts.front();
  }
  void client_message(const std::string& json) { nusk_test::run_task(client_task(json)); }

  // What every screen was told since `screens` was last looked at, in order.
  static std::vector<std::string> told(ws::BroadcastRx& screens) {
    std::vector<std::string> out;
    for (auto r = screens.try_recv(); r.status == ws::BroadcastRx::Status::Ok; r = screens.try_recv())
      out.push_back(*r.value->as_text()->text);
    return out;
  }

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
    client_message(action == "seek" ? fmt::format(R"({{"type":"{}","position_secs":{}}})", type, secs)
                                     : fmt::format(R"({{"type":"{}"}})", type));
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

  // Stopped again before the next case. A take's writer is let go first, as the engine would on
  // the stop; the Stop then sees no take running and leaves the writer for the next Record to
  // collect, which it can only once the writer has ended: a writer still draining refuses that
  // Record for want of a ring, so the case waits for it here.
  void stop_again() {
    recording->active.store(false);
    command("stop");
    engine_cycle();
    EXPECT_TRUE(nusk_test::eventually([&] {
      auto g = state().writer_handle.lock_blocking();
      return !*g || !(*g)->valid() || (*g)->writer.finished();
    })) << "the take's writer ends on its cleared flag";
  }

  std::unique_ptr<nusk_test_api::ApiRig> rig;
  ws::Connections connections;
  std::optional<nusk_audio_engine::recording::AudioRingPair> audio_side;
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback;
  std::shared_ptr<nusk_audio_engine::recording::RecordingState> recording;
};

}  // namespace transport_test
