// Real MIDI destinations: JACK MIDI input ports while a JACK server runs, through libjack, then the
// writable ports of the ALSA sequencer when it can be opened, through RtMidi.
//
// JACK outputs are our own JACK clients. Messages go through a lock-free ring to the client's
// process callback, which writes them at the start of its next cycle. A client is deactivated
// before it is closed and before its ring is freed, so the process callback never reads freed
// memory (RtMidi's JACK output frees its ring while its callback may still run, and crashed the
// program now and then when an output was closed); one its server does not run at that moment is
// kept until the server runs it again, or for good when the server shut down. When the JACK
// server shuts down, sends fail at once instead of waiting for a cycle that never comes.
//
// A new JACK connection takes effect at a cycle boundary: messages sent before it can be lost. A
// JACK output is therefore used only two cycles after it was connected.
//
// RtMidi reports problems through an error callback (or on standard error and by throwing when
// none is set). Every RtMidi object here has a callback that notes the problem, so a call failed
// when the callback ran during it. Before an RtMidi object is made for a system, the system is
// probed directly, so RtMidi never prints its "server not running" messages.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/jack/answer.hpp"
#include "platform/jack/kept_clients.hpp"
#include "platform/midi/backend.hpp"

namespace nusk_platform::midi::detail {

namespace {

using namespace std::chrono_literals;

void silent_alsa_message(const char*, int, const char*, int, const char*, ...) {}

void quiet_system_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack::quiet_libjack();
    snd_lib_error_set_handler(silent_alsa_message);
  });
}

bool alsa_sequencer_present() {
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0) return false;
  snd_seq_close(seq);
  return true;
}

// The JACK MIDI input ports, in the server's order; nullopt when no JACK server runs or it does
// not answer within its bound. A client of our own without ports or callbacks lists them and is
// closed at once.
std::optional<std::vector<std::string>> jack_midi_inputs(const std::string& client_name) {
  if (jack::server_answers() != jack::ServerAnswer::Answers) return std::nullopt;
  return jack::with_client(client_name.c_str(), nullptr, [](jack_client_t* c) {
    std::vector<std::string> names;
    if (const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput)) {
      for (const char** p = ports; *p; ++p) names.emplace_back(*p);
      jack_free(ports);
    }
    return names;
  });
}

// ---- JACK outputs ----

constexpr size_t kJackRingBytes = 64 * 1024;
constexpr size_t kMaxMessageBytes = 1024;
constexpr auto kQueueWait = 200ms;  // how long a send waits for room while the server runs
// How long a client may go without a cycle when it is closed before its server counts as not
// running it (JACK's longest period is under 0.4 s).
constexpr auto kJackCycleWait = 500ms;

// One output's JACK client and what its callbacks use. It lives on its own, so that a client its
// server does not run when the output closes can be kept with it (platform/jack/kept_clients.hpp).
struct JackClient {
  jack_client_t* client = nullptr;
  jack_port_t* port = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  jack::ClientLife life;

  ~JackClient() {
    if (ring) jack_ringbuffer_free(ring);
  }
};

class JackOutput final : public ConnectionImpl {
 public:
  // A client `client_name` with the MIDI output port `port_name`, connected to `destination`.
  static nusk_core::Result<std::unique_ptr<JackOutput>> open(const std::string& client_name,
                                                             const std::string& port_name,
                                                             const std::string& destination) {
    // Clients of outputs closed while their server stalled go first, freeing their names.
    jack::close_resumed();
    if (jack::server_answers() == jack::ServerAnswer::NoAnswer) return port_error("the JACK server does not answer");
    auto out = std::unique_ptr<JackOutput>(new JackOutput(destination));
    JackClient& c = *out->c_;
    c.client = jack::open_client(client_name.c_str(), nullptr, &c.life);
    if (!c.client) return port_error("the JACK server cannot be reached");
    // Released before `out` on every return: its destructor holds a use of its own. Held across
    // the port's registration, jack_activate and jack_connect, right after the opening answered.
    jack::ClientUse use;
    if (!use.held()) return port_error(std::string(jack::kNoAnswer));
    if (out->gone()) return port_error("the JACK server went away");
    c.port = jack_port_register(c.client, port_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!c.port) return port_error("JACK refused the port");
    c.ring = jack_ringbuffer_create(kJackRingBytes);
    if (!c.ring) return port_error("no memory for the message queue");
    jack_set_process_callback(c.client, jack::uncancelled<&JackOutput::process>, &c);
    jack::set_shutdown_callback<jack::life_in<JackClient>>(c.client, &c);
    if (jack_activate(c.client) != 0) return port_error("the JACK client cannot be activated");
    out->active_ = true;
    if (!out->connect()) return port_error("the destination cannot be connected: " + destination);
    return out;
  }

