// Start-up time of the program: from exec to the log line "Background init complete" with an
// empty library (a fresh HOME each run), the engine on the virtual device, headless shell.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/app/nusk_kivo"; }

// Seconds until the line appeared; negative when the program ended without it.
double one_start(const fs::path& exe) {
  std::string home = (fs::temp_directory_path() / "nusk-bench-home-XXXXXX").string();
  if (!::mkdtemp(home.data())) return -1;
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  double secs = -1;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
    if (out.find("Background init complete") != std::string::npos) {
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
  }
  ::kill(pid, SIGINT);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
  return secs;
}

void BM_StartupEmptyLibrary(benchmark::State& state) {
  const fs::path exe = program();
  for (auto _ : state) {
    const double secs = one_start(exe);
    if (secs < 0) {
      state.SkipWithError("the program ended before start-up completed");
      return;
    }
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_StartupEmptyLibrary)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
