#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "soak/soak.hpp"

extern char** environ;

namespace nusk_soak {

bool Program::start(const fs::path& kivo, const fs::path& home, const fs::path& log, const std::string& jack_name,
                    const std::vector<std::string>& extra) {
  log_ = log;
  std::vector<std::string> env;
  const auto replaced = [&](std::string_view v) {
    for (const auto& x : extra)
      if (v.substr(0, v.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1)) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("HOME=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
        v.starts_with("NO_COLOR=") || v.starts_with("JACK_DEFAULT_SERVER=") || v.starts_with("NUSK_DECODE_CACHE_MB=") ||
        replaced(v))
      continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  env.push_back("HOME=" + home.string());
  env.push_back("NO_COLOR=1");
  env.push_back("NUSK_DECODE_CACHE_MB=" + std::to_string(kCacheBudgetMb));
  if (!jack_name.empty()) env.push_back("JACK_DEFAULT_SERVER=" + jack_name);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = kivo.string();
  char* argv[] = {path.data(), nullptr};
  // Emptied here, before the program runs: a folder used by an earlier run holds a log of the same
  // name, whose lines would otherwise be read as this start's.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return false;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the soak
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    // Nothing else of the soak goes with the program: a device's socket open at the fork would
    // stay open (and hold its place) as long as the program runs, whatever the device does.
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid_ < 0) pid_ = 0;
  return pid_ > 0;
}

bool Program::alive() {
  if (pid_ == 0) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = 0;
    return false;
  }
  return true;
}

bool Program::wait_ready(double secs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
  while (Clock::now() < deadline) {
    if (!alive()) return false;
    // Another program on port 3001 (a second soak in the same network namespace) would answer
    // for this one: every check would judge the wrong program.
    const size_t said = log_holds({"Failed to bind WebSocket server", "Background init complete"});
    if (said == 0) return false;
    if (said == 1) {
      HttpRequest req;
      req.target = "/api/state";
      req.timeout_secs = 2;
      if (http_request(req).status == 200) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void Program::kill9() {
  if (pid_ == 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = 0;
}

std::optional<int> Program::wait_exit(double secs) {
  if (pid_ == 0) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = 0;
      return st;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> Program::terminate(double secs) {
  if (pid_ == 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  if (const auto st = wait_exit(secs)) return st;
  kill9();
  return std::nullopt;
}

std::string wait_status_text(int status) {
  return WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

std::optional<std::string> Program::ended() const {
  if (pid_ == 0) return std::nullopt;
  siginfo_t info{};
  // WNOWAIT: the status stays for kill9() or terminate() to collect.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
    return std::nullopt;
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  return "ended by signal " + std::to_string(info.si_status);
}

uint64_t Program::rss_kb() const {
  if (pid_ == 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

size_t Program::log_holds(std::initializer_list<std::string_view> needles) const {
  // One start's log: a few kilobytes until the program is ready.
  const std::string text = file_bytes(log_);
  size_t i = 0;
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string::npos) break;
    ++i;
  }
  return i;
}

std::string Program::log_tail(size_t lines) const {
  std::ifstream in(log_);
  std::vector<std::string> all;
  std::string line;
  while (std::getline(in, line)) all.push_back(line);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

}  // namespace nusk_soak