  // The client is deactivated (its process callback has ended when that returns) before it is
  // closed and before its queue is freed. One whose server does not run it now (or does not answer
  // an opening that holds the client lock) is kept and closed once the server runs it again; one
  // whose server shut down is kept untouched.
  ~JackOutput() override {
    JackClient& c = *c_;
    if (!c.client) return;
    jack::ClientUse use;  // held across jack_deactivate and jack_client_close of a running client
    if (use.held() && active_ && !gone()) {
      // What was sent leaves first: the queue empties, and the cycle that took the last messages
      // completes.
      const auto until = std::chrono::steady_clock::now() + 100ms;
      while (!gone() && jack_ringbuffer_read_space(c.ring) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
      if (sent_ && !gone()) std::this_thread::sleep_for(two_cycles());
    }
    if (!use.held() || gone() || (active_ && !jack::cycles_continue(c.life, kJackCycleWait))) {
      jack_client_t* client = c.client;
      const jack::ClientLife* life = &c.life;
      jack::keep(client, life, std::shared_ptr<JackClient>(std::move(c_)));
      return;
    }
    if (active_) jack_deactivate(c.client);
    jack_client_close(c.client);
  }

  nusk_core::Status send(std::span<const uint8_t> bytes) override {
    if (bytes.empty() || bytes.size() > kMaxMessageBytes)
      return nusk_core::Error(std::string(kSendError), nusk_core::Error("the message is empty or too long"));
    uint8_t framed[sizeof(uint32_t) + kMaxMessageBytes];
    const auto size = static_cast<uint32_t>(bytes.size());
    std::memcpy(framed, &size, sizeof size);
    std::memcpy(framed + sizeof size, bytes.data(), bytes.size());
    const size_t total = sizeof size + bytes.size();
    const auto until = std::chrono::steady_clock::now() + kQueueWait;
    for (;;) {
      if (gone()) return nusk_core::Error(std::string(kSendError), nusk_core::Error("the JACK server is gone"));
      if (jack_ringbuffer_write_space(c_->ring) >= total) {
        jack_ringbuffer_write(c_->ring, reinterpret_cast<const char*>(framed), total);
        sent_ = true;
        return {};
      }
      if (std::chrono::steady_clock::now() >= until)
        return nusk_core::Error(std::string(kSendError), nusk_core::Error("the JACK MIDI queue is full"));
      std::this_thread::sleep_for(1ms);
    }
  }

  // Not usable while an opening holds the client lock past its bound (a server that does not
  // answer): the output is then opened again, which finds out.
  // A connection made again asks the server (jack_connect waits for its answer without a bound),
  // so only a server that runs this client's cycles is asked.
  bool alive() override {
    jack::ClientUse use;  // held across reads of the port table and jack_connect; wait bounded
    if (!use.held() || gone()) return false;
    if (!jack_port_by_name(c_->client, destination_.c_str())) return false;
    if (jack_port_connected_to(c_->port, destination_.c_str())) return true;
    return jack::cycles_continue(c_->life, kJackCycleWait) && connect();
  }

 private:
  explicit JackOutput(std::string destination)
      : destination_(std::move(destination)), c_(std::make_unique<JackClient>()) {}

  static nusk_core::Result<std::unique_ptr<JackOutput>> port_error(std::string why) {
    return nusk_core::Error(std::string(kPortError), nusk_core::Error(std::move(why)));
  }

  bool gone() const { return c_->life.server_gone(); }

  // Connects the port to the destination and waits until the connection is in effect. The server
  // takes a new connection at the start of a cycle, so the wait is for two cycles of this client,
  // not for the time two cycles should take: a server running late on a busy computer would
  // otherwise take the first message before the connection and it would be lost. A server that
  // stalls meanwhile leaves the connection made, to take effect when it runs again.
  bool connect() {
    const int rc = jack_connect(c_->client, jack_port_name(c_->port), destination_.c_str());
    if (rc != 0 && rc != EEXIST) return false;
    jack::cycles_pass(c_->life, 2, kJackCycleWait);
    return true;
  }

  // Two of the server's cycles (between 1 ms and 100 ms).
  std::chrono::microseconds two_cycles() const {
    const double rate = jack_get_sample_rate(c_->client);
    const double frames = jack_get_buffer_size(c_->client);
    const double us = rate > 0 ? 2 * frames / rate * 1e6 : 0;
    return std::chrono::microseconds(static_cast<int64_t>(std::clamp(us, 1e3, 1e5)));
  }

  // JACK's process thread: the waiting messages go out at the start of this cycle, as many as the
  // port's buffer takes; the rest wait for the next cycle.
  static int process(jack_nframes_t frames, void* arg) {
    auto* c = static_cast<JackClient*>(arg);
    void* buf = jack_port_get_buffer(c->port, frames);
    jack_midi_clear_buffer(buf);
    for (;;) {
      uint32_t size = 0;
      if (jack_ringbuffer_read_space(c->ring) < sizeof size) break;
      jack_ringbuffer_peek(c->ring, reinterpret_cast<char*>(&size), sizeof size);
      jack_midi_data_t* dest = jack_midi_event_reserve(buf, 0, size);
      if (!dest) break;
      jack_ringbuffer_read_advance(c->ring, sizeof size);
      jack_ringbuffer_read(c->ring, reinterpret_cast<char*>(dest), size);
    }
    c->life.cycles.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  std::string destination_;
  std::unique_ptr<JackClient> c_;
  bool active_ = false;
  bool sent_ = false;
};

// ---- ALSA outputs (RtMidi) ----

// What RtMidi reported during the last call.
struct Problem {
  bool happened = false;
  std::string text;
  void clear() {
    happened = false;
    text.clear();
  }
};

void note_problem(RtMidiError::Type, const std::string& text, void* user) {
  auto* p = static_cast<Problem*>(user);
  p->happened = true;
  p->text = text;
}

// One RtMidi output object with its problem record (the record's address is registered with
// RtMidi, so the pair lives on the heap).
struct Output {
  Problem problem;
  std::unique_ptr<RtMidiOut> rt;

  ~Output() {
    if (rt) {
      try {
        rt->closePort();
      } catch (...) {
      }
      rt.reset();
    }
  }
};

std::unique_ptr<Output> make_alsa_output(const std::string& client_name) {
  auto out = std::make_unique<Output>();
  try {
    out->rt = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, client_name);
    out->rt->setErrorCallback(note_problem, &out->problem);
  } catch (...) {
    return nullptr;
  }
  return out;
}

// The port names of one output object, in RtMidi's order; "" where a name cannot be read.
std::vector<std::string> port_names(Output& out) {
  std::vector<std::string> names;
  try {
    out.problem.clear();
    const unsigned n = out.rt->getPortCount();
    for (unsigned i = 0; i < n; ++i) {
      out.problem.clear();
      std::string name = out.rt->getPortName(i);
      names.push_back(out.problem.happened ? std::string() : std::move(name));
    }
  } catch (...) {
  }
  return names;
}

class AlsaConnection final : public ConnectionImpl {
 public:
  explicit AlsaConnection(std::unique_ptr<Output> out) : out_(std::move(out)) {}

