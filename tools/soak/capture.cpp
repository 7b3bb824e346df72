/*
 * Records what the program plays through JACK and measures it, split over three threads. JACK's
 * process callback notes MIDI state in atomics and copies each audio cycle into a ring of slots.
 * The analysis thread empties that ring, gathers samples into 0.1 s windows and stores their peaks
 * and amplitudes under a mutex for callers of windows(). The maintainer thread alone opens,
 * connects and closes the long-lived client; calls from other threads that must query the server
 * open a short-lived probe client instead. Clients marked dead by program_killed() are skipped
 * until the server drops their names.
 */
#include "soak/capture.hpp"

#include <fmt/format.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace nusk_soak {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kWindowSecs = 0.1;
constexpr auto kKeep = std::chrono::seconds(90);  // windows older than this are dropped

void quiet(const char*) {}

}  // namespace

// The threads start last, in the body, because both read members such as stop_ and slots_ that
// must be constructed first.
Capture::Capture(std::vector<double> freqs, std::string name)
    : freqs_(std::move(freqs)), name_(std::move(name)), slots_(kSlots) {
  midi_port_name_ = name_ + ":midi_in";
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
  analyser_ = std::thread([this] { analyse(); });
  maintainer_ = std::thread([this] {
    while (!stop_.load()) {
      client_open_.store(maintain());
      // The 250 ms wait is cut into 25 sleeps of 10 ms so that a stop request is noticed quickly.
      for (int i = 0; i < 25 && !stop_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closing here keeps client_ in the hands of one thread, so it needs no lock.
    close();
  });
}

// Joining the maintainer also waits for its close(). Both threads must have ended before the
// members they use are destroyed.
Capture::~Capture() {
  stop_.store(true);
  if (maintainer_.joinable()) maintainer_.join();
  if (analyser_.joinable()) analyser_.join();
}

void Capture::close() {
  if (client_ == nullptr) return;
  // A client whose server went away is left alone: closing it would wait for that server.
  if (!server_gone_.load()) {
    jack_deactivate(client_);
    jack_client_close(client_);
  }
  // Clearing the pointer in both cases is what makes the next maintain() open a new client.
  client_ = nullptr;
  program_connected_.store(false);
}

int Capture::process(jack_nframes_t frames, void* arg) {
  auto* self = static_cast<Capture*>(arg);
  const auto now = Clock::now();
  // Stored before the ring is checked, so last_cycle() advances even for a cycle whose audio is
  // dropped.
  self->last_cycle_ns_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  if (self->midi_port_ != nullptr) {
    void* buf = jack_port_get_buffer(self->midi_port_, frames);
    const uint32_t count = jack_midi_get_event_count(buf);
    self->midi_events_.fetch_add(count, std::memory_order_relaxed);
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t ev;
      // Messages under three bytes are skipped because the code below reads buffer[2].
      if (jack_midi_event_get(&ev, buf, i) != 0 || ev.size < 3) continue;
      const unsigned kind = ev.buffer[0] & 0xF0, channel = ev.buffer[0] & 0x0F;
      const unsigned data = ev.buffer[1] & 0x7F;
      // MIDI treats a note-on with velocity 0 as a note-off, so it adds nothing here and clears
      // the held flag below.
      if (kind == 0x90 && ev.buffer[2] != 0) self->note_ons_.fetch_add(1, std::memory_order_relaxed);
      if (kind == 0x90 || kind == 0x80) {
        // One flag per channel and note: status 0x92 with note 60 sets index 2 * 128 + 60 = 316,
        // which held_note_list() prints as "3:60".
        self->held_[channel * 128 + data].store(kind == 0x90 && ev.buffer[2] != 0, std::memory_order_relaxed);
      } else if (kind == 0xB0 && (data == 123 || data == 120)) {
        for (unsigned n = 0; n < 128; ++n) self->held_[channel * 128 + n].store(false, std::memory_order_relaxed);
      }
    }
  }
  const uint64_t w = self->written_.load(std::memory_order_relaxed);
  // Both counters only grow and the slot is the count modulo 256. With written_ at 300 and read_
  // at 44 the ring is full: slot 44 is the next to be read, so writing there would overwrite it.
  // The new cycle is dropped instead, as this callback must not wait.
  if (w - self->read_.load(std::memory_order_acquire) >= kSlots) return 0;  // the analysis fell behind
  Slot& slot = self->slots_[w % kSlots];
  slot.at = now;
  slot.frames = std::min<uint32_t>(frames, kSlotFrames);
  for (size_t ch = 0; ch < kCaptureChannels; ++ch) {
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ports_[ch], frames));
    std::memcpy(slot.data[ch].data(), in, slot.frames * sizeof(float));
  }
  // The release store publishes the filled slot; the acquire load in analyse() pairs with it, so
  // the slot must be complete before this line.
  self->written_.store(w + 1, std::memory_order_release);
  return 0;
}

