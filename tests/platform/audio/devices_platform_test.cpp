// The audio layer's units on virtual devices: the unit state rules, capture and playback data
// paths, the clock, and fault injection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "audio_engine/devices_support.hpp"

namespace devices_test {
namespace {

class AudioLayer : public VirtualDevices {
 protected:
  struct Units {
    hal::Unit unit = nullptr;
    ~Units() {
      if (unit) (void)hal::unit_dispose(unit);
    }
  };
  static hal::Unit new_unit() {
    hal::Unit u = nullptr;
    EXPECT_EQ(hal::unit_new(hal::find_io_component(), u), hal::kOk);
    return u;
  }
};

// Echo: the capture callback copies its input where the playback callback can play it.
struct Loop {
  hal::Unit capture = nullptr;
  std::vector<float> captured;
  int render_calls = 0;
  uint32_t last_frames = 0;
};

hal::OsStatus on_input(void* ctx, hal::RenderFlags* f, const hal::TimeStamp* t, uint32_t bus, uint32_t n) {
  auto& l = *static_cast<Loop*>(ctx);
  std::vector<float> buf(size_t{n} * 3);
  hal::AudioBuffer b{3, static_cast<uint32_t>(buf.size() * 4), buf.data()};
  hal::OsStatus st = hal::unit_render(l.capture, f, t, bus, n, b);
  l.captured = buf;
  return st;
}
hal::OsStatus on_render(void* ctx, hal::RenderFlags*, const hal::TimeStamp*, uint32_t, uint32_t n,
                        hal::AudioBuffer* out) {
  auto& l = *static_cast<Loop*>(ctx);
  ++l.render_calls;
  l.last_frames = n;
  auto* o = static_cast<float*>(out->data);
  for (uint32_t k = 0; k < n; ++k) o[k * out->channels] = l.captured.empty() ? 0.0f : l.captured[k * 3 + 1];
  return hal::kOk;
}

TEST_F(AudioLayer, CaptureAndPlaybackUnitsMoveSamplesThroughTheDevice) {
  vd::Profile profile;
  profile.input_streams = {2, 2};
  profile.output_streams = {4};
  profile.buffer_frames = 4;
  const hal::DeviceId id = vd::add(profile);
  vd::set_step_mode(id, true);
  Loop loop;
  Units cap{new_unit()}, play{new_unit()};
  loop.capture = cap.unit;
  for (hal::Unit u : {cap.unit, play.unit}) {
    ASSERT_EQ(hal::unit_initialize(u), hal::kOk);
    ASSERT_EQ(hal::unit_set_current_device(u, id), hal::kOk);
  }
  ASSERT_EQ(hal::unit_set_enable_io(cap.unit, hal::Scope::Input, hal::kInputElement, 1), hal::kOk);
  ASSERT_EQ(hal::unit_set_enable_io(cap.unit, hal::Scope::Output, hal::kOutputElement, 0), hal::kOk);
  ASSERT_EQ(hal::unit_set_stream_format(cap.unit, hal::Scope::Output, hal::kInputElement, hal::float_format(3, 48000)), hal::kOk);
  ASSERT_EQ(hal::unit_set_stream_format(play.unit, hal::Scope::Input, hal::kOutputElement, hal::float_format(2, 48000)), hal::kOk);
  ASSERT_EQ(hal::unit_set_input_callback(cap.unit, on_input, &loop), hal::kOk);
  ASSERT_EQ(hal::unit_set_render_callback(play.unit, on_render, &loop), hal::kOk);
  ASSERT_EQ(hal::unit_start(cap.unit), hal::kOk);
  ASSERT_EQ(hal::unit_start(play.unit), hal::kOk);
  // Properties of a running unit stay as they are.
  EXPECT_EQ(hal::unit_set_current_device(cap.unit, id), hal::kErrBusy);

  vd::set_output_capture(id, true);
  std::vector<float> input;  // 4 device inputs, frame k channel c = k * 10 + c
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < 4; ++c) input.push_back(k * 10.0f + c);
  vd::feed_input(id, input);
  ASSERT_TRUE(vd::step(id));
  // The capture unit saw device inputs 0..2; the playback unit played channel 1 on output 0.
  EXPECT_EQ(loop.captured, (std::vector<float>{0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32}));
  EXPECT_EQ(vd::take_output(id), (std::vector<float>{1, 0, 0, 0, 11, 0, 0, 0, 21, 0, 0, 0, 31, 0, 0, 0}));
  ASSERT_TRUE(vd::step(id, 2));
  EXPECT_EQ(loop.last_frames, 2u);
  EXPECT_EQ(vd::cycles(id), 2u);

