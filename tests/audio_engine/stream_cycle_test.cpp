// A started stream doing its work: device input through the mix to the device outputs, file
// tracks, control messages and meters, in step mode and on the virtual device's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "devices_support.hpp"

namespace devices_test {
namespace {

using nusk_audio_engine::playback::next_start_id;

using CM = stream::ControlMessage;
constexpr float kCentre = 0.70710677f;
constexpr uint32_t kDevCh = 8;  // the default virtual device's channels per side

class StreamCycle : public VirtualDevices {
 protected:
  // One input channel on device input 2, one bus on outputs 0/1.
  StreamInputs one_input() {
    StreamInputs in(0);
    in.mixer.add_channel("Vox");
    in.config.input_mapping = {{2, false}};
    return in;
  }
  static std::vector<float> device_input(uint32_t frames, uint32_t channel, float value) {
    std::vector<float> v(size_t{frames} * kDevCh, 0.0f);
    for (uint32_t k = 0; k < frames; ++k) v[size_t{k} * kDevCh + channel] = value;
    return v;
  }
  // Output channel `ch` of the captured device output.
  static std::vector<float> channel(const std::vector<float>& out, uint32_t ch) {
    std::vector<float> v;
    for (size_t k = ch; k < out.size(); k += kDevCh) v.push_back(out[k]);
    return v;
  }
};

TEST_F(StreamCycle, DeviceInputReachesTheOutputsAndTheMetersInTheSameCycle) {
  auto in = one_input();
  auto started = in.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  vd::set_output_capture(vd::kDefaultDevice, true);
  vd::feed_input(vd::kDefaultDevice, device_input(256, 2, 0.5f));
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  auto out = vd::take_output(vd::kDefaultDevice);
  ASSERT_EQ(out.size(), 256u * kDevCh);
  EXPECT_EQ(channel(out, 0), std::vector<float>(256, 0.5f * kCentre));
  EXPECT_EQ(channel(out, 1), std::vector<float>(256, 0.5f * kCentre));
  EXPECT_EQ(channel(out, 2), std::vector<float>(256, 0.0f));

  stream::MeterData m;
  ASSERT_TRUE(started->stream->meter_consumer.pop(m));
  EXPECT_EQ(m.channel_id, 0u);
  EXPECT_EQ(m.peak_l, 0.5f);

  // A control message applies from the next cycle; input that has run out reads as silence.
  ASSERT_TRUE(started->control.push(CM{CM::ChannelVolume{0, 0.5f}}));
  vd::feed_input(vd::kDefaultDevice, device_input(128, 2, 0.5f));
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  out = vd::take_output(vd::kDefaultDevice);
  auto left = channel(out, 0);
  EXPECT_EQ(left[127], 0.25f * kCentre);
  EXPECT_EQ(left[128], 0.0f);
}

TEST_F(StreamCycle, CyclesLongerThanTheBufferSizeGrowTheBuffers) {
  auto in = one_input();
  in.config.buffer_size = 64;
  auto started = in.start();
  ASSERT_TRUE(started.ok());
  vd::set_output_capture(vd::kDefaultDevice, true);
  vd::feed_input(vd::kDefaultDevice, device_input(1024, 2, 1.0f));
  ASSERT_TRUE(vd::step(vd::kDefaultDevice, 1024));
  EXPECT_EQ(channel(vd::take_output(vd::kDefaultDevice), 1), std::vector<float>(1024, kCentre));
}

TEST_F(StreamCycle, StereoFileTrackPlaysWithTheBalanceLaw) {
  auto in = one_input();
  in.mixer.add_channel("Track");
  playback::FileTrackBuffer t;
  t.left = std::make_shared<const std::vector<float>>(1000, 0.25f);
  t.right = std::make_shared<const std::vector<float>>(1000, 0.75f);
  t.trim_end = 1000;
  t.stereo = true;
  in.tracks.push_back(t);
  auto started = in.start();
  ASSERT_TRUE(started.ok());
  vd::set_output_capture(vd::kDefaultDevice, true);
  ASSERT_TRUE(started->control.push(CM{CM::Play{{}, next_start_id()}}));
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  auto out = vd::take_output(vd::kDefaultDevice);
  EXPECT_EQ(channel(out, 0), std::vector<float>(256, 0.25f));
  EXPECT_EQ(channel(out, 1), std::vector<float>(256, 0.75f));
  EXPECT_EQ(in.playback->position.load(), 256u);
}

TEST_F(StreamCycle, ReleasedStreamRunsNoMoreCallbacks) {
  auto in = one_input();
  auto started = in.start();
  ASSERT_TRUE(started.ok());
  auto control = std::move(started->control);
  started->stream.reset();
  vd::set_output_capture(vd::kDefaultDevice, true);
  vd::feed_input(vd::kDefaultDevice, device_input(256, 2, 1.0f));
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  EXPECT_EQ(vd::take_output(vd::kDefaultDevice), std::vector<float>(256 * kDevCh, 0.0f));
  EXPECT_TRUE(control.push(CM{CM::Stop{}}));  // the server's end outlives the stream
}

// On the device's own clock, with the server's threads pushing control messages and draining
// meters while the callbacks run (also run under ThreadSanitizer).
TEST_F(StreamCycle, ClockDrivenStreamWithControlFromOtherThreads) {
  vd::Profile fast;
  fast.buffer_frames = 64;  // 750 cycles a second
  const hal::DeviceId id = vd::add(fast);
  auto in = one_input();
  in.config.input_device_id = id;
  in.config.output_device_id = id;
  in.config.buffer_size = 64;
  auto started = in.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto& stream = *started->stream;

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> meters{0};
  std::thread server([&] {
    for (int i = 0; !stop.load(); ++i) {
      started->control.push(CM{CM::ChannelVolume{0, (i % 10) / 10.0f}});
      started->control.push(CM{CM::ChannelPan{0, (i % 3) - 1.0f}});
      if (i % 50 == 0) started->control.push(CM{i % 100 == 0 ? CM::Body{CM::Play{{}, next_start_id()}} : CM::Body{CM::Stop{}}});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread loop([&] {
    stream::MeterData m;
    while (!stop.load()) {
      while (stream.meter_consumer.pop(m)) meters.fetch_add(1);
      (void)in.playback->position.load(std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<float> block(64 * kDevCh, 0.1f);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (vd::cycles(id) < 40 && std::chrono::steady_clock::now() < deadline) {
    vd::feed_input(id, block);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  server.join();
  loop.join();
  // A starved reader thread may not have run yet: what it left in the ring counts too.
  for (stream::MeterData m; stream.meter_consumer.pop(m);) meters.fetch_add(1);
  EXPECT_GE(vd::cycles(id), 40u);
  EXPECT_GT(meters.load(), 0u);
  stream.flush_diagnostics();
  started->stream.reset();
  EXPECT_EQ(vd::running_units(id), 0u);
  const uint64_t after = vd::cycles(id);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(vd::cycles(id), after);  // the clock stopped with the last unit
}

}  // namespace
}  // namespace devices_test