void Capture::shutdown(void* arg) { static_cast<Capture*>(arg)->server_gone_.store(true); }

// Returns whether a client is open, not whether the program's ports are connected; that goes to
// program_connected_. Each call repeats the port scan, so outputs that appear later are picked up
// by a later pass.
bool Capture::maintain() {
  if (client_ != nullptr && server_gone_.load()) close();
  if (client_ == nullptr) {
    server_gone_.store(false);
    jack_status_t status{};
    client_ = jack_client_open(name_.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) return false;
    rate_ = jack_get_sample_rate(client_);
    bool ok = true;
    for (size_t ch = 0; ch < kCaptureChannels; ++ch) {
      ports_[ch] = jack_port_register(client_, ("in_" + std::to_string(ch)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                      JackPortIsInput, 0);
      ok = ok && ports_[ch] != nullptr;
    }
    midi_port_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // The ports and callbacks are set up before activation, since process() can run as soon as the
    // client is active.
    jack_set_process_callback(client_, process, this);
    jack_on_shutdown(client_, shutdown, this);
    if (!ok || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
      return false;
    }
  }
  // The clients of a killed program that the server has removed are forgotten: a new program may
  // take their names.
  const std::set<std::string> present = program_clients(client_);
  std::set<std::string> dead;
  {
    // A name is dropped once the server no longer lists it. The copy lets the port scan and
    // connections below run without holding dead_mu_.
    std::lock_guard lock(dead_mu_);
    std::erase_if(dead_, [&](const std::string& c) { return !present.count(c); });
    dead = dead_;
  }
  // The program's outputs: "nusk:outport 0" … (another client name when an earlier one of the
  // program's clients still holds "nusk").
  const char** ports = jack_get_ports(client_, "^nusk[^:]*:outport [0-9]+$", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
  // Becomes true when at least one output of a live client exists, and false again if a connection
  // fails. With no live outputs it stays false and the connecting loop is skipped.
  bool all = false;
  for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
    const std::string port = ports[i];
    if (dead.count(port.substr(0, port.find(':')))) continue;
    all = true;
  }
  for (size_t i = 0; all && ports != nullptr && ports[i] != nullptr; ++i) {
    const std::string port = ports[i];
    if (dead.count(port.substr(0, port.find(':')))) continue;
    const size_t space = port.rfind(' ');
    // The number after the last space picks the input: "nusk:outport 3" goes to ports_[3]. Outputs
    // beyond the capture's channels are ignored and do not affect the result.
    const unsigned index = static_cast<unsigned>(std::stoul(port.substr(space + 1)));
    if (index >= kCaptureChannels) continue;
    jack_port_t* mine = ports_[index];
    if (!jack_port_connected_to(mine, port.c_str())) {
      if (jack_connect(client_, port.c_str(), jack_port_name(mine)) != 0) all = false;
    }
  }
  if (ports != nullptr) jack_free(ports);
  program_connected_.store(all);
  return true;
}

std::set<std::string> Capture::program_clients(jack_client_t* client) {
  std::set<std::string> out;
  const char** ports = jack_get_ports(client, "^nusk", nullptr, 0);
  for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
    const std::string port = ports[i];
    // Ports whose name begins with this capture's own name are left out, which also covers the
    // "-look" probe.
    if (!port.starts_with(name_)) out.insert(port.substr(0, port.find(':')));
  }
  if (ports != nullptr) jack_free(ports);
  return out;
}

// Has to run while the clients are still registered, since it marks whatever names it finds then.
// Without a reachable server it marks nothing.
void Capture::program_killed() {
  jack_client_t* probe = jack_client_open((name_ + "-look").c_str(), JackNoStartServer, nullptr);
  if (probe == nullptr) return;
  const std::set<std::string> clients = program_clients(probe);
  jack_client_close(probe);
  std::lock_guard lock(dead_mu_);
  dead_.insert(clients.begin(), clients.end());
}

