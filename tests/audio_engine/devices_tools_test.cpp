// The two command-line tools, run as a reviewer runs them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audio/hal.hpp"
#include "platform/audio/virtual_device.hpp"
#include "support/run_command.hpp"

namespace {

namespace fs = std::filesystem;

const auto& run = nusk_test::run_command;

const std::string kTools = std::string(NUSK_BINARY_DIR) + "/tools/";

TEST(DevicesTools, DeviceListIsPrintedAsJson) {
  int status = 0;
  const std::string out = run(kTools + "nusk-devices 2>/dev/null", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.front(), '[');
  // The match is on the exact text, so key order, spacing and channel counts are all held fixed.
  // It searches the output instead of comparing all of it because a machine may list other devices
  // beside this one.
  EXPECT_NE(out.find("{\"id\":2,\"name\":\"NUSK Virtual Device\",\"input_channels\":8,\"output_channels\":8}"),
            std::string::npos)
      << out;
}

TEST(DevicesTools, PlayCapturesTheVirtualDeviceOutput) {
  nusk_platform::audio::DeviceId out_dev = 0;
  ASSERT_EQ(nusk_platform::audio::default_output_device(out_dev), nusk_platform::audio::kOk);
  // With a real default output the click would be played aloud, and the checks below count on
  // frames of eight channels.
  if (out_dev != nusk_platform::audio::virtual_device::kDefaultDevice)
    GTEST_SKIP() << "a real device is the default output";
  // The process id gives test runs going on at the same time their own directory.
  const fs::path dir = fs::temp_directory_path() / ("nusk-play-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path capture = dir / "out.f32";
  int status = 0;
  run(kTools + "nusk-play --seconds 0.2 --click 240 --capture " + capture.string() + " 2>/dev/null", status);
  EXPECT_EQ(status, 0);
  std::ifstream in(capture, std::ios::binary);
  std::vector<float> samples((fs::file_size(capture)) / 4);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  ASSERT_GE(samples.size(), 8u * 4800);  // at least a tenth of a second of 8 channels
  ASSERT_EQ(samples.size() % 8, 0u);
  float peak_front = 0, peak_rest = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Samples are interleaved in frames of eight: index 9 gives 9 % 8 = 1, the front pair, while
    // index 10 gives 2, which must stay silent.
    float& peak = i % 8 < 2 ? peak_front : peak_rest;
    peak = std::max(peak, std::abs(samples[i]));
  }
  EXPECT_GT(peak_front, 0.1f);  // the accented first click on outputs 0/1
  EXPECT_EQ(peak_rest, 0.0f);

  // Here stderr joins the captured output, so the usage text is found whichever stream it is
  // printed on.
  EXPECT_NE(run(kTools + "nusk-play --seconds nope 2>&1", status).find("usage:"), std::string::npos);
  EXPECT_NE(status, 0);
  run(kTools + "nusk-play --seconds 0.1 --track " + (dir / "missing.wav").string() + " 2>/dev/null", status);
  EXPECT_NE(status, 0);
  fs::remove_all(dir);
}

}  // namespace
