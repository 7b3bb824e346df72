// Start-up time of the program, the engine on the virtual device, headless shell: from exec to
// the log line "Background init complete"
// - with an empty library (a fresh HOME each run);
// - with a setlist of 10 songs of 4 stereo file tracks of 3 minutes each (16-bit WAV at 48 kHz,
//   the engine's rate, so nothing is resampled), the first song active. Start-up decodes the
//   active song's 4 files and then preloads the other 36 before the server starts, so the time
//   includes the whole preload.
// - with the same setlist and a decode-cache budget (NUSK_DECODE_CACHE_MB) of 1024 MB, below the
//   setlist's 2765 MB of decoded samples; once start-up is complete, the setlist's last song, which
//   the budget kept out of the cache, is loaded over the REST API (the program must be the one
//   listening on port 3001).
// Counters: preload_s, the time until the preload's last log line; peak_rss_MB, the child's
// peak resident memory (from wait4), including the song load where there is one; budget_MB;
// cold_decode_ms, the song load's decoding as the rebuild logs it ("Decoded 4 file tracks in
// {}ms"), and load_ms, the load request as the client sees it.
//
// The setlist's 40 track files are hard links to one generated file: the decoded-audio cache is
// keyed by path (with size and modification time), so every link is decoded on its own, and
// distinct copies would differ only in the page cache they fill (measured: the same times). The
// links sit in one folder outside the library, and each song names its own by full path, so that
// loading another song always changes the tracks.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>

#include "program_rig.hpp"

namespace {

using namespace nusk_bench;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr int kSongs = 10;
constexpr int kTracksPerSong = 4;
constexpr uint64_t kFrames = uint64_t{kRate} * 180;

struct Start {
  double init_secs = -1;     // until "Background init complete"; negative when it never came
  double preload_secs = -1;  // until the preload's last line
  double peak_rss_mb = 0;
  double load_ms = -1;         // the song load's request; negative when there was none or it failed
  double cold_decode_ms = -1;  // the song load's decoding, from its log line
  std::string error;           // why the song load could not be measured
};

// What a start does besides starting: the decode-cache budget it is given (none when empty) and
// the song it loads once start-up is complete (none when empty).
struct StartOptions {
  std::string cache_mb;
  std::string load_song_id;
};

bool preload_ended(const std::string& out) {
  return out.find("Preload complete:") != std::string::npos ||
         out.find("Preload: all file tracks already cached") != std::string::npos ||
         out.find("left out for the decode cache budget") != std::string::npos ||
         out.find("Cannot preload: no setlist found") != std::string::npos;
}

// The milliseconds of the first "Decoded {} file tracks in {}ms" line at or after `from`.
double decode_ms_after(const std::string& out, size_t from) {
  constexpr std::string_view kLine = " file tracks in ";
  const size_t line = out.find(kLine, from);
  if (line == std::string::npos) return -1;
  const char* end = out.data() + out.size();
  double ms = -1;
  const auto [next, ec] = std::from_chars(out.data() + line + kLine.size(), end, ms);
  // A line read only in part has no "ms" after its number yet.
  if (ec != std::errc() || std::string_view(next, static_cast<size_t>(end - next)).substr(0, 2) != "ms") return -1;
  return ms;
}

// Starts the program with the HOME, reads its log from standard output until start-up is
// complete, loads a song when asked to, then stops it with SIGINT and collects its peak memory.
Start one_start(const fs::path& exe, const fs::path& home, const StartOptions& options = {}) {
  Start s;
  const auto start = Clock::now();
  int out_fd = -1;
  const pid_t pid = start_program(exe, home, options.cache_mb, out_fd);
  if (pid < 0) return s;
  std::string out;
  char buf[4096];
  auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
    if (s.preload_secs < 0 && preload_ended(out)) s.preload_secs = since_start();
    if (out.find("Background init complete") != std::string::npos) {
      s.init_secs = since_start();
      break;
    }
  }
  if (s.init_secs >= 0 && !options.load_song_id.empty()) {
    if (out.find("WebSocket server listening on") == std::string::npos) {
      s.error = "port 3001 is taken: the song load cannot reach this program";
    } else {
      const size_t from = out.size();
      const auto load_start = Clock::now();
      if (!post("/api/songs/" + options.load_song_id + "/load")) {
        s.error = "the song load failed";
      } else {
        s.load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
        // The rebuild's lines, waiting at most 15 s for them.
        s.cold_decode_ms = decode_ms_after(out, from);
        for (pollfd p{out_fd, POLLIN, 0}; s.cold_decode_ms < 0 && ::poll(&p, 1, 15000) > 0;) {
          const ssize_t n = ::read(out_fd, buf, sizeof buf);
          if (n <= 0) break;
          out.append(buf, static_cast<size_t>(n));
          s.cold_decode_ms = decode_ms_after(out, from);
        }
      }
      if (s.error.empty() && s.cold_decode_ms < 0) s.error = "the song load did not rebuild the engine";
    }
  }
  ::kill(pid, SIGINT);
  ::close(out_fd);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  s.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  return s;
}

