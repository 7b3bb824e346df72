#include "platform/jack/client_lock.hpp"

#include <jack/jack.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "core/log.hpp"

namespace nusk_platform::jack {

namespace {

// Exclusive across an opening's jack_client_open (as long as the server takes), shared across a
// use's libjack calls; every wait for it is bounded (Opening's deadline, ClientUse's bound).
std::shared_timed_mutex& clients_lock() {
  static auto* mu = new std::shared_timed_mutex();  // for the life of the process
  return *mu;
}

// libjack's clean-ups of every client of the process, as its error messages told them.
std::atomic<uint64_t> g_cleanups{0};

void silent_info(const char*) {}

}  // namespace

Opening::Opening(std::chrono::steady_clock::time_point deadline) : lock_(clients_lock(), deadline) {}

ClientUse::ClientUse(std::chrono::milliseconds bound) : lock_(clients_lock(), bound) {}

void note_libjack_error(const char* text) {
  static constexpr std::string_view kCleanup = "Jack server was closed but clients are still allocated";
  if (text != nullptr && std::strncmp(text, kCleanup.data(), kCleanup.size()) == 0) {
    g_cleanups.fetch_add(1, std::memory_order_acq_rel);
    nusk_core::log(nusk_core::LogLevel::Warn, "nusk_platform::jack",
                   "libjack closed every JACK client of the program after one of them lost its server: MIDI "
                   "outputs open again at the next play, the audio engine at the next song load or settings post");
  }
}

void quiet_libjack() {
  jack_set_error_function(note_libjack_error);
  jack_set_info_function(silent_info);
}

uint64_t libjack_cleanups() { return g_cleanups.load(std::memory_order_acquire); }

}  // namespace nusk_platform::jack
