#pragma once
// Our own JACK clients (audio streams and MIDI outputs) at their end, when their server may not
// run them.
//
// libjack cannot close a client whose server shut down, closing one while libjack's own threads
// still handle the shutdown can hang or end the process, and a stalled server answers no
// request. So a client is asked nothing before its server has been seen to run it (a cycle passed
// within a short wait). One that its server does not run when it is done with is kept, with what
// its callbacks use, and closed once its server runs it again; one whose server shut down is
// never touched again and is kept for the life of the process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <jack/jack.h>
#include <pthread.h>
#include <sys/types.h>

#include "platform/jack/client_lock.hpp"

namespace nusk_platform::jack {

// How a client of ours came to be gone, if it is.
enum class ClientGone {
  No,
  ServerShutDown,  // a client of ours made for its server heard it shut down (or was dropped by it)
  FreedByLibjack,  // libjack freed it in a clean-up of every client of the process (client_lock.hpp)
};

// What decides whether a client is gone, as a value: any thread may keep it and ask, also once
// the client's life has ended.
struct ClientStamp {
  uint64_t server_round = 0;
  uint64_t cleanups_before = 0;
  // Thread-safe; does not block.
  ClientGone gone() const;
};

// What a client's process callback counts, and which of the servers run one after another it
// was made for: its server is gone once a shutdown of that server was seen (server_shut_down).
struct ClientLife {
  ClientLife();
  ~ClientLife();  // no longer watched
  ClientLife(const ClientLife&) = delete;
  ClientLife& operator=(const ClientLife&) = delete;

  // True once the client's server was seen to shut down, or libjack destroyed the client in a
  // clean-up (client_lock.hpp): from then on it is never touched again.
  bool server_gone() const;
  // The same as a value (after `opened`).
  ClientStamp stamp() const;

  // Notes that the client opened when libjack had made `cleanups` clean-ups (libjack_cleanups(),
  // read under the opening's `Opening`): only a clean-up after that destroys it.
  void opened(uint64_t cleanups);

  std::atomic<uint64_t> cycles{0};
  const uint64_t server_round;
  std::atomic<uint64_t> cleanups_before;  // libjack's clean-ups counted when the client opened
  // The thread the client's shutdown callback ran on, once it has ended (shutdown_heard); 0
  // before.
  std::atomic<pid_t> shutdown_thread{0};
};

// Counts the server that `seen_by` was made for as shut down, for every client of ours made for
// it; the first thing each shutdown callback of ours does (`on_shutdown`). Once libjack has seen its
// server go, the next client opened in the process makes it destroy every client of the old
// server, also those whose own shutdown callback has not run yet (and now never will): one
// callback speaks for all, before anything that reacts to it can open a client. Clients made
// after it belong to the next server, which a late callback of an old client leaves alone.
void server_shut_down(const ClientLife& seen_by);

// libjack tells a client of its server's shutdown on the client's own thread, which then reads
// to the end of what the server sent and ends. The next client opened in the process destroys the
// old clients and ends their threads with an asynchronous cancel wherever they are: one cut off
// while it held libjack's lock for the server's messages, or the C library's lock for error texts,
// left that lock held, and the opening, or the process's exit, waited for ever. So after a
// shutdown no client of ours opens until every client of the server that went has heard of it and
// the thread that told it has ended.
//
// A client is watched from when its shutdown callback is set until its life ends; its callback
// says at its end that it was heard, on the thread that told it (`set_shutdown_callback` does both).
void watch(ClientLife& life);
void shutdown_heard(ClientLife& life);

// How long an opening waits for the old clients. Their threads end within milliseconds; a client
// that is never told (its callback was set only after its server went) is waited for once.
inline constexpr std::chrono::milliseconds kOldClientsBound{2000};

// Called before a client of ours opens: once a server was seen to shut down, waits until every
// watched client made for it has heard of it and the thread that told it has ended, or until
// `bound` has passed (then a WARN, and those are not waited for again). False when it gave up;
// true at once when no shutdown is pending.
bool await_old_clients(std::chrono::milliseconds bound = kOldClientsBound);

// True when the server still runs the client: a cycle passes within `wait`.
bool cycles_continue(const ClientLife& life, std::chrono::milliseconds wait);

// True when `count` more cycles of the client end, each within `wait` of the one before; false as
// soon as one does not (the server stalls or shut down).
bool cycles_pass(const ClientLife& life, int count, std::chrono::milliseconds wait);

// Keeps `client`, which its server does not run now or no more; `holder` owns what its callbacks
// use (`life` among it) and is released only after the client is closed, if ever.
void keep(jack_client_t* client, const ClientLife* life, std::shared_ptr<void> holder);

// Deactivates and closes the kept clients their server runs again (their callbacks have ended
// before their holders go); the others stay kept. Called before a new client opens, so that the
// names and connections of the old ones are free for it.
void close_resumed();

// Clients kept now (for tests).
size_t kept_count();

// The process callback `Body` as a client of ours registers it. libjack ends a client's process
// thread with an asynchronous cancel when the client is deactivated, without waiting for a cycle
// that runs late (longer than a period, or than the server's timeout) to end: cut off anywhere,
// such a cycle would leave its callback half done (a count of callbacks under way never lowered,
// whose release then waits for it for ever). Here the cancel waits until `Body` has returned.
template <JackProcessCallback Body>
int uncancelled(jack_nframes_t frames, void* arg) {
  int state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  const int result = Body(frames, arg);
  pthread_setcancelstate(state, nullptr);  // a cancel asked meanwhile takes effect here
  return result;
}

// The shutdown callback of a client of ours as it registers it, `LifeOf` giving the client's life
// from the callback's argument: the server counts as shut down, then `Then` (if any) does the
// client's own part, and the client has heard of it. Not cut off by the cancel that ends
// libjack's thread.
template <ClientLife& (*LifeOf)(void*), void (*Then)(void*) = nullptr>
void on_shutdown(void* arg) {
  int state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  ClientLife& life = LifeOf(arg);
  server_shut_down(life);
  if constexpr (Then != nullptr) Then(arg);
  shutdown_heard(life);
  pthread_setcancelstate(state, nullptr);
}

// The life of a client of ours whose callbacks get a `Client*` holding it as `life`.
template <class Client>
ClientLife& life_in(void* arg) {
  return static_cast<Client*>(arg)->life;
}

// Sets `on_shutdown<LifeOf, Then>` as the client's shutdown callback and watches the client's
// life from then on: how every client of the program registers its shutdown.
template <ClientLife& (*LifeOf)(void*), void (*Then)(void*) = nullptr>
void set_shutdown_callback(jack_client_t* client, void* arg) {
  jack_on_shutdown(client, on_shutdown<LifeOf, Then>, arg);
  watch(LifeOf(arg));
}

}  // namespace nusk_platform::jack