// Runs the timed starts, each with the HOME `home_for_run` gives, and reports the counters.
template <class HomeForRun>
void run_starts(benchmark::State& state, HomeForRun home_for_run, const StartOptions& options = {}) {
  const fs::path exe = program();
  double preload_sum = 0, rss_max = 0, load_sum = 0, decode_sum = 0;
  for (auto _ : state) {
    const Start s = home_for_run([&](const fs::path& home) { return one_start(exe, home, options); });
    if (s.init_secs < 0) {
      state.SkipWithError("the program ended before start-up completed");
      return;
    }
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    state.SetIterationTime(s.init_secs);
    preload_sum += s.preload_secs;
    rss_max = std::max(rss_max, s.peak_rss_mb);
    load_sum += s.load_ms;
    decode_sum += s.cold_decode_ms;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["preload_s"] = benchmark::Counter(preload_sum / runs);
  state.counters["peak_rss_MB"] = benchmark::Counter(rss_max);
  if (!options.cache_mb.empty()) {
    double budget = 0;
    std::from_chars(options.cache_mb.data(), options.cache_mb.data() + options.cache_mb.size(), budget);
    state.counters["budget_MB"] = benchmark::Counter(budget);
  }
  if (!options.load_song_id.empty()) {
    state.counters["load_ms"] = benchmark::Counter(load_sum / runs);
    state.counters["cold_decode_ms"] = benchmark::Counter(decode_sum / runs);
  }
}

void BM_StartupEmptyLibrary(benchmark::State& state) {
  run_starts(state, [](auto start) {
    const fs::path home = new_home();
    const Start s = start(home);
    std::error_code ec;
    fs::remove_all(home, ec);
    return s;
  });
}
BENCHMARK(BM_StartupEmptyLibrary)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The setlist's library, made once per benchmark run. The program's own writes between runs
// (logs, the access file) do not change what start-up reads and decodes.
struct Library : SetlistLibrary {
  Library() : SetlistLibrary(kSongs, kTracksPerSong, kRate, kFrames) {}
};

void BM_StartupSetlist10Songs4StereoTracks3Min(benchmark::State& state) {
  const Library library;
  run_starts(state, [&](auto start) { return start(library.home); });
}
BENCHMARK(BM_StartupSetlist10Songs4StereoTracks3Min)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StartupSetlistBudget1024MBThenColdSongLoad(benchmark::State& state) {
  const Library library;
  run_starts(
      state,
      [&](auto start) {
        library.restore_setlist();
        return start(library.home);
      },
      StartOptions{"1024", SetlistLibrary::song_id(kSongs - 1)});
}
BENCHMARK(BM_StartupSetlistBudget1024MBThenColdSongLoad)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
