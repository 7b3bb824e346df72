#pragma once
// A JACK server of a test's own: `jackd -d dummy` under a name unique to the test process (or a
// fixed name of the caller's), made the process's default server (JACK_DEFAULT_SERVER), and ended
// with the process. When jackd cannot be run or does not come up, skip_reason() says why; tests then
// skip through NUSK_SKIP_WITHOUT_JACK, which fails instead under CI=true, where jackd is installed
// and a skipped JACK path would hide a fault.
//
// jackd servers started at the same moment by tests running in parallel trip over each other's
// shared registry, so each server lives under an exclusive lock on one file in the temporary
// folder: parallel JACK tests wait their turn instead of skipping.
//
// JACK's shared registry holds at most 8 servers, and a server that dies without shutting down
// (SIGKILL) keeps its entry for ever: every server here is ended with SIGTERM when it can be, and
// before a server starts, the entries of dead servers whose names carry the "nusk-" prefix of
// our own tests and tools are cleared, so repeated runs on one machine never fill the registry.
#include <fcntl.h>
#include <jack/jack.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nusk_test {

// True when the environment says this runs in CI (CI=true), where a JACK path may not be skipped.
inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// jackd2's registry of servers: its POSIX shared memory file holds a header of 24 bytes, then 8
// server slots of 264 bytes (process id, then the name as "jack-<uid>:<server name>:"), read and
// written under JACK's own registry semaphore. `fn(pid, server name, slot bytes)` sees every used
// slot under that semaphore and may clear it; false when there is no registry of this layout.
template <class F>
bool visit_jack_registry(F&& fn) {
  constexpr size_t kHeader = 24, kSlot = 264, kSlots = 8, kNameBytes = kSlot - 4;
  constexpr key_t kRegistryLock = 0x282929;  // the semaphore key jackd2 locks its registry with
  const int fd = ::open("/dev/shm/jack-shm-registry", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeader + kSlots * kSlot)) {
    ::close(fd);
    return false;
  }
  void* map = ::mmap(nullptr, kHeader + kSlots * kSlot, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  auto* bytes = static_cast<unsigned char*>(map);
  const bool known_layout = std::memcmp(bytes, "KCAJ", 4) == 0;
  if (known_layout) {
    const int sem = ::semget(kRegistryLock, 1, 0);
    sembuf lock{0, -1, SEM_UNDO}, unlock{0, 1, SEM_UNDO};
    const bool locked = sem >= 0 && ::semop(sem, &lock, 1) == 0;
    for (size_t i = 0; i < kSlots; ++i) {
      unsigned char* slot = bytes + kHeader + i * kSlot;
      int32_t pid = 0;
      std::memcpy(&pid, slot, 4);
      if (pid == 0) continue;
      const std::string_view stored(reinterpret_cast<const char*>(slot + 4),
                                    ::strnlen(reinterpret_cast<const char*>(slot + 4), kNameBytes));
      const size_t colon = stored.find(':');
      std::string_view name = colon == std::string_view::npos ? stored : stored.substr(colon + 1);
      if (!name.empty() && name.back() == ':') name.remove_suffix(1);
      fn(pid, name, std::span<unsigned char>(slot, kSlot));
    }
    if (locked) ::semop(sem, &unlock, 1);
  }
  ::munmap(map, kHeader + kSlots * kSlot);
  return known_layout;
}

// The names of the servers the registry holds, running or not.
inline std::vector<std::string> jack_registry_names() {
  std::vector<std::string> out;
  visit_jack_registry([&](int32_t, std::string_view name, std::span<unsigned char>) { out.emplace_back(name); });
  return out;
}

// Clears the registry entries of JACK servers that are no longer running and whose names start
// with `prefix`; returns how many were cleared.
inline int clear_stale_jack_servers(std::string_view prefix = "nusk-") {
  int cleared = 0;
  visit_jack_registry([&](int32_t pid, std::string_view name, std::span<unsigned char> slot) {
    if (!name.starts_with(prefix)) return;
    if (::kill(pid, 0) == 0 || errno != ESRCH) return;  // still running
    std::memset(slot.data(), 0, slot.size());
    ++cleared;
  });
  return cleared;
}

