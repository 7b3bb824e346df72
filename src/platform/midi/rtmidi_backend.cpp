// Real MIDI destinations through RtMidi: JACK MIDI input ports while a JACK server runs, then the
// writable ports of the ALSA sequencer when it can be opened.
//
// RtMidi reports problems through an error callback (or on standard error and by throwing when
// none is set). Every RtMidi object here has a callback that notes the problem, so a call failed
// when the callback ran during it. Before an RtMidi object is made for a system, the system is
// probed directly, so RtMidi never prints its "server not running" messages.
//
// RtMidi queues JACK MIDI messages for the server's process cycle and, when its queue is full,
// waits for a cycle to empty it: forever, once the server is gone. Open JACK connections therefore
// share a watcher client ("nusk-watch") that learns when the server shuts down; sends then fail at
// once instead of hanging the thread that sends.
//
// A new JACK connection takes effect at a cycle boundary, and a port closed right after a send
// can take the send's cycle with it: messages sent just after opening or just before closing were
// seen to be lost. A JACK connection is therefore used only two cycles after it was made and
// closed no sooner than two cycles after its last message.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/midi/backend.hpp"

namespace nusk_platform::midi::detail {

namespace {

void silent_jack_message(const char*) {}
void silent_alsa_message(const char*, int, const char*, int, const char*, ...) {}

void quiet_system_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    jack_set_error_function(silent_jack_message);
    jack_set_info_function(silent_jack_message);
    snd_lib_error_set_handler(silent_alsa_message);
  });
}

bool jack_server_running(const std::string& client_name) {
  jack_status_t status{};
  jack_client_t* c = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
  if (c == nullptr) return false;
  jack_client_close(c);
  return true;
}

bool alsa_sequencer_present() {
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0) return false;
  snd_seq_close(seq);
  return true;
}

// A JACK client without ports whose only task is to learn that the server went away.
class JackWatcher {
 public:
  // The watcher of the running server, shared by every JACK connection; null when none can be made.
  static std::shared_ptr<JackWatcher> current() {
    static std::mutex mu;
    static std::weak_ptr<JackWatcher> shared;
    std::lock_guard lock(mu);
    auto w = shared.lock();
    if (w && !w->gone()) return w;
    w = std::make_shared<JackWatcher>();
    if (!w->client_) return nullptr;
    shared = w;
    return w;
  }

  JackWatcher() {
    client_ = jack_client_open("nusk-watch", JackNoStartServer, nullptr);
    if (client_) jack_on_shutdown(client_, &JackWatcher::on_shutdown, this);
  }
  ~JackWatcher() {
    if (client_) jack_client_close(client_);
  }
  JackWatcher(const JackWatcher&) = delete;
  JackWatcher& operator=(const JackWatcher&) = delete;

  bool gone() const { return gone_.load(std::memory_order_acquire); }

  // Two of the server's cycles (between 1 ms and 100 ms).
  std::chrono::microseconds two_cycles() const {
    const double rate = jack_get_sample_rate(client_);
    const double frames = jack_get_buffer_size(client_);
    const double us = rate > 0 ? 2 * frames / rate * 1e6 : 0;
    return std::chrono::microseconds(static_cast<int64_t>(std::clamp(us, 1e3, 1e5)));
  }

 private:
  static void on_shutdown(void* self) {
    static_cast<JackWatcher*>(self)->gone_.store(true, std::memory_order_release);
  }

  jack_client_t* client_ = nullptr;
  std::atomic<bool> gone_{false};
};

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
  RtMidi::Api api = RtMidi::UNSPECIFIED;
  Problem problem;
  std::unique_ptr<RtMidiOut> rt;
  std::shared_ptr<JackWatcher> watcher;  // JACK connections only; outlives `rt`
  std::chrono::steady_clock::time_point last_send;

  ~Output() {
    if (rt) {
      if (watcher && !watcher->gone())
        std::this_thread::sleep_until(last_send + watcher->two_cycles());
      try {
        rt->closePort();
      } catch (...) {
      }
      rt.reset();
    }
  }
};

