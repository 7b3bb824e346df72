#pragma once
// Helpers of the program's tests: a state over the virtual device, and what the broadcast carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "app/audio_loop.hpp"
#include "support/temp_home.hpp"
#include "platform/audio/virtual_device.hpp"
#include "show/state_test_support.hpp"
#include "show/mixer_build.hpp"
#include "show/state/server_state.hpp"

namespace nusk_test {

namespace vd = nusk_platform::audio::virtual_device;

// One broadcast item: a text message or the bytes of a binary frame.
struct Sent {
  bool binary = false;
  std::string text;
  std::vector<uint8_t> bytes;
};

inline std::vector<Sent> drain(nusk_ws_server::BroadcastRx& rx) {
  std::vector<Sent> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != decltype(r)::Status::Ok) break;
    Sent s;
    if (auto* t = r.value->as_text()) s.text = *t->text;
    if (auto* b = r.value->as_binary()) {
      s.binary = true;
      s.bytes = *b->bytes;
    }
    out.push_back(std::move(s));
  }
  return out;
}

inline std::vector<std::string> texts(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent)
    if (!s.binary) out.push_back(s.text);
  return out;
}

// A server state over a real control ring, the audio-management loop over it (without a stream
// until the first restart) and a watcher of the broadcasts.
struct LoopRig {
  StateRig rig = make_state();
  std::unique_ptr<nusk_kivo_lib::AudioLoop> loop;
  std::optional<nusk_ws_server::BroadcastRx> rx;

  LoopRig() {
    auto [rtx, rrx] = nusk_ws_server::kit::channel<nusk_ws_server::RestartRequest>();
    auto [ptx, prx] = nusk_ws_server::kit::channel<nusk_ws_server::PreloadRequest>();
    loop = std::make_unique<nusk_kivo_lib::AudioLoop>(
        std::make_unique<nusk_ws_server::NuskServer>(rig.state, nullptr, nusk_ws_server::DecodeCache{}),
        std::move(rrx), std::move(prx), rig.state);
    rx.emplace(rig.state->broadcast_tx.subscribe());
  }
  ~LoopRig() {
    loop.reset();
    rx.reset();
    rig.state.reset();
  }

  nusk_ws_server::ServerState& state() { return *rig.state; }
  // The reply to a restart, when there was one.
  std::optional<nusk_core::Status> restart(nusk_core::types::ServerConfig cfg, std::optional<std::string> song = {}) {
    auto [tx, reply] = nusk_ws_server::kit::oneshot<nusk_core::Status>();
    run_task(loop->handle_restart_request(nusk_ws_server::RestartRequest{std::move(cfg), std::move(tx), std::move(song)}));
    auto r = reply.try_recv();
    return r.status == decltype(r)::Status::Value ? std::move(r.value) : std::nullopt;
  }
  // True when the restart was answered with success.
  bool restart_ok(nusk_core::types::ServerConfig cfg) {
    auto r = restart(std::move(cfg));
    return r && r->ok();
  }
  void tick() { run_task(loop->tick()); }
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback() {
    return rig.state->engine.lock_blocking()->playback;
  }
  std::shared_ptr<nusk_audio_engine::recording::RecordingState> recording() {
    return rig.state->engine.lock_blocking()->recording;
  }
  // The type names of the text messages broadcast since the last call, in order.
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& t : texts(drain(*rx))) out.push_back(t.substr(9, t.find('"', 9) - 9));  // {"type":"<name>"
    return out;
  }
};

// One input channel ("Vox") on device channel 0 and one stereo bus ("FOH") on device channels 0
// and 1, stored at 48 kHz, with the mappings filled in.
inline nusk_core::types::ServerConfig one_channel_config() {
  auto c = nusk_core::types::ServerConfig::default_config();
  c.stream_config.sample_rate = 48000;
  c.channel_names = {"Vox"};
  c.bus_names = {"FOH"};
  c.input_mapping = {{0, false}};
  c.output_mapping = {{0, true}};
  c.channel_colors.resize(1);
  c.bus_colors.resize(1);
  c.stream_config.input_mapping = c.input_mapping;
  c.stream_config.output_mapping = c.output_mapping;
  return c;
}

// One input channel ("Vox", device input 0) and four stereo buses on the device's outputs 0-1,
// 2-3, 4-5 and 6-7, stored at 48 kHz, with the mappings filled in.
inline nusk_core::types::ServerConfig four_bus_config() {
  auto c = one_channel_config();
  c.bus_names = {"FOH", "IEM 1", "IEM 2", "IEM 3"};
  c.output_mapping = {{0, true}, {2, true}, {4, true}, {6, true}};
  c.bus_colors.resize(4);
  c.stream_config.output_mapping = c.output_mapping;
  return c;
}

// A mix for `cfg` (four_bus_config's buses) that differs from a new mixer's where a show relies on
// it: Vox panned hard left, its send to "IEM 1" muted, its send to "IEM 2" hidden, the "FOH" bus at
// a quarter, and the click (when there is one) routed away from "FOH" (its send there at 0).
inline nusk_core::audio_types::MixerState show_mix(const nusk_core::types::ServerConfig& cfg) {
  auto mix = nusk_ws_server::audio::build_mixer(cfg).state();
  for (auto& ch : mix.channels) {
    if (ch.is_click) {
      ch.sends[0].volume = 0.0f;
      continue;
    }
    ch.pan = -1.0f;  // FOH's left then carries the channel at full gain, as IEM 3's left does
    ch.sends[1].mute = true;
    ch.sends[2].hidden = true;
  }
  mix.buses[0].volume = 0.25f;
  return mix;
}

// The peak of each of the device's eight outputs in interleaved output.
inline std::array<float, 8> output_peaks(const std::vector<float>& out) {
  std::array<float, 8> peaks{};
  for (size_t i = 0; i < out.size(); ++i) peaks[i % 8] = std::max(peaks[i % 8], std::abs(out[i]));
  return peaks;
}

// What the outputs show while show_mix plays Vox at a steady level: FOH's left at a quarter of IEM
// 3's (a plain send at full bus level) and its right silent (the channel's pan), IEM 1 (muted send)
// and IEM 2 (hidden send) silent.
inline void expect_show_mix_heard(const std::array<float, 8>& peaks) {
  ASSERT_GT(peaks[6], 0.1f) << "Vox reaches IEM 3";
  EXPECT_NEAR(peaks[0], 0.25f * peaks[6], 1e-4f) << "FOH at a quarter";
  EXPECT_EQ(peaks[1], 0.0f) << "Vox panned hard left in FOH";
  EXPECT_EQ(peaks[2], 0.0f) << "the muted send";
  EXPECT_EQ(peaks[3], 0.0f) << "the muted send";
  EXPECT_EQ(peaks[4], 0.0f) << "the hidden send";
  EXPECT_EQ(peaks[5], 0.0f) << "the hidden send";
}

// A temporary HOME and the virtual device in step mode as the only device.
class VirtualDeviceHome : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    vd::reset();
    vd::set_real_devices_enabled(false);
    vd::set_step_mode(vd::kDefaultDevice, true);
  }
  void TearDown() override {
    vd::reset();
    TempHome::TearDown();
  }
};

// The same with the audio-management loop's rig.
class LoopHome : public VirtualDeviceHome {
 protected:
  void SetUp() override {
    VirtualDeviceHome::SetUp();
    lr_.emplace();
  }
  void TearDown() override {
    lr_.reset();
    VirtualDeviceHome::TearDown();
  }
  nusk_ws_server::ServerState& state() { return lr_->state(); }

  std::optional<LoopRig> lr_;
};

}  // namespace nusk_test
