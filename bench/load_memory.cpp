// Resident memory of the program under a decode-cache budget: a setlist of 10 songs of 2 stereo
// file tracks of 60 s each (16-bit WAV at 48 kHz; 22 MiB of decoded samples a track, 44 MiB a
// song, 440 MiB for the setlist), NUSK_DECODE_CACHE_MB=60, the engine on the virtual device,
// headless shell. Once start-up is complete, 60 song loads over the REST API cycle through the
// setlist; each changes the tracks, so each rebuilds the engine and decodes what the budget kept
// out of the cache. The program must be the one listening on port 3001.
// Counters: peak_rss_MB, the program's peak resident memory (VmHWM) after the 60 loads;
// rss_MB, its resident memory then (VmRSS); startup_rss_MB, its resident memory once start-up
// was complete; budget_MB. The aim: the budget plus the program's own footprint and one song.
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "program_rig.hpp"

namespace {

using namespace nusk_bench;

constexpr uint32_t kRate = 48000;
constexpr int kSongs = 10;
constexpr int kTracksPerSong = 2;
constexpr uint64_t kFrames = uint64_t{kRate} * 60;
constexpr int kLoads = 60;
constexpr int kBudgetMb = 60;

// A "Vm…:" line of /proc/<pid>/status in MiB; negative when it cannot be read.
double status_mb(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) != 0) continue;
    const std::string_view rest = std::string_view(line).substr(key.size());
    const size_t digits = rest.find_first_of("0123456789");
    if (digits == std::string_view::npos) return -1;
    double kib = -1;
    std::from_chars(rest.data() + digits, rest.data() + rest.size(), kib);
    return kib / 1024.0;
  }
  return -1;
}

struct Run {
  double startup_rss_mb = -1;
  double peak_rss_mb = -1;
  double rss_mb = -1;
  std::string error;
};

// The program's log, read on a thread of its own for as long as the program runs (a full pipe
// would stop the program at its next log line).
class LogReader {
 public:
  explicit LogReader(int fd) : thread_([this, fd] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard lk(m_);
      text_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    std::lock_guard lk(m_);
    ended_ = true;
    cv_.notify_all();
  }) {}
  ~LogReader() { thread_.join(); }

  // Waits until the log holds `line` or the program's output ends; whether it came.
  bool wait_for(std::string_view line) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return ended_ || text_.find(line) != std::string::npos; });
    return text_.find(line) != std::string::npos;
  }
  bool holds(std::string_view line) {
    std::lock_guard lk(m_);
    return text_.find(line) != std::string::npos;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

Run one_run(const SetlistLibrary& library) {
  Run r;
  int out_fd = -1;
  const pid_t pid = start_program(program(), library.home, std::to_string(kBudgetMb), out_fd);
  if (pid < 0) {
    r.error = "the program could not be started";
    return r;
  }
  {
    LogReader log(out_fd);
    if (!log.wait_for("Background init complete")) {
      r.error = "the program ended before start-up completed";
    } else if (!log.holds("WebSocket server listening on")) {
      r.error = "port 3001 is taken: the song loads cannot reach this program";
    } else {
      r.startup_rss_mb = status_mb(pid, "VmRSS:");
      // The first song is active: the loads start with the second.
      for (int i = 1; i <= kLoads && r.error.empty(); ++i)
        if (!post("/api/songs/" + SetlistLibrary::song_id(i % kSongs) + "/load")) r.error = "a song load failed";
      r.peak_rss_mb = status_mb(pid, "VmHWM:");
      r.rss_mb = status_mb(pid, "VmRSS:");
    }
    ::kill(pid, SIGINT);
  }
  ::close(out_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

void BM_Budget60MB60LoadsOf10Songs2StereoTracks60s(benchmark::State& state) {
  const SetlistLibrary library(kSongs, kTracksPerSong, kRate, kFrames);
  double peak = 0, rss = 0, startup = 0;
  for (auto _ : state) {
    library.restore_setlist();
    const Run r = one_run(library);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    peak = std::max(peak, r.peak_rss_mb);
    rss = std::max(rss, r.rss_mb);
    startup = std::max(startup, r.startup_rss_mb);
  }
  state.counters["peak_rss_MB"] = benchmark::Counter(peak);
  state.counters["rss_MB"] = benchmark::Counter(rss);
  state.counters["startup_rss_MB"] = benchmark::Counter(startup);
  state.counters["budget_MB"] = benchmark::Counter(kBudgetMb);
}
BENCHMARK(BM_Budget60MB60LoadsOf10Songs2StereoTracks60s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
