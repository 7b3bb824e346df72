// Start-up of the program with a large library: the last-used setlist holds every song of the
// library (10 or 500), each with 2 stereo file tracks of a quarter of a second (16-bit WAV at
// 48 kHz), the first song active; the engine on the virtual device, headless shell. What start-up
// reads grows with the setlist (the index of the library, the active song, every song of the
// setlist for the preload), so the time shows whether reading a song costs one file read or a
// search of the library.
// The iteration time is from exec to the first 200 answer of GET /api/state on port 3001 (the
// program must be the one listening there). Counters: init_s, until the log line "Background
// init complete"; setlist_load_ms, POST /api/setlists/<name>/load of that setlist once start-up
// is complete (its preload reads every song again, all files already decoded).
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "program_rig.hpp"

namespace {

using namespace nusk_bench;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Start {
  double rest_s = -1;  // until GET /api/state answered 200
  double init_s = -1;  // until "Background init complete"
  double load_ms = -1;
  std::string error;
};

Start one_start(const fs::path& exe, const SetlistLibrary& library) {
  Start s;
  const auto start = Clock::now();
  int out_fd = -1;
  const pid_t pid = start_program(exe, library.home, "", out_fd);
  if (pid < 0) {
    s.error = "the program could not be started";
    return s;
  }
  // The log is read all along (a full pipe would hold the program up), noting start-up's end.
  std::mutex mu;
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu);
      out.append(buf, static_cast<size_t>(n));
      if (s.init_s < 0 && out.find("Background init complete") != std::string::npos) s.init_s = secs_since(start);
    }
  });
  while (secs_since(start) < 120) {
    if (request("GET", "/api/state")) {
      s.rest_s = secs_since(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (s.rest_s < 0) s.error = "GET /api/state never answered 200 (is port 3001 taken?)";
  // The load once start-up is complete, as a band would send it.
  while (s.error.empty() && secs_since(start) < 120) {
    {
      std::lock_guard lock(mu);
      if (s.init_s >= 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (s.error.empty()) {
    const auto load_start = Clock::now();
    if (post("/api/setlists/Bench%20Setlist/load"))
      s.load_ms = secs_since(load_start) * 1000;
    else
      s.error = "the setlist load failed";
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  reader.join();
  ::close(out_fd);
  return s;
}

void BM_StartupLastSetlistTinySongs(benchmark::State& state) {
  const int songs = static_cast<int>(state.range(0));
  const SetlistLibrary library(songs, 2, kRate, kRate / 4);
  const fs::path exe = program();
  double init_sum = 0, load_sum = 0;
  for (auto _ : state) {
    library.restore_setlist();
    const Start s = one_start(exe, library);
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    state.SetIterationTime(s.rest_s);
    init_sum += s.init_s;
    load_sum += s.load_ms;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["init_s"] = benchmark::Counter(init_sum / runs);
  state.counters["setlist_load_ms"] = benchmark::Counter(load_sum / runs);
}
BENCHMARK(BM_StartupLastSetlistTinySongs)
    ->Arg(10)
    ->Arg(500)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