// Removes the files a server of this name left in /dev/shm when it did not shut down itself (its
// semaphores and its socket), once no process of it runs.
inline void remove_jack_leftovers(const std::string& name) {
  const std::string infix = "_" + name + "_";
  const std::string socket = "jack_" + name + "_";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string file = e.path().filename().string();
    if ((file.rfind("jack_sem.", 0) == 0 && file.find(infix) != std::string::npos) || file.rfind(socket, 0) == 0)
      std::filesystem::remove(e.path(), ec);
  }
}

struct JackServerOptions {
  unsigned rate = 48000;
  unsigned period = 256;
  unsigned capture_channels = 4;
  unsigned playback_channels = 4;
  // The server's name; empty: the prefix followed by this process's id.
  std::string name;
  // How long to wait for `ready`.
  std::chrono::milliseconds start_bound{10000};
  // Hold the lock only while the server starts, not while it runs: for a long user of a server of
  // its own fixed name (the soak), which other JACK tests need not wait for.
  bool lock_only_to_start = false;
  // Run the server, and its clients' process threads, with realtime scheduling, as a stage
  // machine does (where it can be had); off, nothing of the test competes with the machine.
  bool realtime = false;
};

class JackDummyServer {
 public:
  // Starts the server at `rate` Hz and waits (at most 10 s) until `ready` returns true.
  JackDummyServer(const std::string& prefix, const std::function<bool()>& ready, unsigned rate = 48000)
      : JackDummyServer(prefix, ready, JackServerOptions{rate}) {}

