#pragma once
// Whether the JACK server answers, asked with a bound; and clients opened so that one refusal
// of a running server is not taken for a lost server.
//
// libjack waits without limit for its server's answer to a client's opening (and to most
// requests). A server that is running but does not answer (busy removing the clients of a program
// that was killed, which takes it seconds per client, or stalled) would hold up whoever asks: a
// start-up looking for its device, a device list, a settings change. So before our own clients
// open, the server is asked on a thread of its own whether it answers a client's opening, and
// waited for no longer than the bound. A check that outlasts the bound is left to finish on its
// own (its client is closed when the answer comes); meanwhile every caller learns that the server
// does not answer, once the check has waited the bound, without starting another. Our own
// openings run on threads of their own too, each waited for with the same bound: a server that
// stalls after the check answered holds up nobody either, and an opening that missed its bound
// counts as the server not answering.
//
// A server that runs can refuse one opening all the same while another JACK server of the machine
// starts or ends (they share the registry of servers and the metadata store). So while the last
// look found the server, a refused opening is tried again a few times, a short pause apart,
// before the server counts as gone; where the last look found no server, one refusal is the
// answer and nothing waits. The first look of a process tries again when the server's socket is
// there (it may run): a program that starts beside a running server is not left without it by one
// refusal, and a machine without a JACK server pays nothing.
#include <jack/jack.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/jack/kept_clients.hpp"

namespace nusk_platform::jack {

enum class ServerAnswer {
  Answers,   // a client opened (and was closed again)
  NoServer,  // no JACK server runs: the opening failed at once (and on every try again)
  NoAnswer,  // the server did not answer within the bound
};

// How long a server may take to answer a client's opening before it counts as not answering.
inline constexpr std::chrono::milliseconds kAnswerBound{5000};

// How many more times a refused opening of a server that the last look found is tried, and the
// pause before each try. A server that is really gone is found gone after them, well inside the
// answer bound.
inline constexpr int kRetries = 4;
inline constexpr std::chrono::milliseconds kRetryPause{100};
static_assert(kRetries * kRetryPause < kAnswerBound / 4);

// Asks the server (JACK_DEFAULT_SERVER, else the default one) whether it answers. A check still
// running from an earlier call is waited for until it has run for the bound, instead of starting
// another; the first caller that finds a check past its bound logs it (WARN) once. A check
// started while the last one found the server tries a refused opening again (above).
ServerAnswer server_answers();

// Runs `attempt` (true when it reached the server) and, while it fails and `found` (the last look
// found the server), up to kRetries more times after a pause each; true when one attempt
// succeeded.
bool attempt_while_found(bool found, const std::function<bool()>& attempt);

// Runs `work` on a thread of its own that holds `Opening` (client_lock.hpp) while it runs: the
// way every opening of a client in the process is made (libraries that open clients of their own,
// as RtAudio's device listing does, included), so that the thread that asks waits no longer than
// `deadline`. The thread first waits for the clients of a server that shut down
// (await_old_clients). True when `work` ran to its end in time. False when the lock or `work`
// missed the deadline: `work` then never runs, or `abandoned` runs right after it on its thread,
// with the lock still held (to close what it opened). Both capture nothing of the caller's by
// reference: they may run after it has returned. Thread-safe; blocks until `deadline` at most.
bool run_opening(std::chrono::steady_clock::time_point deadline, std::function<void()> work,
                 std::function<void()> abandoned);

// Opens a client `name` of the default server without starting one, waited for no longer than
// the answer bound; null when the server refuses it or does not answer in time, with why in
// `refusal` when given (refusal_reason, or "the JACK server does not answer (busy or stalled)").
// A refusal while the last check found the server is tried again as above, and one that lasts
// counts as the server gone for the next check. `life`, when given, belongs to the client and is
// stamped as opened (a libjack clean-up before it does not count against the client). A client
// that opens after the caller stopped waiting is closed on the opening's thread. Thread-safe;
// blocks up to the answer bound; the caller holds no `ClientUse`.
jack_client_t* open_client(const char* name, std::string* refusal = nullptr, ClientLife* life = nullptr);

// Why an opening, or a use of a client, that missed its bound failed: the server does not answer.
inline constexpr std::string_view kNoAnswer = "the JACK server does not answer (busy or stalled)";

// Opens a client `name` for a moment: `use(client)` runs on the opening's thread with `Opening`
// still held (no clean-up can free the client meanwhile), then the client is closed there. What
// `use` returned, or nullopt when the client did not open or the server did not answer within the
// answer bound (why in `refusal` when given). `use` captures nothing of the caller's by reference:
// it may run after the caller stopped waiting. Thread-safe; blocks up to the answer bound; the
// caller holds no `ClientUse`. (use_client is the same with a use that returns nothing: true when
// it ran in time.)
bool use_client(const char* name, std::string* refusal, std::function<void(jack_client_t*)> use);
template <class F>
auto with_client(const char* name, std::string* refusal, F use) -> std::optional<decltype(use(nullptr))> {
  using Result = decltype(use(nullptr));
  auto result = std::make_shared<std::optional<Result>>();
  if (!use_client(name, refusal, [result, use = std::move(use)](jack_client_t* c) { *result = use(c); }))
    return std::nullopt;
  return std::move(*result);
}

// Why libjack refused an opening, in words an engineer can act on: the JACK server is not running
// (it went away, or none was started), refused the client, runs another protocol version, …
std::string refusal_reason(jack_status_t status);

// Sets the bound (tests shorten it), and reads it; the default is kAnswerBound.
void set_answer_bound(std::chrono::milliseconds bound);
std::chrono::milliseconds answer_bound();

// For tests: how a check opens and closes its client (true when the server took it; empty:
// libjack's opening of "nusk-probe"), and the pause before each try again (default kRetryPause).
void set_check_opening(std::function<bool()> open);
void set_retry_pause(std::chrono::milliseconds pause);
// For tests: the process has not looked yet (as at its start).
void forget_looks_for_tests();

}  // namespace nusk_platform::jack
