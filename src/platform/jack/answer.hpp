#pragma once
// Whether the JACK server answers, asked with a bound.
//
// libjack waits without limit for its server's answer to a client's opening (and to most
// requests). A server that is running but does not answer (busy removing the clients of a program
// that was killed, which takes it seconds per client, or stalled) would hold up whoever asks: a
// start-up looking for its device, a device list, a settings change. So before our own clients
// open, the server is asked on a thread of its own whether it answers a client's opening, and
// waited for no longer than the bound. A check that outlasts the bound is left to finish on its
// own (its client is closed when the answer comes); meanwhile every caller learns that the server
// does not answer, once the check has waited the bound, without starting another.
#include <chrono>

namespace nusk_platform::jack {

enum class ServerAnswer {
  Answers,   // a client opened (and was closed again)
  NoServer,  // no JACK server runs: the opening failed at once
  NoAnswer,  // the server did not answer within the bound
};

// How long a server may take to answer a client's opening before it counts as not answering.
inline constexpr std::chrono::milliseconds kAnswerBound{5000};

// Asks the server (JACK_DEFAULT_SERVER, else the default one) whether it answers. A check still
// running from an earlier call is waited for until it has run for the bound, instead of starting
// another; the first caller that finds a check past its bound logs it (WARN) once.
ServerAnswer server_answers();

// Sets the bound (tests shorten it); the default is kAnswerBound.
void set_answer_bound(std::chrono::milliseconds bound);

}  // namespace nusk_platform::jack
