// The real-device backend against a JACK server of our own running its dummy driver (skipped
// when jackd cannot start): the device list and defaults, a stream start, callbacks at the
// device's rate and a clean release.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "audio_engine/device.hpp"
#include "devices_support.hpp"
#include "jack_server.hpp"

namespace devices_test {
namespace {

using Clock = std::chrono::steady_clock;

class JackServer : public VirtualDevices {
 protected:
  static inline std::unique_ptr<nusk_test::JackDummyServer> server_;

  // Ready once the server's device shows up.
  static void SetUpTestSuite() {
    nusk_platform::audio::virtual_device::set_real_devices_enabled(true);
    server_ = std::make_unique<nusk_test::JackDummyServer>("nusk-test-", [] {
      uint32_t bytes = 0;
      return hal::device_list_size(bytes) == hal::kOk && bytes > 4;
    });
  }

  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    VirtualDevices::SetUp();
    if (!server_->skip_reason().empty()) GTEST_SKIP() << server_->skip_reason();
    vd::set_real_devices_enabled(true);
  }
};

constexpr hal::DeviceId kJackSystem = 0x10000;

TEST_F(JackServer, RealDevicesComeFirstAndProvideTheDefaults) {
  auto devices = device::enumerate_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].id, kJackSystem);
  EXPECT_EQ((*devices)[0].name, "system");
  EXPECT_EQ((*devices)[0].input_channels, 4u);
  EXPECT_EQ((*devices)[0].output_channels, 4u);
  EXPECT_EQ((*devices)[1].id, vd::kDefaultDevice);
  hal::DeviceId in = 0, out = 0;
  ASSERT_EQ(hal::default_input_device(in), hal::kOk);
  ASSERT_EQ(hal::default_output_device(out), hal::kOk);
  EXPECT_EQ(in, kJackSystem);
  EXPECT_EQ(out, kJackSystem);
  double rate = 0;
  ASSERT_EQ(hal::nominal_sample_rate(kJackSystem, rate), hal::kOk);
  EXPECT_EQ(rate, 48000.0);
}

TEST_F(JackServer, StreamRunsAtTheDeviceRateAndReleasesCleanly) {
  for (int round = 0; round < 2; ++round) {  // a clean release leaves the device free to reuse
    log.clear();
    StreamInputs in;
    in.config.buffer_size = 128;
    auto started = in.start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(started->sample_rate, 48000.0);
    auto l = lines();
    for (const std::string_view want :
         {"INFO nusk_audio_engine::stream: Set input device buffer frame size to 128",
          "INFO nusk_audio_engine::stream: Buffer sizes — requested: 128, actual input: 128, actual output: 128",
          "INFO nusk_audio_engine::stream: CoreAudio input started: device=65536, native_ch=4, requested_ch=2, accepted_ch=2, rate=48000",
          "INFO nusk_audio_engine::stream: CoreAudio output started: device=65536, native_ch=4, requested_ch=2, accepted_ch=2, rate=48000"})
      EXPECT_NE(std::find(l.begin(), l.end(), want), l.end()) << want;

    // Each render cycle publishes one meter per channel (two here): count cycles over time.
    auto& meters = started->stream->meter_consumer;
    stream::MeterData m;
    uint64_t records = 0;
    while (records < 4) {  // let the stream settle
      if (meters.pop(m)) ++records; else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    records = 0;
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::seconds(10);
    while (records < 2 * 150 && Clock::now() < deadline) {
      if (meters.pop(m)) ++records; else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Cycles keep coming and never faster than the device's clock; how much slower a loaded
    // machine makes the dummy driver is not this test's business.
    EXPECT_EQ(records, 2u * 150);
    const double frames_per_second = records / 2 * 128 / secs;
    EXPECT_LT(frames_per_second, 48000 * 1.4);

    started->stream->flush_diagnostics();
    l = lines();
    EXPECT_NE(std::find(l.begin(), l.end(), "INFO nusk_audio_engine::stream: [DIAG] Output callback: num_frames=128, out_buf_len=256, n_out_ch=2, input_valid_frames=128"), l.end());

    auto consumer = std::move(started->stream->meter_consumer);
    log.clear();
    started->stream.reset();
    EXPECT_EQ(lines(), std::vector<std::string>{"INFO nusk_audio_engine::stream: AudioStream dropped, stopping CoreAudio units"});
    while (consumer.pop(m)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(consumer.pop(m));  // no cycle ran after the release
  }
}

}  // namespace
}  // namespace devices_test
