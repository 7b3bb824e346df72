#pragma once
// The soak's ears on the JACK server: a client with one audio input per program output (8: the FOH
// pair and three in-ear pairs) and one MIDI input, connected to the program's output ports as they
// come and go. Every 0.1 s of audio becomes one window holding, per input, the amplitude of each
// frequency the soak's songs use (a Hann-windowed Goertzel filter) and the window's peak.
#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nusk_soak {

constexpr size_t kCaptureChannels = 8;

struct CaptureWindow {
  std::chrono::steady_clock::time_point end;  // when its last cycle arrived
  std::array<std::vector<float>, kCaptureChannels> amp;  // per input, per frequency
  std::array<float, kCaptureChannels> peak{};
};

class Capture {
 public:
  // `freqs`: the frequencies to measure; `name`: the JACK client's name.
  Capture(std::vector<double> freqs, std::string name);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Whether the client is open on a running server.
  bool connected() const { return client_open_.load(); }
  // Whether the program has output ports on the server, all connected to ours. The ports of a
  // killed program's clients, which the server removes only after a while, do not count.
  bool program_connected() const { return program_connected_.load(); }
  // The program is about to be killed: the clients of it now on the server are its dead ones,
  // left out of program_connected and program_ports until the server has removed them.
  void program_killed();
  // The time the last cycle arrived (epoch when none yet).
  std::chrono::steady_clock::time_point last_cycle() const;
  // Windows that ended inside [from, to].
  std::vector<CaptureWindow> windows(std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to) const;
  // Every port of the program's JACK clients (audio and MIDI) now on the server, but those of a
  // killed program.
  std::vector<std::string> program_ports();
  uint64_t midi_events() const { return midi_events_.load(); }
  // Note-ons (velocity above 0) received on the MIDI input so far.
  uint64_t note_ons() const { return note_ons_.load(); }
  // Notes sounding now on the MIDI input: a note-on not yet followed by its note-off, All Notes Off
  // or All Sound Off on its channel.
  // Forgets the notes a killed program left sounding: no program can end them (the next one
  // starts with outputs of its own), so only what the new program sounds counts.
  void forget_held_notes();
  size_t held_notes() const;
  // The held notes as "channel:note" (channels from 1), for a report.
  std::string held_note_list() const;
  const std::vector<double>& freqs() const { return freqs_; }
  const std::string& midi_port() const { return midi_port_name_; }

 private:
  // Opens the client when it is not open (after the server went away and came back) and connects
  // the program's output ports; a thread of its own calls it every 250 ms, since every call to a
  // stalled server waits until the server runs again.
  bool maintain();
  void close();
  static int process(jack_nframes_t frames, void* self);
  static void shutdown(void* self);
  void analyse();

  std::vector<double> freqs_;
  std::string name_;
  std::string midi_port_name_;
  jack_client_t* client_ = nullptr;
  std::array<jack_port_t*, kCaptureChannels> ports_{};
  jack_port_t* midi_port_ = nullptr;
  std::atomic<bool> server_gone_{false};
  std::atomic<bool> program_connected_{false};
  std::atomic<bool> client_open_{false};
  std::atomic<uint64_t> midi_events_{0};
  std::atomic<uint64_t> note_ons_{0};
  std::array<std::atomic<bool>, 16 * 128> held_{};  // channel × note, written by the process callback
  uint32_t rate_ = 48000;

  // Cycles handed from the process callback to the analysis thread (single producer, single
  // consumer): each slot holds one cycle of every input and its arrival time.
  static constexpr size_t kSlots = 256;
  static constexpr size_t kSlotFrames = 2048;
  struct Slot {
    std::chrono::steady_clock::time_point at;
    uint32_t frames = 0;
    std::array<std::array<float, kSlotFrames>, kCaptureChannels> data;
  };
  std::vector<Slot> slots_;
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<int64_t> last_cycle_ns_{0};

  // The program's client names ("nusk", "nusk-01" …) on the server now.
  std::set<std::string> program_clients(jack_client_t* client);

  std::mutex dead_mu_;
  std::set<std::string> dead_;  // clients of a killed program still on the server

  mutable std::mutex mu_;
  std::deque<CaptureWindow> windows_;
  std::atomic<bool> stop_{false};
  std::thread analyser_;
  std::thread maintainer_;
};

}  // namespace nusk_soak