  ASSERT_EQ(hal::unit_stop(play.unit), hal::kOk);
  ASSERT_TRUE(vd::step(id));
  EXPECT_EQ(loop.render_calls, 2);
}

TEST_F(AudioLayer, UnitRulesAndFormatChecks) {
  Units u{new_unit()};
  EXPECT_EQ(hal::unit_start(u.unit), hal::kErrNotInitialised);
  ASSERT_EQ(hal::unit_initialize(u.unit), hal::kOk);
  EXPECT_EQ(hal::unit_start(u.unit), hal::kErrNoConnection);  // no device yet
  EXPECT_EQ(hal::unit_set_current_device(u.unit, 77), hal::kErrUnknownDevice);
  ASSERT_EQ(hal::unit_set_current_device(u.unit, vd::kDefaultDevice), hal::kOk);
  hal::StreamFormat f;
  EXPECT_EQ(hal::unit_get_stream_format(u.unit, hal::Scope::Input, hal::kOutputElement, f), hal::kErrNoConnection);
  // Above the device's 8 outputs the count is lowered; zero channels or another layout is refused.
  ASSERT_EQ(hal::unit_set_stream_format(u.unit, hal::Scope::Input, hal::kOutputElement, hal::float_format(12, 44100)), hal::kOk);
  ASSERT_EQ(hal::unit_get_stream_format(u.unit, hal::Scope::Input, hal::kOutputElement, f), hal::kOk);
  EXPECT_EQ(f.channels_per_frame, 8u);
  EXPECT_EQ(f.bytes_per_frame, 32u);
  EXPECT_EQ(f.sample_rate, 44100.0);
  EXPECT_EQ(hal::unit_set_stream_format(u.unit, hal::Scope::Input, hal::kOutputElement, hal::float_format(0, 48000)), hal::kErrFormatNotSupported);
  auto wrong = hal::float_format(2, 48000);
  wrong.format_flags = hal::kFormatFlagFloat;
  EXPECT_EQ(hal::unit_set_stream_format(u.unit, hal::Scope::Input, hal::kOutputElement, wrong), hal::kErrFormatNotSupported);
  EXPECT_EQ(hal::unit_set_stream_format(u.unit, hal::Scope::Global, 0, hal::float_format(2, 48000)), hal::kErrInvalidParameter);
  EXPECT_EQ(hal::unit_set_enable_io(u.unit, hal::Scope::Input, hal::kOutputElement, 1), hal::kErrInvalidParameter);
  // Outside an input cycle there is nothing to render.
  float sample = 0;
  hal::AudioBuffer b{1, 4, &sample};
  EXPECT_EQ(hal::unit_render(u.unit, nullptr, nullptr, hal::kInputElement, 1, b), hal::kErrNoConnection);
  // A disposed unit is no longer accepted.
  ASSERT_EQ(hal::unit_dispose(u.unit), hal::kOk);
  EXPECT_EQ(hal::unit_initialize(u.unit), hal::kErrInvalidUnit);
  u.unit = nullptr;
}

TEST_F(AudioLayer, FaultsMatchCallDeviceSkipAndCount) {
  const hal::DeviceId other = vd::add(vd::Profile{});
  vd::inject_fault({vd::Call::NominalSampleRate, -42, other, 1, 2});
  double rate = 0;
  EXPECT_EQ(hal::nominal_sample_rate(vd::kDefaultDevice, rate), hal::kOk);  // another device
  EXPECT_EQ(hal::nominal_sample_rate(other, rate), hal::kOk);               // skipped
  EXPECT_EQ(hal::nominal_sample_rate(other, rate), -42);
  EXPECT_EQ(hal::nominal_sample_rate(other, rate), -42);
  EXPECT_EQ(hal::nominal_sample_rate(other, rate), hal::kOk);  // used up
  vd::inject_fault({vd::Call::FindComponent});
  EXPECT_EQ(hal::find_io_component(), nullptr);
  vd::clear_faults();
  EXPECT_NE(hal::find_io_component(), nullptr);
}

TEST_F(AudioLayer, BufferFrameSizeWithinTheDeviceRange) {
  uint32_t frames = 0;
  EXPECT_EQ(hal::set_buffer_frame_size(vd::kDefaultDevice, 8), hal::kErrUnsupported);
  EXPECT_EQ(hal::set_buffer_frame_size(vd::kDefaultDevice, 1024), hal::kOk);
  ASSERT_EQ(hal::buffer_frame_size(vd::kDefaultDevice, frames), hal::kOk);
  EXPECT_EQ(frames, 1024u);
  EXPECT_EQ(hal::buffer_frame_size(4711, frames), hal::kErrUnknownDevice);
}

// The clock runs cycles of the buffer size at the device's rate; measured loosely, since the
// machine may be busy, over a tenth of a second.
TEST_F(AudioLayer, ClockRunsCyclesAtTheDeviceRate) {
  vd::Profile profile;
  profile.sample_rate = 48000;
  profile.buffer_frames = 480;  // 100 cycles a second
  const hal::DeviceId id = vd::add(profile);
  Loop loop;
  Units play{new_unit()};
  ASSERT_EQ(hal::unit_initialize(play.unit), hal::kOk);
  ASSERT_EQ(hal::unit_set_current_device(play.unit, id), hal::kOk);
  ASSERT_EQ(hal::unit_set_stream_format(play.unit, hal::Scope::Input, hal::kOutputElement, hal::float_format(2, 48000)), hal::kOk);
  ASSERT_EQ(hal::unit_set_render_callback(play.unit, on_render, &loop), hal::kOk);
  EXPECT_FALSE(vd::step(id));  // not in step mode
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(hal::unit_start(play.unit), hal::kOk);
  while (vd::cycles(id) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(hal::unit_stop(play.unit), hal::kOk);
  const uint64_t cycles = vd::cycles(id);
  EXPECT_GE(secs, 0.09);  // ten cycles of 10 ms cannot come sooner
  EXPECT_LE(secs, 1.0);
  EXPECT_EQ(loop.last_frames, 480u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(vd::cycles(id), cycles);  // stopped means no more callbacks
}

}  // namespace
}  // namespace devices_test
