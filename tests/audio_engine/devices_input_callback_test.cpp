// The input callback takes no lock: a cycle whose frame count differs from the last one re-sizes
// the capture buffer from the format read when the stream started, without asking the audio layer
// (whose unit calls lock the process-wide unit table that other threads also take).
#include <gtest/gtest.h>

#include "devices_support.hpp"

namespace devices_test {
namespace {

constexpr uint32_t kDevCh = 8;  // the default virtual device's channels per side

TEST_F(VirtualDevices, InputCallbackReadsNoFormatFromTheAudioLayerWhenTheFrameCountChanges) {
  StreamInputs in(0);
  in.mixer.add_channel("Vox");
  in.config.input_mapping = {{2, false}};
  auto started = in.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  vd::set_output_capture(vd::kDefaultDevice, true);
  // From here on any format query of a unit fails, as a lock-taking call must not happen on the
  // I/O thread at all.
  vd::inject_fault({vd::Call::UnitGetStreamFormat, hal::kErrBackend});
  float level = 1.0f;
  for (uint32_t frames : {256u, 100u, 1024u, 64u}) {
    SCOPED_TRACE(frames);
    level *= 0.5f;  // each cycle its own level: a stale input block shows
    std::vector<float> input(size_t{frames} * kDevCh, 0.0f);
    for (uint32_t k = 0; k < frames; ++k) input[size_t{k} * kDevCh + 2] = level;
    vd::feed_input(vd::kDefaultDevice, input);
    ASSERT_TRUE(vd::step(vd::kDefaultDevice, frames));
    const auto out = vd::take_output(vd::kDefaultDevice);
    ASSERT_EQ(out.size(), size_t{frames} * kDevCh);
    // The cycle's input reached the bus on outputs 0/1 (centre pan).
    for (uint32_t k = 0; k < frames; ++k) ASSERT_EQ(out[size_t{k} * kDevCh], level * 0.70710677f) << k;
  }
}

}  // namespace
}  // namespace devices_test