  nusk_core::Status send(std::span<const uint8_t> bytes) override {
    out_->problem.clear();
    try {
      out_->rt->sendMessage(bytes.data(), bytes.size());
    } catch (const std::exception& e) {
      return nusk_core::Error(std::string(kSendError), nusk_core::Error(e.what()));
    }
    if (out_->problem.happened) {
      return nusk_core::Error(std::string(kSendError), nusk_core::Error(out_->problem.text));
    }
    return {};
  }

 private:
  std::unique_ptr<Output> out_;
};

// ---- the client ----

struct Entry {
  bool jack = false;
  std::string system_name;  // the name the system opens it by; "" when unreadable
  std::optional<std::string> display;
};

class RealClient final : public ClientImpl {
 public:
  RealClient(std::string client_name, std::vector<std::string> jack_ports, std::unique_ptr<Output> alsa)
      : client_name_(std::move(client_name)), alsa_(std::move(alsa)) {
    for (auto& name : jack_ports) entries_.push_back(Entry{true, name, name});
    if (alsa_) {
      for (auto& name : port_names(*alsa_)) {
        Entry e;
        if (!name.empty()) e.display = strip_alsa_port_numbers(name);
        e.system_name = std::move(name);
        entries_.push_back(std::move(e));
      }
    }
  }

