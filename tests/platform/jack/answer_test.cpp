// The JACK answer check's tries, with an opening of the test's own: a refused opening of a server
// that the last check found is tried again before the server counts as gone; where the last check
// found none, one refusal is the answer and nothing is tried again.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/jack/answer.hpp"
#include "platform/jack/client_lock.hpp"

namespace {

namespace pjack = nusk_platform::jack;
using pjack::ServerAnswer;

// An opening that gives the answers of its script in turn (the last one for ever) and counts
// how often it was asked.
struct ScriptedOpening {
  std::vector<bool> script;
  std::atomic<int> calls{0};

  std::function<bool()> open() {
    return [this] {
      const size_t i = static_cast<size_t>(calls.fetch_add(1));
      return script[std::min(i, script.size() - 1)];
    };
  }
};

class AnswerCheck : public ::testing::Test {
 protected:
  void SetUp() override { pjack::set_retry_pause(std::chrono::milliseconds(0)); }
  void TearDown() override {
    settle(false);  // the next user of the check starts from a check that found no server
    pjack::set_check_opening({});
    pjack::set_retry_pause(pjack::kRetryPause);
    pjack::set_answer_bound(pjack::kAnswerBound);
  }

  // Runs one check whose opening always gives `answers`, so that the next one follows it.
  static void settle(bool answers) {
    pjack::set_check_opening([answers] { return answers; });
    ASSERT_EQ(pjack::server_answers(), answers ? ServerAnswer::Answers : ServerAnswer::NoServer);
  }
};

TEST_F(AnswerCheck, ARefusedOpeningIsTriedAgainOnlyWhileTheLastCheckFoundTheServer) {
  struct Case {
    const char* what;
    bool last_found;
    std::vector<bool> script;
    ServerAnswer answer;
    int calls;
  };
  const Case cases[] = {
      {"refused once, after a check that found the server", true, {false, true}, ServerAnswer::Answers, 2},
      {"refused all but the last try", true, {false, false, false, false, true}, ServerAnswer::Answers, 5},
      {"refused on every try: gone", true, {false}, ServerAnswer::NoServer, 1 + pjack::kRetries},
      {"refused once, after a check that found no server", false, {false, true}, ServerAnswer::NoServer, 1},
      {"answers at once", false, {true}, ServerAnswer::Answers, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settle(c.last_found);
    ScriptedOpening opening{c.script};
    pjack::set_check_opening(opening.open());
    EXPECT_EQ(pjack::server_answers(), c.answer);
    EXPECT_EQ(opening.calls.load(), c.calls);
  }
}

// A server found gone after its tries is asked once at the next check: a machine whose server
// went away pays for the tries once, not at every look.
TEST_F(AnswerCheck, AServerFoundGoneIsAskedOnceAtTheNextCheck) {
  settle(true);
  ScriptedOpening gone{{false}};
  pjack::set_check_opening(gone.open());
  EXPECT_EQ(pjack::server_answers(), ServerAnswer::NoServer);
  EXPECT_EQ(pjack::server_answers(), ServerAnswer::NoServer);
  EXPECT_EQ(gone.calls.load(), 1 + pjack::kRetries + 1);
}

// Our clients' openings follow the same rule, and one refused on every try counts as the server
// gone for the next check. No server of this name runs, so libjack refuses at once.
TEST_F(AnswerCheck, AClientRefusedOnEveryTryCountsAsTheServerGone) {
  const char* saved = std::getenv("JACK_DEFAULT_SERVER");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("JACK_DEFAULT_SERVER", ("nusk-no-server-" + std::to_string(getpid())).c_str(), 1);
  jack_set_error_function([](const char*) {});  // libjack's complaints about the missing server
  settle(true);
  EXPECT_EQ(pjack::open_client("nusk-test"), nullptr);
  ScriptedOpening once{{false, true}};
  pjack::set_check_opening(once.open());
  EXPECT_EQ(pjack::server_answers(), ServerAnswer::NoServer);
  EXPECT_EQ(once.calls.load(), 1);
  if (old) setenv("JACK_DEFAULT_SERVER", old->c_str(), 1); else unsetenv("JACK_DEFAULT_SERVER");
}

// The first look of a process has no last look to go by: it tries a refused opening again when
// the server's socket is there (a server may run, as when the program starts while another JACK
// server of the computer starts or ends), and not when it is missing (no server: nothing waits).
TEST_F(AnswerCheck, TheFirstLookTriesAgainWhenTheServersSocketIsThere) {
  const char* saved = std::getenv("JACK_DEFAULT_SERVER");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::string name = "nusk-answer-test-" + std::to_string(getpid());
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  const std::string path = "/dev/shm/jack_" + name + "_" + std::to_string(getuid()) + "_0";
  for (const bool socket_there : {false, true}) {
    SCOPED_TRACE(socket_there ? "socket there" : "no socket");
    int fd = -1;
    if (socket_there) {
      // A listening socket of the server's name, as jackd makes it.
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    }
    pjack::forget_looks_for_tests();
    ScriptedOpening once{{false, true}};
    pjack::set_check_opening(once.open());
    EXPECT_EQ(pjack::server_answers(), socket_there ? ServerAnswer::Answers : ServerAnswer::NoServer);
    EXPECT_EQ(once.calls.load(), socket_there ? 2 : 1);
    // Only the first look goes by the socket: after a look that found no server, one refusal is
    // the answer again.
    settle(false);
    ScriptedOpening later{{false, true}};
    pjack::set_check_opening(later.open());
    EXPECT_EQ(pjack::server_answers(), ServerAnswer::NoServer);
    EXPECT_EQ(later.calls.load(), 1);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
  }
  if (old) setenv("JACK_DEFAULT_SERVER", old->c_str(), 1); else unsetenv("JACK_DEFAULT_SERVER");
}

// Every opening waits for the client lock no longer than its bound. While a stalled opening holds
// it (libjack waits for the stopped server's answer without a bound), a check of the server ends as
// not answering, and an opening runs nothing; one whose work ends only after its caller stopped
// waiting has `abandoned` run on its thread, the lock still held, to close what it opened.
TEST_F(AnswerCheck, AnOpeningHeldUpPastItsBoundCountsAsNoAnswerAndClosesWhatItOpensLater) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  pjack::set_check_opening({});
  pjack::set_answer_bound(50ms);
  std::atomic<int> worked{0}, abandoned{0};
  const auto count = [](std::atomic<int>& n) { return [&n] { ++n; }; };
  {
    pjack::Opening stalled(Clock::now() + 60s);
    ASSERT_TRUE(stalled.held());
    EXPECT_EQ(pjack::server_answers(), ServerAnswer::NoAnswer);
    EXPECT_FALSE(pjack::run_opening(Clock::now() + 50ms, count(worked), count(abandoned)));
    std::string refusal;
    EXPECT_EQ(pjack::open_client("nusk-test", &refusal), nullptr);
    EXPECT_EQ(refusal, "the JACK server does not answer (busy or stalled)");
  }
  // An opening after the stall waits for every earlier one to have let go of the lock.
  EXPECT_TRUE(pjack::run_opening(Clock::now() + 60s, [] {}, {}));
  EXPECT_EQ(worked.load(), abandoned.load()) << "work done after its caller left was not undone";

  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  worked = abandoned = 0;
  EXPECT_FALSE(pjack::run_opening(
      Clock::now() + 50ms,
      [answered, &worked] {
        answered.wait();  // the server answers only once the caller has left
        ++worked;
      },
      count(abandoned)));
  answer.set_value();
  EXPECT_TRUE(pjack::run_opening(Clock::now() + 60s, [] {}, {}));
  EXPECT_EQ(worked.load(), 1);
  EXPECT_EQ(abandoned.load(), 1);
}

}  // namespace
