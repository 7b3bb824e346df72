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

using Deadline = std::chrono::steady_clock::time_point;

// On the calling thread: waits for the old clients (kept_clients.hpp), takes `Opening` until
// `deadline` and runs `while_held` with it; false when the deadline passed first (nothing ran).
bool hold_opening(Deadline deadline, const std::function<void()>& while_held) {
  await_old_clients();
  if (std::chrono::steady_clock::now() >= deadline) return false;
  // Held across jack_client_open and `while_held` (a use's libjack calls, RtAudio's listing,
  // jack_client_close): as long as the server takes; its wait is bounded by `deadline`.
  Opening opening(deadline);
  if (!opening.held()) return false;
  quiet_libjack();
  while_held();
  return true;
}

// What one opening came to.
struct Opened {
  bool ok = false;  // the client opened (and, after a use, was closed again)
  jack_client_t* client = nullptr;
  jack_status_t status{};
  uint64_t cleanups = 0;  // libjack's clean-ups counted right after it, under `Opening`
};

// One opening of `name` (with `Opening` held).
Opened open_now(const std::string& name) {
  Opened o;
  o.client = jack_client_open(name.c_str(), JackNoStartServer, &o.status);
  o.ok = o.client != nullptr;
  o.cleanups = libjack_cleanups();
  return o;
}

// One opening of `name` on a thread of its own, waited for until `deadline`; `use`, when given,
// runs with the client on that thread and the client is closed there. Nothing (the server did not
// answer in time), or what the opening came to (a client only without `use`).
std::optional<Opened> open_within(const std::string& name, Deadline deadline,
                                  std::function<void(jack_client_t*)> use) {
  auto opened = std::make_shared<Opened>();
  const bool in_time = run_opening(
      deadline,
      [opened, name, use = std::move(use)] {
        *opened = open_now(name);
        if (opened->client != nullptr && use) {
          use(opened->client);
          jack_client_close(opened->client);
          opened->client = nullptr;
        }
      },
      [opened] {
        if (opened->client != nullptr) jack_client_close(opened->client);
      });
  if (!in_time) return std::nullopt;
  return *opened;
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

// Whether a refused opening is to be tried again: the last look found the server (answering or
// not), or nothing has looked yet in this process and the server's socket is there (a program or
// tool that starts beside a running server while another JACK server starts or ends). Call with
// `c.mu`.
bool server_expected(const Check& c) {
  return c.answer != ServerAnswer::NoServer || (!c.looked && server_socket_present());
}

// On the check's own thread: the opening, tried again while the server is expected. Its opening
// takes as long as the server does: while it runs, every caller learns from it, once it has run for
// the bound, that the server does not answer. One that another opening keeps from the lock for the
// bound ends the check as not answering.
void ask(Check& c, bool found, const std::function<bool()>& test_open, Deadline deadline) {
  bool no_answer = false;
  const bool answers = attempt_while_found(found, [&] {
    if (test_open) return test_open();
    Opened o;
    no_answer = !hold_opening(deadline, [&] {
      o = open_now("nusk-probe");
      if (o.client != nullptr) jack_client_close(o.client);
    });
    return no_answer || o.client != nullptr;  // an opening held up by another ends the tries
  });
  std::lock_guard lock(c.mu);
  c.running = false;
  c.looked = true;
  c.answer = no_answer ? ServerAnswer::NoAnswer : answers ? ServerAnswer::Answers : ServerAnswer::NoServer;
  if (c.reported && c.answer != ServerAnswer::NoAnswer)
    nusk_core::log(nusk_core::LogLevel::Info, kTarget, "The JACK server answers again");
  c.ended.notify_all();
}

// Logs once per check that the server did not answer within the bound. Call with `c.mu`.
void report_no_answer(Check& c) {
  if (c.reported) return;
  c.reported = true;
  nusk_core::logf(nusk_core::LogLevel::Warn, kTarget,
                  "The JACK server did not answer within {} ms (busy or stalled): its devices and ports "
                  "cannot be used until it answers",
                  c.bound_ms.load());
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
      const Deadline deadline = c.started + std::chrono::milliseconds(c.bound_ms.load());
      std::thread([&c, found, open = c.opening, deadline] { ask(c, found, open, deadline); }).detach();
    } catch (const std::system_error& e) {
      c.running = false;
      nusk_core::logf(nusk_core::LogLevel::Warn, kTarget, "The JACK server cannot be asked: {}", e.what());
      return ServerAnswer::NoAnswer;
    }
  }
  const uint64_t mine = c.number;
  const auto deadline = c.started + std::chrono::milliseconds(c.bound_ms.load());
  c.ended.wait_until(lock, deadline, [&] { return !c.running || c.number != mine; });
  if ((!c.running || c.number != mine) && c.answer != ServerAnswer::NoAnswer) return c.answer;
  report_no_answer(c);
  return ServerAnswer::NoAnswer;
}

