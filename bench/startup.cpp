// Start-up time of the program, the engine on the virtual device, headless shell: from exec to
// the log line "Background init complete"
// - with an empty library (a fresh HOME each run);
// - with a setlist of 10 songs of 4 stereo file tracks of 3 minutes each (16-bit WAV at 48 kHz,
//   the engine's rate, so nothing is resampled), the first song active. Start-up decodes the
//   active song's 4 files and then preloads the other 36 before the server starts, so the time
//   includes the whole preload.
// Counters: preload_s, the time until the preload's last log line; peak_rss_MB, the child's
// peak resident memory (from wait4).
//
// The setlist's 40 track files are hard links to one generated file: the decoded-audio cache is
// keyed by path (with size and modification time), so every link is decoded on its own, and
// distinct copies would differ only in the page cache they fill (measured: the same times).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "../tests/server/engine_wav.hpp"
#include "app/startup.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "ws_server/audio.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr int kSongs = 10;
constexpr int kTracksPerSong = 4;
constexpr uint64_t kFrames = uint64_t{kRate} * 180;

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/app/nusk_kivo"; }

fs::path new_home() {
  std::string home = (fs::temp_directory_path() / "nusk-bench-home-XXXXXX").string();
  if (!::mkdtemp(home.data())) std::abort();
  return home;
}

struct Start {
  double init_secs = -1;     // until "Background init complete"; negative when it never came
  double preload_secs = -1;  // until the preload's last line
  double peak_rss_mb = 0;
};

bool preload_ended(const std::string& out) {
  return out.find("Preload complete:") != std::string::npos ||
         out.find("Preload: all file tracks already cached") != std::string::npos ||
         out.find("Cannot preload: no setlist found") != std::string::npos;
}

// Starts the program with the HOME, reads its log from standard output until start-up is
// complete, then stops it with SIGINT and collects its peak memory.
Start one_start(const fs::path& exe, const fs::path& home) {
  Start s;
  int fds[2];
  if (::pipe(fds) != 0) return s;
  const auto start = Clock::now();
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
  char buf[4096];
  auto since_start = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
    if (s.preload_secs < 0 && preload_ended(out)) s.preload_secs = since_start();
    if (out.find("Background init complete") != std::string::npos) {
      s.init_secs = since_start();
      break;
    }
  }
  ::kill(pid, SIGINT);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  s.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
  return s;
}

// Runs the timed starts, each with the HOME `home_for_run` gives, and reports the counters.
template <class HomeForRun>
void run_starts(benchmark::State& state, HomeForRun home_for_run) {
  const fs::path exe = program();
  double preload_sum = 0, rss_max = 0;
  for (auto _ : state) {
    const Start s = home_for_run([&](const fs::path& home) { return one_start(exe, home); });
    if (s.init_secs < 0) {
      state.SkipWithError("the program ended before start-up completed");
      return;
    }
    state.SetIterationTime(s.init_secs);
    preload_sum += s.preload_secs;
    rss_max = std::max(rss_max, s.peak_rss_mb);
  }
  state.counters["preload_s"] = benchmark::Counter(preload_sum / static_cast<double>(state.iterations()));
  state.counters["peak_rss_MB"] = benchmark::Counter(rss_max);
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

// The setlist's library in a temporary HOME, made once per benchmark run. The program's own
// writes between runs (logs, the access file) do not change what start-up reads and decodes.
struct SetlistLibrary {
  fs::path home = new_home();

  SetlistLibrary() {
    const char* saved = std::getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    ::setenv("HOME", home.c_str(), 1);
    const fs::path source = home / "track.wav";
    if (!nusk_test::write_test_wav(source, kRate, 2, kFrames)) std::abort();
    (void)nusk_core::paths::ensure_nusk_dir();
    nusk_core::songs::Setlist setlist{"Bench Setlist", {}, std::nullopt};
    for (int i = 0; i < kSongs; ++i) {
      const std::string name = "Bench Song " + std::to_string(i + 1);
      auto cfg = nusk_core::types::ServerConfig::default_config();
      fs::create_directories(nusk_core::paths::song_dir(name));
      for (int t = 0; t < kTracksPerSong; ++t) {
        const std::string file = "track" + std::to_string(t + 1) + ".wav";
        fs::create_hard_link(source, nusk_core::paths::song_dir(name) / file);
        cfg.file_tracks.push_back({"Track " + std::to_string(t + 1), file, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt});
      }
      nusk_kivo_lib::normalize_config(cfg);
      const auto mix = nusk_ws_server::audio::build_mixer(cfg).state();
      auto song = nusk_core::songs::song_from_state("bench-song-" + std::to_string(i + 1), name, mix, cfg);
      if (!nusk_core::songs::save_song(song).ok()) std::abort();
      setlist.song_ids.push_back(song.id);
    }
    setlist.active_song_id = setlist.song_ids.front();
    if (!nusk_core::songs::save_named_setlist(setlist).ok()) std::abort();
    if (!nusk_core::paths::write_last_setlist(setlist.name).ok()) std::abort();
    if (saved)
      ::setenv("HOME", saved_home.c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  ~SetlistLibrary() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

void BM_StartupSetlist10Songs4StereoTracks3Min(benchmark::State& state) {
  const SetlistLibrary library;
  run_starts(state, [&](auto start) { return start(library.home); });
}
BENCHMARK(BM_StartupSetlist10Songs4StereoTracks3Min)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
