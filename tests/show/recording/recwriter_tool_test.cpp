// nusk-play --record, run as a reviewer runs it: what it plays ends up in the files it lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "support/temp_home.hpp"
#include "platform/audio/hal.hpp"
#include "platform/audio/virtual_device.hpp"
#include "support/run_command.hpp"
#include "show/recording/recording_writer.hpp"

namespace {

namespace fs = std::filesystem;

using nusk_test::run_command;

// The samples of a WAV file after checking its header against the file's length.
std::vector<float> samples(const fs::path& p, uint16_t channels) {
  std::ifstream in(p, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), {});
  if (b.size() < nusk_ws_server::kWavHeaderBytes) return {};
  const auto h = nusk_ws_server::wav_header(channels, 48000,
                                            static_cast<uint32_t>(b.size() - nusk_ws_server::kWavHeaderBytes));
  EXPECT_EQ(std::memcmp(h.data(), b.data(), h.size()), 0) << p;
  std::vector<float> s((b.size() - h.size()) / 4);
  if (!s.empty()) std::memcpy(s.data(), b.data() + h.size(), s.size() * 4);
  return s;
}

class RecordTool : public nusk_test::TempHome {};

TEST_F(RecordTool, PlayRecordsAMultitrackTakeAndListsItsFiles) {
  nusk_platform::audio::DeviceId out_dev = 0;
  ASSERT_EQ(nusk_platform::audio::default_output_device(out_dev), nusk_platform::audio::kOk);
  if (out_dev != nusk_platform::audio::virtual_device::kDefaultDevice)
    GTEST_SKIP() << "a real device is the default output";
  const fs::path dir = home_ / "takes";
  int status = 0;
  const std::string out = run_command("NO_COLOR=1 " + std::string(NUSK_BINARY_DIR) +
                                  "/tools/nusk-play --seconds 1 --click 240 --record '" + dir.string() +
                                  "' --multitrack 2>/dev/null",
                              status);
  ASSERT_EQ(status, 0) << out;
  // The list is the one line of standard output between the log lines that starts with "[".
  const size_t start = out.find("\n[");
  ASSERT_NE(start, std::string::npos) << out;
  const std::string line = out.substr(start + 1, out.find('\n', start + 1) - start - 1);
  auto files = nusk_core::json::parse<std::vector<std::string>>(line);
  ASSERT_TRUE(files.ok()) << out;
  ASSERT_EQ(files->size(), 2u) << out;
  EXPECT_TRUE((*files)[0].ends_with("_CLICK.wav")) << (*files)[0];
  EXPECT_TRUE((*files)[1].ends_with("_nusk-play.wav")) << (*files)[1];

  const std::vector<float> click = samples((*files)[0], 1);
  const std::vector<float> mix = samples((*files)[1], 2);
  ASSERT_GE(click.size(), 4800u);  // at least a tenth of a second
  EXPECT_EQ(mix.size(), 2 * click.size());
  float peak = 0;
  for (float v : click) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.1f);  // the accented first click

  EXPECT_NE(run_command(std::string(NUSK_BINARY_DIR) + "/tools/nusk-play --seconds 1 --mp3 2>&1", status).find("usage:"),
            std::string::npos);
  EXPECT_NE(status, 0);
}

}  // namespace
