#pragma once
// A JACK server of a test's own: `jackd -d dummy` under a name unique to the test process, made the
// process's default server (JACK_DEFAULT_SERVER), and ended with the process. When jackd cannot
// be run or does not come up, skip_reason() says why and tests skip.
//
// jackd servers started at the same moment by tests running in parallel trip over each other's
// shared registry, so each server lives under an exclusive lock on one file in the temporary
// folder: parallel JACK tests wait their turn instead of skipping.
#include <fcntl.h>
#include <jack/jack.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace nusk_test {

class JackDummyServer {
 public:
  // Starts the server at `rate` Hz and waits (at most 10 s) until `ready` returns true.
  JackDummyServer(const std::string& prefix, const std::function<bool()>& ready, unsigned rate = 48000) {
    const std::string lock_path = (std::filesystem::temp_directory_path() / "nusk-test-jackd.lock").string();
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ >= 0) {
      while (flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    name_ = prefix + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    // Synchronous mode: the server waits for every client each cycle, so a client held up by a
    // busy machine is late instead of losing that cycle's data.
    std::vector<std::string> args = {"jackd", "-r", "-S",  "-n", name_, "-d", "dummy", "-r",
                                     std::to_string(rate), "-p", "256", "-C", "4", "-P", "4"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The server ends with this test process, even when the process is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execvp("jackd", argv.data());
      _exit(127);
    }
    if (pid_ < 0) {
      pid_ = 0;
      skip_reason_ = "jackd could not be run";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        skip_reason_ = "jackd exited at start";
        return;
      }
      if (ready()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    skip_reason_ = "jackd did not come up";
  }

  ~JackDummyServer() {
    terminate();
    if (lock_fd_ >= 0) close(lock_fd_);  // releases the lock
  }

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
  }

  // Stops and continues the server, as a server that stalls and then runs again.
  void pause() const {
    if (pid_ != 0) kill(pid_, SIGSTOP);
  }
  void resume() const {
    if (pid_ != 0) kill(pid_, SIGCONT);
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

 private:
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

}  // namespace nusk_test
