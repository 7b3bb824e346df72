#pragma once
// Control of the in-memory MIDI backend, for tests and tools (select it with
// set_backend(Backend::Memory)).
//
// It holds a list of destinations, some of whose names may be unreadable, records every message
// sent to each destination with the time it was sent, and fails on request: no MIDI system at
// all, a port that cannot be created on one destination, sends to one destination.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nusk_platform::midi::memory {

using Clock = std::chrono::steady_clock;

struct SentMessage {
  Clock::time_point time;
  std::vector<uint8_t> bytes;
};

// One output port opened on the backend.
struct ConnectionRecord {
  std::string client;       // the client's name
  std::string port;         // the output port's name
  std::string destination;  // the destination's name
};

// Back to the start: a MIDI system present, no destinations, nothing recorded, no failures.
void reset();

// Without a MIDI system every client creation fails with kInitError.
void set_available(bool available);
// Appends a destination; returns its index.
size_t add_destination(std::string name);
// Appends a destination whose name cannot be read; returns its index.
size_t add_unreadable_destination();
// The named destination goes away: it is no longer listed, connections to it are no longer alive
// and their sends fail (kSendError). Adding it again brings those connections back.
void remove_destination(std::string_view name);
// Port creation on the named destination fails (kPortError).
void set_connect_fails(std::string_view destination, bool fails);
// Sends to the named destination fail (kSendError) and are not recorded.
void set_send_fails(std::string_view destination, bool fails);

// Every message sent to the named destination so far, in order.
std::vector<SentMessage> sent(std::string_view destination);
// Waits until at least `count` messages were sent to the destination or `timeout` passed; true
// when they were.
bool wait_for_sent(std::string_view destination, size_t count, std::chrono::milliseconds timeout);

// Every connection made so far, in order, and the number still open.
std::vector<ConnectionRecord> connections();
size_t open_connections();
// Names of every client created so far, in order.
std::vector<std::string> clients();

}  // namespace nusk_platform::midi::memory
