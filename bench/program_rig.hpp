#pragma once
// What the benchmarks that run the program itself share: the program in the build tree, a fresh
// HOME, a setlist library made in it, the start of the program with its log on a pipe, and
// requests to its port 3001 on loopback (the program must be the one listening there).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/show/engine_wav.hpp"
#include "app/startup.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "show/mixer_build.hpp"

namespace nusk_bench {

namespace fs = std::filesystem;

inline fs::path program() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src/app/nusk_kivo";
}

inline fs::path new_home() {
  std::string home = (fs::temp_directory_path() / "nusk-bench-home-XXXXXX").string();
  if (!::mkdtemp(home.data())) std::abort();
  return home;
}

// Sends a request with an empty body to the program's port on loopback; true for a 200 answer.
inline bool request(const std::string& method, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3001);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string text = method + " " + target +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

inline bool post(const std::string& target) { return request("POST", target); }

// Starts the program with the HOME and the decode-cache budget (unset when empty), headless, its
// standard output on `out_fd`; the child's pid, or -1.
inline pid_t start_program(const fs::path& exe, const fs::path& home, const std::string& cache_mb, int& out_fd) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    if (cache_mb.empty())
      ::unsetenv("NUSK_DECODE_CACHE_MB");
    else
      ::setenv("NUSK_DECODE_CACHE_MB", cache_mb.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd = fds[0];
  return pid;
}

// A setlist of songs in a temporary HOME, made once per benchmark run: song i ("bench-song-<i>")
// has `tracks` stereo file tracks of `frames` frames (16-bit WAV at `rate`, so nothing is
// resampled), the first song active. The track files are hard links to one generated file, in one
// folder outside the library, and each song names its own by full path: the decoded-audio cache
// is keyed by path, so every link is decoded on its own and loading another song always changes
// the tracks.
struct SetlistLibrary {
  fs::path home = new_home();
  nusk_core::songs::Setlist setlist{"Bench Setlist", {}, std::nullopt};

  SetlistLibrary(int songs, int tracks, uint32_t rate, uint64_t frames) {
    in_home([&] {
      const fs::path source = home / "track.wav";
      if (!nusk_test::write_test_wav(source, rate, 2, frames)) std::abort();
      (void)nusk_core::paths::ensure_nusk_dir();
      fs::create_directories(home / "tracks");
      for (int i = 0; i < songs; ++i) {
        const std::string name = "Bench Song " + std::to_string(i + 1);
        auto cfg = nusk_core::types::ServerConfig::default_config();
        fs::create_directories(nusk_core::paths::song_dir(name));
        for (int t = 0; t < tracks; ++t) {
          const fs::path file =
              home / "tracks" / ("song" + std::to_string(i + 1) + "-track" + std::to_string(t + 1) + ".wav");
          fs::create_hard_link(source, file);
          cfg.file_tracks.push_back({"Track " + std::to_string(t + 1), file.string(), std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt});
        }
        nusk_kivo_lib::normalize_config(cfg);
        const auto mix = nusk_ws_server::audio::build_mixer(cfg).state();
        auto song = nusk_core::songs::song_from_state(song_id(i), name, mix, cfg);
        if (!nusk_core::songs::save_song(song).ok()) std::abort();
        setlist.song_ids.push_back(song.id);
      }
      setlist.active_song_id = setlist.song_ids.front();
      if (!nusk_core::paths::write_last_setlist(setlist.name).ok()) std::abort();
    });
    restore_setlist();
  }
  ~SetlistLibrary() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  static std::string song_id(int i) { return "bench-song-" + std::to_string(i + 1); }

  // The setlist as made, its first song active (a song load makes its song the active one).
  void restore_setlist() const {
    in_home([&] {
      if (!nusk_core::songs::save_named_setlist(setlist).ok()) std::abort();
    });
  }

 private:
  // Runs `f` with HOME pointing at the library, for the library code that finds it there.
  template <class F>
  void in_home(F f) const {
    const char* saved = std::getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    ::setenv("HOME", home.c_str(), 1);
    f();
    if (saved)
      ::setenv("HOME", saved_home.c_str(), 1);
    else
      ::unsetenv("HOME");
  }
};

}  // namespace nusk_bench