std::unique_ptr<Output> make_output(RtMidi::Api api, const std::string& client_name) {
  auto out = std::make_unique<Output>();
  out->api = api;
  try {
    out->rt = std::make_unique<RtMidiOut>(api, client_name);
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

class RealConnection final : public ConnectionImpl {
 public:
  explicit RealConnection(std::unique_ptr<Output> out) : out_(std::move(out)) {}

  nusk_core::Status send(std::span<const uint8_t> bytes) override {
    if (out_->watcher && out_->watcher->gone()) {
      return nusk_core::Error(std::string(kSendError), nusk_core::Error("the JACK server is gone"));
    }
    out_->problem.clear();
    if (out_->watcher) out_->last_send = std::chrono::steady_clock::now();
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

struct Entry {
  size_t output = 0;    // which Output lists it
  std::string rt_name;  // RtMidi's name for it; "" when unreadable
  std::optional<std::string> display;
};

class RealClient final : public ClientImpl {
 public:
  RealClient(std::vector<std::unique_ptr<Output>> outputs) : outputs_(std::move(outputs)) {
    for (size_t o = 0; o < outputs_.size(); ++o) {
      for (auto& name : port_names(*outputs_[o])) {
        Entry e;
        e.output = o;
        if (!name.empty()) {
          e.display = outputs_[o]->api == RtMidi::LINUX_ALSA ? strip_alsa_port_numbers(name) : name;
        }
        e.rt_name = std::move(name);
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
    if (index >= entries_.size() || entries_[index].rt_name.empty()) {
      return nusk_core::Error(std::string(kPortError));
    }
    const Entry& e = entries_[index];
    std::unique_ptr<Output> out = std::move(outputs_[e.output]);
    outputs_.clear();  // the other systems' clients are not needed
    // RtMidi opens ports by their position now, which may have moved since the list was read.
    const auto names = port_names(*out);
    const auto it = std::find(names.begin(), names.end(), e.rt_name);
    if (it == names.end()) {
      return nusk_core::Error(std::string(kPortError),
                              nusk_core::Error("the destination is gone: " + e.rt_name));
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
    if (out->api == RtMidi::UNIX_JACK) {
      out->watcher = JackWatcher::current();
      if (!out->watcher) {
        return nusk_core::Error(std::string(kPortError),
                                nusk_core::Error("the JACK server cannot be watched"));
      }
      std::this_thread::sleep_for(out->watcher->two_cycles());
    }
    return std::unique_ptr<ConnectionImpl>(std::make_unique<RealConnection>(std::move(out)));
  }

 private:
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<Entry> entries_;
};

}  // namespace

nusk_core::Result<std::unique_ptr<ClientImpl>> create_real_client(std::string_view name) {
  quiet_system_libraries();
  const std::string client_name(name);
  std::vector<RtMidi::Api> compiled;
  RtMidi::getCompiledApi(compiled);
  auto has = [&](RtMidi::Api api) {
    return std::find(compiled.begin(), compiled.end(), api) != compiled.end();
  };
  std::vector<std::unique_ptr<Output>> outputs;
  if (has(RtMidi::UNIX_JACK) && jack_server_running(client_name)) {
    if (auto out = make_output(RtMidi::UNIX_JACK, client_name)) outputs.push_back(std::move(out));
  }
  if (has(RtMidi::LINUX_ALSA) && alsa_sequencer_present()) {
    if (auto out = make_output(RtMidi::LINUX_ALSA, client_name)) outputs.push_back(std::move(out));
  }
  if (outputs.empty()) return nusk_core::Error(std::string(kInitError));
  return std::unique_ptr<ClientImpl>(std::make_unique<RealClient>(std::move(outputs)));
}

}  // namespace nusk_platform::midi::detail