  size_t destination_count() const override { return entries_.size(); }

  std::optional<std::string> destination_name(size_t index) const override {
    if (index >= entries_.size()) return std::nullopt;
    return entries_[index].display;
  }

  nusk_core::Result<std::unique_ptr<ConnectionImpl>> connect(size_t index,
                                                             std::string_view port_name) override {
    if (index >= entries_.size() || entries_[index].system_name.empty()) {
      return nusk_core::Error(std::string(kPortError));
    }
    const Entry& e = entries_[index];
    if (e.jack) {
      auto out = JackOutput::open(client_name_, std::string(port_name), e.system_name);
      if (!out.ok()) return out.take_error();
      return std::unique_ptr<ConnectionImpl>(std::move(*out));
    }
    std::unique_ptr<Output> out = std::move(alsa_);
    if (!out) return nusk_core::Error(std::string(kPortError));
    // RtMidi opens ports by their position now, which may have moved since the list was read.
    const auto names = port_names(*out);
    const auto it = std::find(names.begin(), names.end(), e.system_name);
    if (it == names.end()) {
      return nusk_core::Error(std::string(kPortError),
                              nusk_core::Error("the destination is gone: " + e.system_name));
    }
    out->problem.clear();
    try {
      out->rt->openPort(static_cast<unsigned>(it - names.begin()), std::string(port_name));
    } catch (const std::exception& ex) {
      return nusk_core::Error(std::string(kPortError), nusk_core::Error(ex.what()));
    }
    if (out->problem.happened) {
      return nusk_core::Error(std::string(kPortError), nusk_core::Error(out->problem.text));
    }
    return std::unique_ptr<ConnectionImpl>(std::make_unique<AlsaConnection>(std::move(out)));
  }

 private:
  std::string client_name_;
  std::unique_ptr<Output> alsa_;
  std::vector<Entry> entries_;
};

}  // namespace

nusk_core::Result<std::unique_ptr<ClientImpl>> create_real_client(std::string_view name) {
  quiet_system_libraries();
  const std::string client_name(name);
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
  const bool alsa_compiled = std::find(compiled.begin(), compiled.end(), RtMidi::LINUX_ALSA) != compiled.end();
  auto jack = jack_midi_inputs(client_name);
  std::unique_ptr<Output> alsa;
  if (alsa_compiled && alsa_sequencer_present()) alsa = make_alsa_output(client_name);
  if (!jack && !alsa) return nusk_core::Error(std::string(kInitError));
  return std::unique_ptr<ClientImpl>(
      std::make_unique<RealClient>(client_name, jack ? std::move(*jack) : std::vector<std::string>{}, std::move(alsa)));
}

}  // namespace nusk_platform::midi::detail
