#include "platform/jack/answer.hpp"

#include <jack/jack.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.hpp"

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
  bool reported = false;  // the running check's silence was logged
  std::atomic<int64_t> bound_ms{kAnswerBound.count()};
};

Check& check() {
  static auto* c = new Check();  // a check may still run when the process ends
  return *c;
}

// On the check's own thread: one client opened and closed.
void ask(Check& c) {
  jack_status_t status{};
  jack_client_t* client = jack_client_open("nusk-probe", JackNoStartServer, &status);
  if (client != nullptr) jack_client_close(client);
  std::lock_guard lock(c.mu);
  c.running = false;
  c.answer = client != nullptr ? ServerAnswer::Answers : ServerAnswer::NoServer;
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
      std::thread([&c] { ask(c); }).detach();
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

void set_answer_bound(std::chrono::milliseconds bound) { check().bound_ms.store(bound.count()); }

}  // namespace nusk_platform::jack
