#pragma once
// Shared set-up of the device and stream tests: a clean set of virtual devices (real devices
// off), a log capture, and the inputs a stream start takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_engine/stream.hpp"
#include "core/log.hpp"
#include "platform/audio/virtual_device.hpp"

namespace devices_test {

namespace hal = nusk_platform::audio;
namespace vd = nusk_platform::audio::virtual_device;
using namespace nusk_audio_engine;
using nusk_core::audio_types::ChannelMapping;
using nusk_core::audio_types::StreamConfig;

class VirtualDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    vd::reset();
    vd::set_real_devices_enabled(false);
    vd::set_step_mode(vd::kDefaultDevice, true);
  }
  void TearDown() override { vd::reset(); }

  // Log entries ("<LEVEL> <target>: <message>", the level without its padding) of one target.
  std::vector<std::string> lines(const std::string& target = "nusk_audio_engine::stream") const {
    std::vector<std::string> out;
    for (auto e : log.entries()) {
      e.erase(0, e.find_first_not_of(' '));
      if (e.find(" " + target + ": ") != std::string::npos) out.push_back(e);
    }
    return out;
  }

  // Waits, at most `bound`, until `want` is among lines(target); `poke` runs before each look (to
  // hand over a line another thread left, such as a stream's diagnostics). For lines that reach
  // the log from another thread, or on a loaded machine later than the step that causes them.
  bool wait_for_line(std::string_view want, const std::function<void()>& poke = {},
                     std::chrono::milliseconds bound = std::chrono::seconds(10),
                     const std::string& target = "nusk_audio_engine::stream") const {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (poke) poke();
      const auto l = lines(target);
      if (std::find(l.begin(), l.end(), want) != l.end()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  nusk_core::LogCapture log;
};

// What a stream start needs, built the way the server builds it: one mixer channel per input
// mapping entry, buses on stereo output pairs.
struct StreamInputs {
  StreamConfig config;
  mixer::Mixer mixer{48000.0f, 256};
  std::vector<playback::FileTrackBuffer> tracks;
  std::shared_ptr<playback::PlaybackState> playback = std::make_shared<playback::PlaybackState>();
  std::shared_ptr<recording::RecordingState> recording =
      std::make_shared<recording::RecordingState>();
  std::optional<click::ClickGenerator> click;

  explicit StreamInputs(size_t inputs = 2, size_t buses = 1) {
    config.sample_rate = 48000;
    config.buffer_size = 256;
    config.input_channels = 2;
    config.output_channels = 2;
    for (size_t b = 0; b < buses; ++b) {
      mixer.add_bus("Bus " + std::to_string(b));
      config.output_mapping.push_back(ChannelMapping{2 * b, true});
    }
    for (size_t i = 0; i < inputs; ++i) {
      mixer.add_channel("In " + std::to_string(i));
      config.input_mapping.push_back(ChannelMapping{i, false});
    }
  }

  nusk_core::Result<stream::AudioStream::Started> start() {
    return stream::AudioStream::start(config, std::move(mixer), std::move(tracks), playback,
                                      recording, std::nullopt, std::move(click));
  }
};

}  // namespace devices_test
