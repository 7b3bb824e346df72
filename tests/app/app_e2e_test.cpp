// The real program end to end: nusk_kivo from the build tree, started with a temporary HOME that
// holds one song with a file track, driven over its fixed port 3001 by the real nusk-ws. The
// client sees the initial state and meter frames, records for a moment, stops, and the files of
// RecordingCompleted exist and decode to the length that was played.
//
// Only one test may start the program at a time (ctest gives these tests a resource lock); when
// something else holds port 3001 the test skips.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "audio_engine/file_track.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "support/temp_home.hpp"
#include "show/engine_wav.hpp"
#include "show/mixer_build.hpp"
#include "protocol/protocol.hpp"

extern char** environ;

namespace nusk_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Msg = nusk_ws_server::protocol::ServerMessage;
using CMsg = nusk_ws_server::protocol::ClientMessage;

constexpr uint16_t kPort = 3001;
constexpr uint32_t kRate = 48000;
constexpr double kBackingSecs = 6.0;
// How long nusk-ws waits between TransportRecord and TransportStop.
constexpr double kRecordPauseSecs = 1.5;
// Generous for a sanitized build on a loaded machine; the waits end as soon as what they wait for
// has happened.
constexpr auto kStartBound = std::chrono::seconds(90);
constexpr auto kSessionBound = std::chrono::seconds(60);
constexpr auto kExitBound = std::chrono::seconds(30);

// A line of a child's output and when the test read it.
struct Line {
  Clock::time_point at;
  std::string text;
};

// A child process whose standard output and error arrive, merged, on one pipe. It is killed with
// the test process, and killed at the latest when this object goes.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(fds[1], STDOUT_FILENO);
      ::dup2(fds[1], STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      pid_ = 0;
      return;
    }
    out_fd_ = fds[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Child() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (exit_fd_ >= 0) ::close(exit_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 && exit_fd_ >= 0; }
  bool running() const { return pid_ > 0 && !status_; }
  const std::optional<int>& status() const { return status_; }
  const std::vector<Line>& lines() const { return lines_; }
  void signal(int sig) const {
    if (running()) ::kill(pid_, sig);
  }
  std::string transcript() const {
    std::string t;
    for (auto& l : lines_) t += l.text + "\n";
    return t + partial_;
  }

  // Reads what the children printed and reaps those that ended, until `done` holds or the
  // deadline passes. Returns done().
  static bool pump(const std::vector<Child*>& children, Clock::time_point deadline,
                   const std::function<bool()>& done) {
    for (;;) {
      if (done()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      std::vector<pollfd> fds;
      std::vector<std::pair<Child*, bool>> owners;  // child, true for its exit descriptor
      for (Child* c : children) {
        if (c->out_fd_ >= 0) {
          fds.push_back({c->out_fd_, POLLIN, 0});
          owners.push_back({c, false});
        }
        if (c->running() && c->exit_fd_ >= 0) {
          fds.push_back({c->exit_fd_, POLLIN, 0});
          owners.push_back({c, true});
        }
      }
      if (fds.empty()) return done();
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      if (::poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) return done();
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        if (owners[i].second)
          owners[i].first->reap();
        else
          owners[i].first->read_output();
      }
    }
  }

 private:
  void read_output() {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n > 0) {
        partial_.append(buf, static_cast<size_t>(n));
        const auto at = Clock::now();
        for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
          lines_.push_back({at, partial_.substr(0, nl)});
          partial_.erase(0, nl + 1);
        }
        continue;
      }
      if (n == 0) {  // every writer has gone
        ::close(out_fd_);
        out_fd_ = -1;
      }
      return;
    }
  }
  void reap() {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
  }

  pid_t pid_ = 0;
  int out_fd_ = -1;
  int exit_fd_ = -1;
  std::optional<int> status_;
  std::vector<Line> lines_;
  std::string partial_;
};