bool run_opening(Deadline deadline, std::function<void()> work, std::function<void()> abandoned) {
  // What the opening's thread and its caller share: whether it ended in time, or the caller left.
  struct Handoff {
    std::mutex mu;  // held only to read or set the two flags: never across `work` or a libjack call
    std::condition_variable cv;
    bool ended = false;
    bool gave_up = false;
  };
  auto h = std::make_shared<Handoff>();
  try {
    std::thread([h, deadline, work = std::move(work), abandoned = std::move(abandoned)] {
      hold_opening(deadline, [&] {
        work();
        bool left = false;
        {
          std::lock_guard lock(h->mu);
          left = h->gave_up;
          h->ended = !left;
        }
        h->cv.notify_all();
        if (left && abandoned) abandoned();
      });
    }).detach();
  } catch (const std::system_error& e) {
    nusk_core::logf(nusk_core::LogLevel::Warn, kTarget, "A JACK client cannot be opened: {}", e.what());
    return false;
  }
  std::unique_lock lock(h->mu);
  if (h->cv.wait_until(lock, deadline, [&] { return h->ended; })) return true;
  h->gave_up = true;
  return false;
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

namespace {

// Opens `name` (running `use` with it, when given), tried again while the last look found the
// server; the last opening, or nothing when the server did not answer in time (then `refusal`
// says so).
std::optional<Opened> open_tried(const char* name, std::string* refusal, std::function<void(jack_client_t*)> use) {
  Check& c = check();
  bool found = false;
  {
    std::lock_guard lock(c.mu);
    found = server_expected(c);
  }
  const Deadline deadline = std::chrono::steady_clock::now() + answer_bound();
  std::optional<Opened> opened;
  attempt_while_found(found, [&] {
    opened = open_within(name, deadline, use);
    return !opened || opened->ok;  // a server that does not answer ends the tries
  });
  if (!opened) {
    if (refusal != nullptr) *refusal = std::string(kNoAnswer);
    return std::nullopt;
  }
  if (!opened->ok && found) {
    std::lock_guard lock(c.mu);
    c.answer = ServerAnswer::NoServer;
    c.looked = true;
  }
  if (!opened->ok && refusal != nullptr) *refusal = refusal_reason(opened->status);
  return opened;
}

}  // namespace

jack_client_t* open_client(const char* name, std::string* refusal, ClientLife* life) {
  const std::optional<Opened> opened = open_tried(name, refusal, {});
  if (!opened || opened->client == nullptr) return nullptr;
  if (life != nullptr) life->opened(opened->cleanups);
  return opened->client;
}

bool use_client(const char* name, std::string* refusal, std::function<void(jack_client_t*)> use) {
  const std::optional<Opened> opened = open_tried(name, refusal, std::move(use));
  return opened && opened->ok;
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
std::chrono::milliseconds answer_bound() { return std::chrono::milliseconds(check().bound_ms.load()); }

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
