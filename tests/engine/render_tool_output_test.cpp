// The offline strip tool refuses an output that is its input (by any name or link): opening the
// output would empty the input before a single frame is read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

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

}  // namespace

TEST(RenderToolOutput, AnOutputThatIsTheInputIsRefused) {
  const fs::path dir = fs::temp_directory_path() / ("nusk-render-same-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "same.raw";
  const std::string frames(8 * 64, '\0');  // 64 silent stereo float frames
  std::ofstream(in, std::ios::binary) << frames;
  fs::create_symlink(in, dir / "link.raw");
  fs::create_hard_link(in, dir / "hard.raw");
  for (const fs::path& out : {in, dir / "." / "same.raw", dir / "link.raw", dir / "hard.raw"}) {
    EXPECT_EQ(render(in, out), 2) << out;
    EXPECT_EQ(bytes(in), frames) << out;
  }
  EXPECT_EQ(render(in, dir / "other.raw"), 0);
  EXPECT_EQ(bytes(dir / "other.raw"), frames);
  fs::remove_all(dir);
}