std::vector<std::string> Capture::program_ports() {
  std::vector<std::string> out;
  jack_client_t* probe = jack_client_open((name_ + "-look").c_str(), JackNoStartServer, nullptr);
  if (probe == nullptr) return out;
  std::set<std::string> dead;
  {
    std::lock_guard lock(dead_mu_);
    dead = dead_;
  }
  const char** ports = jack_get_ports(probe, "^nusk", nullptr, 0);
  for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
    const std::string port = ports[i];
    if (!port.starts_with(name_) && !dead.count(port.substr(0, port.find(':')))) out.push_back(port);
  }
  if (ports != nullptr) jack_free(ports);
  jack_client_close(probe);
  return out;
}

void Capture::forget_held_notes() {
  for (auto& h : held_) h.store(false, std::memory_order_relaxed);
}

// Flags are read one by one while the callback may be changing them, so the count is not a
// snapshot of one instant.
size_t Capture::held_notes() const {
  size_t n = 0;
  for (const auto& h : held_) n += h.load(std::memory_order_relaxed) ? 1 : 0;
  return n;
}

std::string Capture::held_note_list() const {
  std::string out;
  for (size_t i = 0; i < held_.size(); ++i) {
    if (!held_[i].load(std::memory_order_relaxed)) continue;
    out += fmt::format("{}{}:{}", out.empty() ? "" : " ", i / 128 + 1, i % 128);
  }
  return out;
}

Clock::time_point Capture::last_cycle() const {
  return Clock::time_point(Clock::duration(last_cycle_ns_.load(std::memory_order_relaxed)));
}

std::vector<CaptureWindow> Capture::windows(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mu_);
  std::vector<CaptureWindow> out;
  // Only the end is compared, and both bounds are inclusive. A window ending just after `from`
  // therefore holds audio from up to about 0.1 s before it.
  for (const auto& w : windows_)
    if (w.end >= from && w.end <= to) out.push_back(w);
  return out;
}

void Capture::analyse() {
  std::array<std::vector<float>, kCaptureChannels> acc;
  std::vector<float> hann;
  std::vector<double> coeff;
  size_t n = 0;
  while (!stop_.load()) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    if (r == written_.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const Slot& slot = slots_[r % kSlots];
    const size_t want = static_cast<size_t>(rate_ * kWindowSecs);
    // At 48000 Hz a window is 4800 samples. A new length needs a new Hann table and new
    // coefficients, and samples gathered at the old rate are discarded so that no window mixes two
    // rates.
    if (n != want) {  // the rate became known, or changed
      n = want;
      hann.resize(n);
      for (size_t i = 0; i < n; ++i) hann[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1)));
      coeff.clear();
      for (double f : freqs_) coeff.push_back(2 * std::cos(2 * M_PI * f / rate_));
      for (auto& a : acc) a.clear();
    }
    for (size_t ch = 0; ch < kCaptureChannels; ++ch)
      acc[ch].insert(acc[ch].end(), slot.data[ch].begin(), slot.data[ch].begin() + slot.frames);
    // Copied before the slot is released, because the callback may refill it straight after the
    // store to read_.
    const auto at = slot.at;
    read_.store(r + 1, std::memory_order_release);
    // All channels grow by the same number of samples, so checking the first is enough.
    if (acc[0].size() < n) continue;

    CaptureWindow win;
    win.end = at;
    for (size_t ch = 0; ch < kCaptureChannels; ++ch) {
      const float* x = acc[ch].data();
      float peak = 0;
      for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
      win.peak[ch] = peak;
      win.amp[ch].resize(freqs_.size());
      // The Goertzel recurrence runs once per frequency, keeping just the last two states instead
      // of computing a whole spectrum.
      for (size_t k = 0; k < freqs_.size(); ++k) {
        double s1 = 0, s2 = 0;
        const double c = coeff[k];
        for (size_t i = 0; i < n; ++i) {
          const double s0 = x[i] * hann[i] + c * s1 - s2;
          s2 = s1;
          s1 = s0;
        }
        // This is the squared magnitude at the frequency. Rounding can leave it slightly below
        // zero for near silence, hence the clamp before the square root.
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        // A sine of amplitude A gives |X| = A·Σw/2 = A·n/4 under a Hann window.
        win.amp[ch][k] = static_cast<float>(4.0 * std::sqrt(std::max(0.0, power)) / n);
      }
      // Only the window's samples go; the rest start the next one. With 1024-frame cycles, five
      // give 5120 samples, of which 320 carry over.
      acc[ch].erase(acc[ch].begin(), acc[ch].begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::lock_guard lock(mu_);
    // Old windows are dropped only when a new one arrives, with age measured from that one, so the
    // last windows remain when audio stops.
    windows_.push_back(std::move(win));
    while (!windows_.empty() && windows_.front().end < at - kKeep) windows_.pop_front();
  }
}

}  // namespace nusk_soak