// This process's environment for a child: HOME replaced, no display (the program runs headless),
// no colours in its log lines.
std::vector<std::string> child_env(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
        v.starts_with("NO_COLOR="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("NO_COLOR=1");
  return env;
}

// Whether the program could listen on its port now (with the address reuse it sets itself).
bool port_free(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool has_line(const Child& c, std::string_view needle) {
  return std::any_of(c.lines().begin(), c.lines().end(),
                     [&](const Line& l) { return l.text.find(needle) != std::string::npos; });
}

std::string status_text(const std::optional<int>& st) {
  if (!st) return "still running";
  if (WIFEXITED(*st)) return "exit status " + std::to_string(WEXITSTATUS(*st));
  if (WIFSIGNALED(*st)) return "killed by signal " + std::to_string(WTERMSIG(*st));
  return "wait status " + std::to_string(*st);
}

// One line nusk-ws printed: a server message, a binary frame's summary, or anything else.
struct Frame {
  Clock::time_point at;
  std::optional<Msg> msg;
  bool binary = false;
  uint64_t bytes = 0, kind = 0, count = 0;
};

Frame classify(const Line& l) {
  Frame f;
  f.at = l.at;
  if (l.text.starts_with("binary ")) {
    f.binary = std::sscanf(l.text.c_str(), "binary %lu kind=%lu n=%lu", &f.bytes, &f.kind, &f.count) == 3;
  } else if (auto m = nusk_ws_server::protocol::parse_server_message(l.text); m.ok()) {
    f.msg = std::move(*m);
  }
  return f;
}

template <class T>
const T* as(const Frame& f) {
  return f.msg ? std::get_if<T>(&f.msg->v) : nullptr;
}

class AppEndToEnd : public TempHome {
 protected:
  const std::string song_id_ = "e2e-song-1";
  const std::string song_name_ = "E2E Song";

  // One song with a stereo backing track, recording every channel, as the active song of the
  // last-used setlist.
  void make_library() {
    ASSERT_TRUE(nusk_core::paths::ensure_nusk_dir().ok());
    auto cfg = nusk_core::types::ServerConfig::default_config();
    nusk_core::types::FileTrackConfig track;
    track.name = "Backing";
    track.file_path = "backing.wav";
    cfg.file_tracks = {track};
    cfg.multitrack_recording = true;
    nusk_kivo_lib::normalize_config(cfg);
    const auto mix = nusk_ws_server::audio::build_mixer(cfg).state();
    ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir(song_name_) / "backing.wav", kRate, 2,
                               static_cast<uint64_t>(kBackingSecs * kRate)));
    ASSERT_TRUE(nusk_core::songs::save_song(nusk_core::songs::song_from_state(song_id_, song_name_, mix, cfg)).ok());
    ASSERT_TRUE(nusk_core::songs::save_named_setlist({"Gig", {song_id_}, song_id_}).ok());
    ASSERT_TRUE(nusk_core::paths::write_last_setlist("Gig").ok());
    // What a crash during an upload and a save leaves behind, removed before the server listens.
    write(nusk() / ".uploads" / "upload-0123456789abcdef", "partial upload");
    write(nusk_core::paths::song_dir(song_name_) / ".tmp-0123456789ab", "partial song");
  }

  // Waits until the program serves with its audio engine; false, with the test failed or skipped,
  // when it does not.
  static bool wait_started(Child& kivo) {
    Child::pump({&kivo}, Clock::now() + kStartBound,
                [&] { return !kivo.running() || has_line(kivo, "Background init complete"); });
    if (!has_line(kivo, "Background init complete")) {
      ADD_FAILURE() << status_text(kivo.status()) << "\n" << kivo.transcript();
      return false;
    }
    if (has_line(kivo, "Failed to bind WebSocket server")) {
      [] { GTEST_SKIP() << "something else took port " << kPort << " while the program started"; }();
      return false;
    }
    if (!has_line(kivo, "Audio engine started")) {
      ADD_FAILURE() << kivo.transcript();
      return false;
    }
    return true;
  }
};

