#include "platform/jack/answer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "platform/jack/kept_clients.hpp"

namespace nusk_platform::jack {

namespace {

constexpr std::string_view kTarget = "nusk_platform::jack";

// The one check that may be running, and the answer of the last one that ended.
struct Check {
  std::mutex mu;
  std::condition_variable ended;
  bool running = false;
  uint64_t number = 0;  // of the running or last check
  std::chrono::steady_clock::time_point started;
  ServerAnswer answer = ServerAnswer::NoServer;
  bool looked = false;            // a check or an opening has ended in this process
  bool reported = false;          // the running check's silence was logged
  std::function<bool()> opening;  // a test's, instead of libjack's
  std::atomic<int64_t> bound_ms{kAnswerBound.count()};
  std::atomic<int64_t> pause_ms{kRetryPause.count()};
};

Check& check() {
  static auto* c = new Check();  // a check may still run when the process ends
  return *c;
}

// One opening, excluding every use of our clients (kept_clients.hpp); `life`, when given, is
// stamped as opened now.
jack_client_t* open_client_once(const char* name, jack_status_t* status, ClientLife* life) {
  await_old_clients();
  Opening opening;
  quiet_libjack();
  jack_status_t ignored{};
  jack_client_t* client = jack_client_open(name, JackNoStartServer, status != nullptr ? status : &ignored);
  if (client != nullptr && life != nullptr) life->opened();
  return client;
}

// libjack's check: one client opened and closed.
bool open_and_close() {
  ClientLife life;
  jack_client_t* client = open_client_once("nusk-probe", nullptr, &life);
  if (client == nullptr) return false;
  ClientUse use;
  if (!life.server_gone()) jack_client_close(client);
  return true;
}

// Whether the server's socket is there: the file jackd listens on while it runs, named after the
// server (JACK_DEFAULT_SERVER, else "default") and the user. A server that was killed leaves it
// behind, so it says only that a server may run.
bool server_socket_present() {
  const char* env = std::getenv("JACK_DEFAULT_SERVER");
  const std::string name = env != nullptr && *env != '\0' ? env : "default";
  const std::string path = "/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0";
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether a refused opening is to be tried again: the last look found the server, or nothing has
// looked yet in this process and the server's socket is there (a program or tool that starts
// beside a running server while another JACK server starts or ends). Call with `c.mu`.
bool server_expected(const Check& c) {
  return c.answer == ServerAnswer::Answers || (!c.looked && server_socket_present());
}

// On the check's own thread: the opening, tried again while the server is expected.
void ask(Check& c, bool found, const std::function<bool()>& open) {
  const bool answers = attempt_while_found(found, open ? open : std::function<bool()>(open_and_close));
  std::lock_guard lock(c.mu);
  c.running = false;
  c.looked = true;
  c.answer = answers ? ServerAnswer::Answers : ServerAnswer::NoServer;
  if (c.reported) nusk_core::log(nusk_core::LogLevel::Info, kTarget, "The JACK server answers again");
  c.ended.notify_all();
}

}  // namespace

ServerAnswer server_answers() {
  Check& c = check();
  std::unique_lock lock(c.mu);
  if (!c.running) {
    c.running = true;
    c.reported = false;
    c.started = std::chrono::steady_clock::now();
    ++c.number;
    try {
      const bool found = server_expected(c);
      std::thread([&c, found, open = c.opening] { ask(c, found, open); }).detach();
    } catch (const std::system_error& e) {
      c.running = false;
      nusk_core::logf(nusk_core::LogLevel::Warn, kTarget, "The JACK server cannot be asked: {}", e.what());
      return ServerAnswer::NoAnswer;
    }
  }
  const uint64_t mine = c.number;
  const auto deadline = c.started + std::chrono::milliseconds(c.bound_ms.load());
  c.ended.wait_until(lock, deadline, [&] { return !c.running || c.number != mine; });
  if (!c.running || c.number != mine) return c.answer;
  if (!c.reported) {
    c.reported = true;
    nusk_core::logf(nusk_core::LogLevel::Warn, kTarget,
                    "The JACK server did not answer within {} ms (busy or stalled): its devices and ports "
                    "cannot be used until it answers",
                    c.bound_ms.load());
  }
  return ServerAnswer::NoAnswer;
}

bool attempt_while_found(bool found, const std::function<bool()>& attempt) {
  if (attempt()) return true;
  if (!found) return false;
  const auto pause = std::chrono::milliseconds(check().pause_ms.load());
  for (int i = 0; i < kRetries; ++i) {
    std::this_thread::sleep_for(pause);
    if (attempt()) return true;
  }
  return false;
}

jack_client_t* open_client(const char* name, std::string* refusal, ClientLife* life) {
  Check& c = check();
  bool found = false;
  {
    std::lock_guard lock(c.mu);
    found = server_expected(c);
  }
  jack_client_t* client = nullptr;
  jack_status_t status{};
  attempt_while_found(found, [&] { return (client = open_client_once(name, &status, life)) != nullptr; });
  if (client == nullptr && found) {
    std::lock_guard lock(c.mu);
    c.answer = ServerAnswer::NoServer;
    c.looked = true;
  }
  if (client == nullptr && refusal != nullptr) *refusal = refusal_reason(status);
  return client;
}

std::string refusal_reason(jack_status_t status) {
  // The most telling flag first: libjack sets JackFailure with every other.
  if (status & JackServerFailed) return "the JACK server is not running (it went away, or none was started)";
  if (status & JackVersionError) return "the JACK server speaks another protocol version than this program's JACK library";
  if (status & JackShmFailure) return "the JACK server's shared memory cannot be reached";
  if (status & JackNameNotUnique) return "the JACK server already has a client of this name";
  if (status & (JackInitFailure | JackLoadFailure | JackNoSuchClient))
    return "the JACK server could not set up the client";
  if (status & JackClientZombie) return "the JACK server dropped the client";
  if (status & JackServerError) return "the JACK server refused the client (communication with it failed)";
  if (status & JackBackendError) return "the JACK server's driver failed";
  return "the JACK server refused the client";
}

void set_answer_bound(std::chrono::milliseconds bound) { check().bound_ms.store(bound.count()); }

void set_check_opening(std::function<bool()> open) {
  Check& c = check();
  std::lock_guard lock(c.mu);
  c.opening = std::move(open);
}

void set_retry_pause(std::chrono::milliseconds pause) { check().pause_ms.store(pause.count()); }

void forget_looks_for_tests() {
  Check& c = check();
  std::lock_guard lock(c.mu);
  c.answer = ServerAnswer::NoServer;
  c.looked = false;
}

}  // namespace nusk_platform::jack
