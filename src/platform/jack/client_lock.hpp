#pragma once
// The process-wide JACK client lock, and libjack's clean-ups of the process's clients counted.
//
// libjack keeps one flag for the whole process saying whether its server runs. Any client told
// that its server went clears it (ours, or a short-lived one of a device listing, which may be no
// more than one connection the server dropped), and the next opening of a client in the process
// then closes and frees every client the process has ("Jack server was closed but clients are
// still allocated, cleanup..."), whatever server they belong to. A client freed that way must never
// be touched again; one used on another thread meanwhile would be read after it was freed (a MIDI
// output's connection check crashed the program so). So:
//  - every opening of a client in the process holds `Opening`, which excludes every use; libjack's
//    message of a clean-up is counted meanwhile (`note_libjack_error`, installed by
//    `quiet_libjack`), and every client opened before it counts as gone (kept_clients.hpp);
//  - every use of a client of ours outside libjack's own threads holds `ClientUse` and first asks
//    whether the client is gone.
// Uses run side by side; a thread holding a `ClientUse` opens nothing.
//
// A stalled server answers no opening, and libjack waits for its answer without a bound: the
// opening then holds `Opening` for as long as the server stalls. So every wait for the lock has a
// bound, and a thread that misses it touches no client: a release keeps its client for closing
// later, a connection check answers "not usable", an opening counts as the server not answering.
// (Our openings themselves run on threads of their own, waited for with a bound: answer.hpp.)
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace nusk_platform::jack {

// How long a use waits for an opening to end. Openings of a server that answers take
// milliseconds; a use that waited this long meets a server that does not answer, and the loss of
// a stalled device is still told within a second of its 3 s without a cycle.
inline constexpr std::chrono::milliseconds kClientUseBound{250};

// The exclusive side: held by the thread of an opening across `jack_client_open` (during which
// libjack may free every client of the process) and what that thread does with the new client
// before it lets go.
class Opening {
 public:
  // Thread-safe. Blocks until no use or other opening holds the lock, or until `deadline` has
  // passed; then the lock is not held (held() false) and the opening counts as the server not
  // answering. Held across libjack calls, without a bound of its own (as long as they take).
  explicit Opening(std::chrono::steady_clock::time_point deadline);
  // Whether the lock was taken. Does not block.
  bool held() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::shared_timed_mutex> lock_;
};

// The shared side: held by a use of a client of ours (a release, a stop, a connection check, a
// stream's set-up), never by an opening.
class ClientUse {
 public:
  // Thread-safe. Blocks until no opening holds the lock, at most `bound`; when that passes the
  // lock is not held (held() false) and the use must touch no client. Held across the use's
  // libjack calls.
  explicit ClientUse(std::chrono::milliseconds bound = kClientUseBound);
  // Whether the lock was taken. Does not block.
  bool held() const { return lock_.owns_lock(); }

 private:
  std::shared_lock<std::shared_timed_mutex> lock_;
};

// libjack's error function: silent, counting its clean-ups of the process's clients (and logging
// each at WARN). Thread-safe; does not block; libjack calls it inside an opening, with `Opening`
// held by that opening's thread.
void note_libjack_error(const char* text);

// Installs libjack's error and info functions (silent; the error one counts clean-ups). Every
// opening installs them first: RtAudio installs its own whenever it is made for JACK. Thread-safe
// as libjack's setters are (a plain store); does not block.
void quiet_libjack();

// Clean-ups counted so far. Thread-safe; does not block. Read under `Opening` right after an
// opening, it is the count the new client's life starts from (ClientLife::opened).
uint64_t libjack_cleanups();

}  // namespace nusk_platform::jack
