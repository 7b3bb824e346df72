// The offline strip tool, run as a program on small files.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class RenderTool : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs and tests that overlap from sharing files.
    dir_ = fs::temp_directory_path() /
           ("nusk-render-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes headerless floats in the machine's byte order. Opening truncates, so a second call in
  // one test replaces the earlier input, and the stream closes on return, before the tool reads
  // the file.
  void write_input(const std::vector<float>& interleaved) {
    std::ofstream f(dir_ / "in.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(interleaved.data()),
            static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
  }
  // The shell splits `args` into words, so a value holding spaces or quotes needs its own quoting,
  // as the JSON for `--effects` has. The result is the exit status, or -1 when the command did not
  // exit normally.
  int run(const std::string& args) {
    const std::string cmd = std::string(NUSK_BINARY_DIR) + "/tools/nusk-render " + args + " '" +
                            (dir_ / "in.f32").string() + "' '" + (dir_ / "out.f32").string() +
                            "' 2>/dev/null";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A missing file reads as an empty vector. Bytes after the last whole float are dropped: 10
  // bytes give 2 floats.
  std::vector<float> output() {
    std::ifstream f(dir_ / "out.f32", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
  }

  fs::path dir_;
};

TEST_F(RenderTool, VolumeAndBalanceOfAStereoStrip) {
  std::vector<float> in;
  for (int k = 0; k < 300; ++k) {
    in.push_back(0.001f * k);
    in.push_back(-0.002f * k);
  }
  write_input(in);
  // 300 frames in blocks of 64 make four full blocks and a last one of 44, so the short final
  // block is covered too.
  ASSERT_EQ(run("--volume 0.5 --pan 0.5 --block 64"), 0);
  const auto out = output();
  ASSERT_EQ(out.size(), in.size());  // as many frames as the input, not whole blocks
  for (size_t k = 0; k < 300; ++k) {
    // Frame 100 holds 0.1 and -0.2, so 0.025 and -0.1 are expected. Halving a float here loses no
    // bits, which allows the exact comparison.
    ASSERT_EQ(out[2 * k], 0.5f * (0.5f * in[2 * k])) << k;  // balance: left gain 1 - 0.5
    ASSERT_EQ(out[2 * k + 1], 0.5f * in[2 * k + 1]) << k;
  }
}

TEST_F(RenderTool, EffectsArriveAsSettings) {
  std::vector<float> in(2 * 4000, 0.0f);  // longer than the shortest comb delay
  in[0] = in[1] = 1.0f;
  write_input(in);
  ASSERT_EQ(run("--effects '{\"reverb\":{\"enabled\":true,\"room_size\":0.5,\"damping\":0.5,"
                "\"wet\":1.0,\"dry\":0.0,\"width\":1.0}}'"),
            0);
  const auto out = output();
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out[0], 0.0f);  // dry 0: the impulse itself is gone
  float tail = 0.0f;
  for (float v : out) tail = std::max(tail, std::fabs(v));
  EXPECT_GT(tail, 0.0f);  // and the reverb answers it
}

TEST_F(RenderTool, RefusesBadInput) {
  write_input({1.0f, 2.0f, 3.0f});  // one and a half frames
  EXPECT_EQ(run(""), 1);
  // One whole frame, so the refusals below come from the options alone; the last run accepts this
  // same file. Status 1 stands for bad input data, 2 for bad arguments.
  write_input({1.0f, 2.0f});
  EXPECT_EQ(run("--effects '{\"eq\":3}'"), 2);
  EXPECT_EQ(run("--block 0"), 2);
  EXPECT_EQ(run("--volume loud"), 2);
  EXPECT_EQ(run("--frobnicate"), 2);
  EXPECT_EQ(run(""), 0);
}

// An output that is its input (by any name or link) is refused: opening the output would empty
// the input before a single frame is read.
int render(const fs::path& in, const fs::path& out) {
  const std::string cmd = std::string(NUSK_BINARY_DIR) + "/tools/nusk-render '" + in.string() + "' '" +
                          out.string() + "' 2>/dev/null";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(RenderToolOutput, AnOutputThatIsTheInputIsRefused) {
  const fs::path dir = fs::temp_directory_path() / ("nusk-render-same-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "same.raw";
  const std::string frames(8 * 64, '\0');  // 64 silent stereo float frames
  // The temporary stream closes at the end of this statement, so the data is on file before the
  // links are made and the tool runs.
  std::ofstream(in, std::ios::binary) << frames;
  fs::create_symlink(in, dir / "link.raw");
  fs::create_hard_link(in, dir / "hard.raw");
  // Comparing path strings would catch only the first of these; the others reach the same file
  // through a dot component, a symbolic link and a hard link.
  for (const fs::path& out : {in, dir / "." / "same.raw", dir / "link.raw", dir / "hard.raw"}) {
    EXPECT_EQ(render(in, out), 2) << out;
    EXPECT_EQ(bytes(in), frames) << out;
  }
  // A separate output is accepted, so the refusals above are due to the shared file.
  EXPECT_EQ(render(in, dir / "other.raw"), 0);
  EXPECT_EQ(bytes(dir / "other.raw"), frames);
  fs::remove_all(dir);
}

}  // namespace