  JackDummyServer(const std::string& prefix, const std::function<bool()>& ready, JackServerOptions options)
      : options_(std::move(options)), ready_(ready) {
    const std::string lock_path = (std::filesystem::temp_directory_path() / "nusk-test-jackd.lock").string();
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT, 0666);
    if (!options_.lock_only_to_start) lock();
    name_ = options_.name.empty() ? prefix + std::to_string(getpid()) : options_.name;
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    start();
  }

  ~JackDummyServer() {
    terminate();
    if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
  }

  // Starts the server (again, after terminate()); false with skip_reason() set when it does not
  // come up within the start bound.
  bool start() {
    if (pid_ != 0) return true;
    if (options_.lock_only_to_start) lock();
    const bool up = launch();
    if (options_.lock_only_to_start && lock_fd_ >= 0) flock(lock_fd_, LOCK_UN);
    return up;
  }

 private:
  void lock() {
    if (lock_fd_ < 0) return;
    while (flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  bool launch() {
    skip_reason_.clear();
    clear_stale_jack_servers();
    // Synchronous mode: the server waits for every client each cycle, so a client held up by a
    // busy machine is late instead of losing that cycle's data.
    std::vector<std::string> args = {"jackd", options_.realtime ? "-R" : "-r", "-S", "-n", name_,
                                     "-d", "dummy", "-r", std::to_string(options_.rate),
                                     "-p", std::to_string(options_.period),
                                     "-C", std::to_string(options_.capture_channels),
                                     "-P", std::to_string(options_.playback_channels)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The server ends with this process, even when the process is killed (a test that timed
      // out, say). SIGKILL, not SIGTERM: a server the test had stopped (pause()) would keep a
      // SIGTERM pending for ever and hold its place in JACK's registry; the entry SIGKILL leaves
      // is cleared by the next start (clear_stale_jack_servers).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      // Nothing else of this process goes with the server: a socket of a client open at the fork
      // would stay open as long as the server runs, whatever the client does with it.
      close_range(3, ~0U, 0);
      execvp("jackd", argv.data());
      _exit(127);
    }
    if (pid_ < 0) {
      pid_ = 0;
      skip_reason_ = "jackd could not be run";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + options_.start_bound;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        skip_reason_ = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "jackd is not installed"
                                                                       : "jackd exited at start";
        return false;
      }
      if (ready_()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    skip_reason_ = "jackd did not come up";
    terminate();
    return false;
  }

 public:
  // Ends the server now (as when it shuts down under its clients) and waits for it.
  void terminate() {
    if (pid_ == 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    clear_stale_jack_servers();
    remove_jack_leftovers(name_);
  }

  // Stops and continues the server, as a server that stalls and then runs again.
  // Returns once the server has stopped (SIGSTOP lands asynchronously; a cycle run after the
  // signal was sent would look like a server that still runs), or after 2 s.
  void pause() const {
    if (pid_ == 0) return;
    kill(pid_, SIGSTOP);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void resume() const {
    if (pid_ != 0) kill(pid_, SIGCONT);
  }

  // Whether the server process is stopped by a signal (its state in /proc is 'T').
  bool stopped() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
  }

  JackDummyServer(const JackDummyServer&) = delete;
  JackDummyServer& operator=(const JackDummyServer&) = delete;

  // Removes the semaphores that clients still open when the server ended left in /dev/shm
  // (their names carry the server's unique name). Call once those clients are closed.
  void remove_leftovers() const {
    const std::string infix = "_" + name_ + "_";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      const std::string file = e.path().filename().string();
      if (file.rfind("jack_sem.", 0) == 0 && file.find(infix) != std::string::npos) {
        std::filesystem::remove(e.path(), ec);
      }
    }
  }

  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

 private:
  JackServerOptions options_;
  std::function<bool()> ready_;
  pid_t pid_ = 0;
  int lock_fd_ = -1;
  std::string name_;
  std::string skip_reason_;
};

// True when the process's default JACK server takes a client now. A readiness check for a new
// server asks this first: the audio layer's device list is kept for a moment, so right after an
// earlier server of the same name ended it can still show that server's devices.
inline bool jack_server_answers() {
  jack_client_t* c = jack_client_open("nusk-test-probe", JackNoStartServer, nullptr);
  if (c == nullptr) return false;
  jack_client_close(c);
  return true;
}

// The process's sockets connected to a JACK server's request socket: one per client.
inline std::set<int> jack_request_sockets() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_un peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sun_family != AF_UNIX) continue;
    const std::string_view path(peer.sun_path);
    if (path.starts_with("/dev/shm/jack_") && path.ends_with("_0")) fds.insert(fd);
  }
  return fds;
}

// Opens a client of the default server without a callback of ours (as a device listing's are)
// and makes the server drop it; true once libjack told it so. From then on libjack frees every
// client of the process at the next opening. The dropped client is never touched again.
inline bool drop_a_listing_client() {
  static std::atomic<bool> dropped;
  dropped = false;
  const auto before = jack_request_sockets();
  jack_client_t* listing = jack_client_open("nusk-test-listing", JackNoStartServer, nullptr);
  if (listing == nullptr) return false;
  jack_on_shutdown(listing, [](void*) { dropped = true; }, nullptr);
  for (const int fd : jack_request_sockets())
    if (!before.contains(fd)) ::shutdown(fd, SHUT_RDWR);  // the server drops the client
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dropped && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return dropped.load();
}

}  // namespace nusk_test

// Skips the test when its JACK server did not start, naming the reason; under CI=true it fails
// with the reason instead, since CI installs jackd and a green run must mean the JACK paths ran.
#define NUSK_SKIP_WITHOUT_JACK(reason)                                                   \
  do {                                                                                   \
    if (::nusk_test::running_in_ci()) {                                                  \
      GTEST_FAIL() << "CI=true and the JACK server of this test did not start: " << (reason); \
    } else {                                                                             \
      GTEST_SKIP() << "no JACK server: " << (reason);                                    \
    }                                                                                    \
  } while (0)