TEST_F(AppEndToEnd, ClientSeesStateAndMetersAndRecordsFilesOfThePlayedLength) {
  if (!port_free(kPort))
    GTEST_SKIP() << "port " << kPort << " is in use (a running nusk_kivo?); this test starts the program on it";
  make_library();
  if (HasFatalFailure()) return;
  const auto env = child_env(home_);

  Child kivo({std::string(NUSK_BINARY_DIR) + "/src/app/nusk_kivo"}, env);
  ASSERT_TRUE(kivo.started());
  if (!wait_started(kivo)) return;
  EXPECT_TRUE(has_line(kivo, "Removed 2 temporary files left by an earlier run")) << kivo.transcript();
  EXPECT_FALSE(fs::exists(nusk() / ".uploads" / "upload-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(nusk_core::paths::song_dir(song_name_) / ".tmp-0123456789ab"));

  const auto record = nusk_ws_server::protocol::client_message_to_json(CMsg{CMsg::TransportRecord{}});
  const auto stop = nusk_ws_server::protocol::client_message_to_json(CMsg{CMsg::TransportStop{}});
  const auto client_start = Clock::now();
  Child ws({std::string(NUSK_BINARY_DIR) + "/tools/nusk-ws", "ws://127.0.0.1:" + std::to_string(kPort), "--send",
            record, "--pause", std::to_string(kRecordPauseSecs), "--send", stop, "--wait",
            std::to_string(kSessionBound.count())},
           env);
  ASSERT_TRUE(ws.started());
  auto completed = [&] {
    return std::any_of(ws.lines().begin(), ws.lines().end(),
                       [](const Line& l) { return l.text.find("\"RecordingCompleted\"") != std::string::npos; });
  };
  Child::pump({&kivo, &ws}, Clock::now() + kSessionBound, [&] { return completed() || !ws.running(); });

  // The stop also saves the song; the program is ended once that is done (work still running on
  // its blocking pool when the process exits is not waited for).
  Child::pump({&kivo, &ws}, Clock::now() + kSessionBound,
              [&] { return !kivo.running() || has_line(kivo, "Auto-saved song '" + song_name_ + "'"); });
  EXPECT_TRUE(has_line(kivo, "Auto-saved song '" + song_name_ + "'")) << kivo.transcript();

  // The program ends on SIGTERM; the client then sees the connection end.
  kivo.signal(SIGTERM);
  const bool ended = Child::pump({&kivo, &ws}, Clock::now() + kExitBound,
                                 [&] { return !kivo.running() && !ws.running(); });
  ASSERT_TRUE(completed()) << "nusk-ws:\n" << ws.transcript() << "\nnusk_kivo:\n" << kivo.transcript();
  ASSERT_TRUE(ended) << "nusk_kivo " << status_text(kivo.status()) << ", nusk-ws " << status_text(ws.status())
                     << "\nnusk-ws:\n" << ws.transcript() << "\nnusk_kivo:\n" << kivo.transcript();
  EXPECT_TRUE(WIFEXITED(*kivo.status()) && WEXITSTATUS(*kivo.status()) == 0)
      << status_text(kivo.status()) << "\n" << kivo.transcript();
  EXPECT_TRUE(WIFEXITED(*ws.status()) && WEXITSTATUS(*ws.status()) == 0)
      << status_text(ws.status()) << "\n" << ws.transcript();

  std::vector<Frame> frames;
  for (const auto& l : ws.lines()) frames.push_back(classify(l));
  const std::string transcript = ws.transcript();

  // The initial state, in its order: the mix, the setlist, the song, its position at the start,
  // transport and recording both off.
  std::vector<std::string> first;
  for (const auto& f : frames)
    if (f.msg && first.size() < 6) first.emplace_back(f.msg->type_name());
  ASSERT_EQ(first, (std::vector<std::string>{"MixerState", "SetlistLoaded", "SongLoaded", "TransportPosition",
                                             "TransportStateChanged", "RecordingStateChanged"}))
      << transcript;
  std::vector<const Frame*> texts;
  for (const auto& f : frames)
    if (f.msg) texts.push_back(&f);
  EXPECT_EQ(as<Msg::SetlistLoaded>(*texts[1])->setlist_name, "Gig");
  EXPECT_EQ(*as<Msg::SongLoaded>(*texts[2]), (Msg::SongLoaded{song_id_, song_name_}));
  EXPECT_EQ(as<Msg::TransportPosition>(*texts[3])->position_secs, 0.0);
  EXPECT_DOUBLE_EQ(as<Msg::TransportPosition>(*texts[3])->duration_secs, kBackingSecs);
  EXPECT_FALSE(as<Msg::TransportStateChanged>(*texts[4])->playing);
  EXPECT_FALSE(as<Msg::RecordingStateChanged>(*texts[5])->recording);
  const auto* mix = as<Msg::MixerState>(*texts[0]);
  ASSERT_EQ(mix->channels.size(), 7u);  // six inputs and the backing track
  EXPECT_EQ(mix->channels.back().name, "Backing");

  // Meter frames: kind 1, a whole number of 10-byte records.
  size_t meters = 0;
  for (const auto& f : frames) {
    if (!f.binary) continue;
    EXPECT_EQ(f.kind, 1u);
    EXPECT_GT(f.count, 0u);
    EXPECT_EQ(f.bytes, 4 + 10 * f.count);
    ++meters;
  }
  EXPECT_GT(meters, 0u) << transcript;

  // The take: recording on, positions while it runs, recording off, then the files.
  auto recording_is = [](bool v) {
    return [v](const Frame& f) {
      const auto* r = as<Msg::RecordingStateChanged>(f);
      return r && r->recording == v;
    };
  };
  const auto on = std::find_if(frames.begin(), frames.end(), recording_is(true));
  const auto off = std::find_if(on, frames.end(), recording_is(false));
  const auto done = std::find_if(off, frames.end(), [](const Frame& f) { return as<Msg::RecordingCompleted>(f); });
  ASSERT_NE(done, frames.end()) << transcript;
  double played = 0;
  for (auto it = on; it != off; ++it)
    if (auto* p = as<Msg::TransportPosition>(*it)) played = std::max(played, p->position_secs);
  ASSERT_GT(played, 0.0) << "no position while recording\n" << transcript;

  // The files hold at least what the engine reported as played, and at most the time from the
  // client's start to the completion it read (the device never runs ahead of the clock); one
  // buffer of slack for where a cycle ends.
  const double slack = 128.0 / kRate;
  const double elapsed = std::chrono::duration<double>(done->at - client_start).count();
  const auto& files = as<Msg::RecordingCompleted>(*done)->file_paths;
  ASSERT_EQ(files.size(), 7u) << transcript;  // six mono inputs and the stereo mix
  std::optional<size_t> length;
  for (const auto& shown : files) {
    SCOPED_TRACE(shown);
    // The message names files inside the data folder as the log lines do, from "~/NUSK/" on.
    ASSERT_TRUE(shown.starts_with("~/NUSK/"));
    const fs::path path = nusk() / shown.substr(7);
    EXPECT_EQ(path.parent_path(), nusk_core::paths::song_recordings_dir(song_name_));
    ASSERT_TRUE(fs::is_regular_file(path));
    auto decoded = nusk_audio_engine::file_track::decode_file(path, kRate);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    const double secs = static_cast<double>(decoded->left.size()) / kRate;
    EXPECT_GE(secs + slack, played);
    EXPECT_LE(secs, elapsed + slack);
    if (!length) length = decoded->left.size();
    EXPECT_EQ(decoded->left.size(), *length) << "every file of one take holds the same frames";
  }
}

// Quitting while a take runs (SIGTERM, as Ctrl+C or the Quit menu end the program) finishes the
// take before the process ends: every file reads back with what was played.
TEST_F(AppEndToEnd, QuittingDuringATakeFinishesItsFiles) {
  if (!port_free(kPort))
    GTEST_SKIP() << "port " << kPort << " is in use (a running nusk_kivo?); this test starts the program on it";
  make_library();
  if (HasFatalFailure()) return;
  const auto env = child_env(home_);
  Child kivo({std::string(NUSK_BINARY_DIR) + "/src/app/nusk_kivo"}, env);
  ASSERT_TRUE(kivo.started());
  if (!wait_started(kivo)) return;

  const auto record = nusk_ws_server::protocol::client_message_to_json(CMsg{CMsg::TransportRecord{}});
  Child ws({std::string(NUSK_BINARY_DIR) + "/tools/nusk-ws", "ws://127.0.0.1:" + std::to_string(kPort), "--send",
            record, "--wait", std::to_string(kSessionBound.count())},
           env);
  ASSERT_TRUE(ws.started());
  Child::pump({&kivo, &ws}, Clock::now() + kSessionBound,
              [&] { return !kivo.running() || has_line(kivo, "Recording started"); });
  ASSERT_TRUE(has_line(kivo, "Recording started")) << kivo.transcript();
  constexpr double kPlayedSecs = 1.5;
  Child::pump({&kivo, &ws}, Clock::now() + std::chrono::milliseconds(static_cast<int>(kPlayedSecs * 1000)),
              [&] { return !kivo.running(); });
  ASSERT_TRUE(kivo.running()) << kivo.transcript();

  kivo.signal(SIGTERM);
  ASSERT_TRUE(Child::pump({&kivo, &ws}, Clock::now() + kExitBound, [&] { return !kivo.running(); }))
      << kivo.transcript();
  EXPECT_TRUE(WIFEXITED(*kivo.status()) && WEXITSTATUS(*kivo.status()) == 0)
      << status_text(kivo.status()) << "\n" << kivo.transcript();
  EXPECT_TRUE(has_line(kivo, "Recording completed: ")) << kivo.transcript();

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(nusk_core::paths::song_recordings_dir(song_name_)))
    files.push_back(e.path());
  ASSERT_EQ(files.size(), 7u) << kivo.transcript();  // six mono inputs and the stereo mix
  std::optional<size_t> length;
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    // The size fields describe the whole file, as a strict reader needs them to.
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> head(68);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(head.data()), 68));
    auto u32 = [&](size_t at) {
      return head[at] | head[at + 1] << 8 | head[at + 2] << 16 | static_cast<uint32_t>(head[at + 3]) << 24;
    };
    const auto size = fs::file_size(path);
    EXPECT_EQ(u32(4), size - 8);
    EXPECT_EQ(u32(64), size - 68);
    auto decoded = nusk_audio_engine::file_track::decode_file(path, kRate);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_GE(static_cast<double>(decoded->left.size()) / kRate, kPlayedSecs - 0.25);
    if (!length) length = decoded->left.size();
    EXPECT_EQ(decoded->left.size(), *length) << "every file of one take holds the same frames";
  }
}

}  // namespace
}  // namespace nusk_test
