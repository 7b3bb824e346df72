// Real audio devices (JACK first, then PulseAudio, then ALSA: the first of these that reports any
// device). RtAudio lists the devices of all three and runs PulseAudio and ALSA streams. A JACK
// stream is a client of our own through libjack, with one port per channel connected to the
// device's ports, and its sample rate and buffer size are read and set through libjack too.
//
// A device can stop serving a running stream: RtAudio reports a device error through its error
// callback, and a JACK client learns that its server shut down (or dropped it) through its
// shutdown callback. Either marks the unit lost, which the stream's owner polls; so does a device
// that stops calling back (a stalled server, a suspended card). A client its server does not run
// when the stream ends is kept, with what its callbacks point to, and closed once the server runs
// it again, or never when the server shut down (platform/jack/kept_clients.hpp). (RtAudio's JACK
// streams close themselves on a thread of their own at a shutdown, which raced with every other
// close; hence our own clients.)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <rtaudio/RtAudio.h>

#include "core/log.hpp"
#include "platform/audio/backend.hpp"
#include "platform/jack/answer.hpp"
#include "platform/jack/kept_clients.hpp"

namespace nusk_platform::audio::real {

struct Stream {
  // PulseAudio and ALSA: the RtAudio stream.
  std::unique_ptr<RtAudio> rt;
  // JACK: our client, its ports, and the interleaved buffers the unit's callbacks see.
  jack_client_t* client = nullptr;
  bool active = false;
  std::vector<jack_port_t*> capture_ports;
  std::vector<jack_port_t*> playback_ports;
  std::vector<float> capture_buffer;
  std::vector<float> playback_buffer;
  std::atomic<UnitImpl*> io_unit{nullptr};  // what the callbacks serve; null once released
  std::atomic<int> in_callback{0};          // callbacks that may be using io_unit
  jack::ClientLife life;                    // process callbacks run (with or without a unit), and
                                            // whether the client heard its server shut down
};

namespace {

constexpr std::string_view kTarget = "nusk_platform::audio";

std::atomic<bool> g_enabled{true};
// Set when a device went away, so that the next look at the devices does not use the last one.
std::atomic<bool> g_probe_stale{false};
// Set once a look found real devices or a sound server that did not answer.
std::atomic<bool> g_seen{false};
// Set while the JACK server a look had found is gone (its clients heard it shut down, or a look
// lost it), until a look finds one again: what a device of it that is missing now came to.
std::atomic<bool> g_jack_gone{false};
// The longest JACK cycle served; JACK's own limit. A longer one plays silence.
constexpr uint32_t kJackMaxFrames = 8192;
// How long a JACK client may go without a cycle before its server counts as no longer running it
// (JACK's longest period is under 0.4 s).
constexpr auto kJackCycleWait = std::chrono::milliseconds(500);

// The running real units, for RtAudio's error callback, which carries no pointer of its own.
constexpr size_t kUnitSlots = 16;
std::array<std::atomic<UnitImpl*>, kUnitSlots> g_running{};
std::atomic<int> g_reporting{0};  // error callbacks walking g_running
// Set on a thread while it opens or starts a stream: an error reported then belongs to that call.
thread_local std::string* t_call_error = nullptr;

// RtAudio's error callback: during an open or start on this thread the error is that call's;
// otherwise a running stream failed (on its own thread, maybe an audio thread: no lock, no
// allocation), and every running real unit is marked lost.
void on_stream_error(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
  if (t_call_error != nullptr) {
    *t_call_error = text;
    return;
  }
  g_reporting.fetch_add(1);
  for (auto& slot : g_running)
    if (UnitImpl* u = slot.load()) mark_lost(*u, text);
  g_reporting.fetch_sub(1);
  g_probe_stale.store(true);
}

// Why a JACK stream whose server shut down (or dropped a client of ours) is lost.
constexpr std::string_view kJackShutDown = "The JACK server shut down";

// The stream's part of its shutdown callback (jack::on_shutdown).
void on_jack_shutdown(void* stream) {
  auto* s = static_cast<Stream*>(stream);
  s->in_callback.fetch_add(1);
  if (UnitImpl* u = s->io_unit.load()) mark_lost(*u, kJackShutDown);
  s->in_callback.fetch_sub(1);
  g_jack_gone.store(true);
  g_probe_stale.store(true);
}

// The JACK process callback: the device's ports interleaved for the input callback, the render
// callback's frames spread over our output ports.
int jack_process(jack_nframes_t frames, void* stream) {
  auto* s = static_cast<Stream*>(stream);
  s->in_callback.fetch_add(1);
  UnitImpl* u = s->io_unit.load();
  const bool serve = u != nullptr && frames <= kJackMaxFrames;
  if (serve && u->io_input) {
    const size_t channels = s->capture_ports.size();
    for (size_t ch = 0; ch < channels; ++ch) {
      const auto* in = static_cast<const float*>(jack_port_get_buffer(s->capture_ports[ch], frames));
      for (jack_nframes_t f = 0; f < frames; ++f) s->capture_buffer[f * channels + ch] = in[f];
    }
    deliver_capture(*u, s->capture_buffer.data(), frames);
  }
  if (serve && u->io_output) fill_playback(*u, s->playback_buffer.data(), frames);
  const size_t channels = s->playback_ports.size();
  for (size_t ch = 0; ch < channels; ++ch) {
    auto* out = static_cast<float*>(jack_port_get_buffer(s->playback_ports[ch], frames));
    if (serve) {
      for (jack_nframes_t f = 0; f < frames; ++f) out[f] = s->playback_buffer[f * channels + ch];
    } else {
      std::fill_n(out, frames, 0.0f);
    }
  }
  if (u != nullptr) {
    u->sample_time += frames;
    u->io_cycles.fetch_add(1, std::memory_order_relaxed);
  }
  s->life.cycles.fetch_add(1, std::memory_order_relaxed);
  s->in_callback.fetch_sub(1);
  return 0;
}

// The ports of JACK device `device` (the client name before the colon) with `flags`, in order.
std::vector<std::string> device_ports(jack_client_t* client, const std::string& device, unsigned long flags) {
  std::vector<std::string> out;
  const std::string prefix = device + ":";
  if (const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags)) {
    for (const char** p = ports; *p != nullptr; ++p)
      if (std::string_view(*p).substr(0, prefix.size()) == prefix) out.emplace_back(*p);
    jack_free(ports);
  }
  return out;
}

void register_running(UnitImpl& unit) {
  for (auto& slot : g_running) {
    UnitImpl* empty = nullptr;
    if (slot.compare_exchange_strong(empty, &unit)) return;
  }
}

// Once this returns no error callback can still be looking at the unit.
void unregister_running(UnitImpl& unit) {
  for (auto& slot : g_running) {
    UnitImpl* self = &unit;
    slot.compare_exchange_strong(self, nullptr);
  }
  while (g_reporting.load() != 0) std::this_thread::yield();
}

// The unit's JACK client, for the unit's loss record: from now on (until forget_client) the unit
// counts as lost as soon as the client is gone (client_gone).
void note_client(UnitImpl& unit, const jack::ClientStamp& stamp) {
  std::lock_guard lock(unit.loss->client_mu);
  unit.loss->client = stamp;
}

void forget_client(UnitImpl& unit) {
  std::lock_guard lock(unit.loss->client_mu);
  unit.loss->client.reset();
}

// Deactivates the unit's running client (its process callback has ended when that returns); false
// when the server no longer runs it or refused.
bool deactivate_jack(UnitImpl& unit, Stream& s) {
  if (unit.lost() || !jack::cycles_continue(s.life, kJackCycleWait)) return false;
  if (jack_deactivate(s.client) != 0) return false;
  s.active = false;
  return true;
}

// Ends a JACK stream. A client the server still runs is deactivated and closed; any other (its
// server shut down, stalled or dropped it) is kept, with what its callbacks point to, untouched
// until its server runs it again: libjack cannot close a client whose server went away, and a
// stalled server would hang this thread. So is one that an opening keeps from the client lock
// (a server that does not answer it): this never waits for more than the lock's bound.
void release_jack(UnitImpl& unit, const jack::ClientUse& use) {
  Stream& s = *unit.real_stream;
  forget_client(unit);
  const bool closable = use.held() && (!s.active || deactivate_jack(unit, s));
  // From here on no callback touches the unit.
  s.io_unit.store(nullptr);
  while (s.in_callback.load() != 0) std::this_thread::yield();
  if (!closable || s.life.server_gone()) {
    jack_client_t* client = s.client;
    const jack::ClientLife* life = &s.life;
    jack::keep(client, life, std::shared_ptr<Stream>(std::move(unit.real_stream)));
    return;
  }
  jack_client_close(s.client);
  unit.real_stream.reset();
}

// Ends the unit's stream.
void release_stream(UnitImpl& unit) {
  if (!unit.real_stream) return;
  if (unit.real_stream->client != nullptr) {
    // Held across release_jack's jack_deactivate and jack_client_close; its wait is bounded.
    const jack::ClientUse use;
    release_jack(unit, use);
    return;
  }
  unregister_running(unit);
  Stream& s = *unit.real_stream;
  std::string ignored;
  t_call_error = &ignored;
  try {
    s.rt.reset();
  } catch (...) {
  }
  t_call_error = nullptr;
  unit.real_stream.reset();
}

// RtAudio instances are probed one at a time; it also guards the requested buffer sizes.
std::mutex& probe_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<DeviceId, unsigned>& requested_frames() {
  static std::map<DeviceId, unsigned> m;
  return m;
}

void silent_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// What the real devices looked like when last asked. Asking RtAudio opens a connection to the
// sound server for each question, so one look serves the calls of the next moment.
struct Snapshot {
  RtAudio::Api api = RtAudio::UNSPECIFIED;
  bool silent = false;  // the API's server runs and did not answer: its devices are unknown
  std::vector<RtAudio::DeviceInfo> devices;
  unsigned default_input = 0;
  unsigned default_output = 0;
};
constexpr auto kSnapshotLifetime = std::chrono::seconds(1);

// One look at the devices of `api` through RtAudio; nothing when it lists none or fails.
std::optional<Snapshot> list_devices(RtAudio::Api api) {
  try {
    RtAudio rt(api);
    rt.showWarnings(false);
    if (api == RtAudio::UNIX_JACK) jack::quiet_libjack();  // RtAudio has just set its own
    const unsigned n = rt.getDeviceCount();
    if (n == 0) return std::nullopt;
    Snapshot snap;
    snap.api = api;
    for (unsigned i = 0; i < n; ++i) snap.devices.push_back(rt.getDeviceInfo(i));
    snap.default_input = rt.getDefaultInputDevice();
    snap.default_output = rt.getDefaultOutputDevice();
    return snap;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One look at the JACK devices through RtAudio, which opens clients of its own to list them: made
// as every opening is (jack::run_opening), waited for no longer than the answer bound. A server
// that does not answer in time gives a look that says so (silent).
std::optional<Snapshot> list_jack_devices() {
  auto listed = std::make_shared<std::optional<Snapshot>>();
  const auto deadline = std::chrono::steady_clock::now() + jack::answer_bound();
  if (jack::run_opening(deadline, [listed] { *listed = list_devices(RtAudio::UNIX_JACK); }, {}))
    return std::move(*listed);
  Snapshot silent;
  silent.api = RtAudio::UNIX_JACK;
  silent.silent = true;
  return silent;
}

// Whether a JACK listing is whole. RtAudio opens a client of its own to count the devices and
// one more for each device: a refused count lists none, a refused device comes back unread, and
// a client that came or went between the two makes the listing fail.
bool whole_jack_listing(const std::optional<Snapshot>& snap) {
  return snap && std::all_of(snap->devices.begin(), snap->devices.end(),
                             [](const RtAudio::DeviceInfo& d) { return d.probed; });
}

// Whether a look found a JACK server with its devices (or one that did not answer).
bool jack_found(const std::optional<Snapshot>& snap) {
  return snap && snap->api == RtAudio::UNIX_JACK && (snap->silent || whole_jack_listing(snap));
}

// The API in use and its devices; nothing when no API has a device. Call with the probe lock.
// While the last look found a JACK server, a refused opening (the answer check's or RtAudio's)
// is tried again before the server counts as gone, and a look that loses it all the same is not
// kept: the next call looks again.
std::optional<Snapshot> probe() {
  static std::optional<Snapshot> cached;
  static std::chrono::steady_clock::time_point taken;
  if (!g_enabled.load(std::memory_order_relaxed)) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const bool stale = g_probe_stale.exchange(false);
  if (!stale && taken.time_since_epoch().count() != 0 && now - taken < kSnapshotLifetime) return cached;
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    jack::quiet_libjack();
    snd_lib_error_set_handler(silent_alsa_message);
  });
  const bool jack_before = jack_found(cached);
  static bool looked_before = false;  // the probe lock is held
  cached.reset();
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  for (RtAudio::Api api : {RtAudio::UNIX_JACK, RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA}) {
    if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) continue;
    std::optional<Snapshot> snap;
    if (api == RtAudio::UNIX_JACK) {
      // Asked with a bound first: RtAudio's own look would wait for a busy server without one.
      const jack::ServerAnswer answer = jack::server_answers();
      if (answer == jack::ServerAnswer::NoServer) continue;
      if (answer == jack::ServerAnswer::NoAnswer) {
        snap.emplace();
        snap->api = api;
        snap->silent = true;
      } else {
        // The server has just answered: a listing it refuses (one of RtAudio's own clients) is
        // tried again while the last look found it, and on the first look of the process.
        jack::attempt_while_found(jack_before || !looked_before, [&] {
          snap = list_jack_devices();
          return !snap || snap->silent || whole_jack_listing(snap);
        });
      }
    } else {
      snap = list_devices(api);
    }
    if (!snap) continue;
    cached = std::move(snap);
    break;
  }
  // The lifetime starts once the look is complete; a look that lost the server is not kept.
  looked_before = true;
  const bool lost_jack = jack_before && !jack_found(cached);
  if (lost_jack) g_jack_gone.store(true);
  if (jack_found(cached)) g_jack_gone.store(false);
  taken = lost_jack ? std::chrono::steady_clock::time_point{} : std::chrono::steady_clock::now();
  if (cached && (cached->silent || !cached->devices.empty())) g_seen.store(true);
  return cached;
}

// The JACK clients of this program (its audio streams and MIDI outputs): "nusk", and the names
// JACK numbers it into when it is taken ("nusk-01", "nusk-02", …). They are no devices to open;
// the devices after them keep their ids all the same.
bool is_own_jack_client(std::string_view name) {
  constexpr std::string_view kOwn = "nusk";
  if (name.substr(0, kOwn.size()) != kOwn) return false;
  const std::string_view rest = name.substr(kOwn.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '-') return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_listed(const Snapshot& snap, size_t index) {
  return snap.api != RtAudio::UNIX_JACK || !is_own_jack_client(snap.devices[index].name);
}

// The audio system's name as the device list shows it.
std::string api_name(RtAudio::Api api) {
  switch (api) {
    case RtAudio::UNIX_JACK: return "JACK";
    case RtAudio::LINUX_PULSE: return "PulseAudio";
    case RtAudio::LINUX_ALSA: return "ALSA";
    default: return RtAudio::getApiDisplayName(api);
  }
}

// The sound server of the look did not answer (kErrNoAnswer), in words.
OsStatus not_answering() {
  return fail_with(kErrNoAnswer, "the JACK server does not answer (busy or stalled)");
}

// A real device that the look `p` does not have (kErrUnknownDevice), and why in words.
OsStatus missing_device(const std::optional<Snapshot>& p) {
  if (g_jack_gone.load() && (!p || p->api != RtAudio::UNIX_JACK))
    return fail_with(kErrUnknownDevice, "the JACK server went away (it stopped or was killed)");
  if (!p) return fail_with(kErrUnknownDevice, "no sound server is running (no JACK server, PulseAudio or ALSA device)");
  const std::string system = p->api == RtAudio::UNIX_JACK ? "the JACK server" : api_name(p->api);
  return fail_with(kErrUnknownDevice, system + " has no such device");
}

// Device info of a real id: kErrUnknownDevice when it names no device or the device cannot be
// probed, kErrNoAnswer when its sound server did not answer.
OsStatus info_of(DeviceId id, RtAudio::Api& api, RtAudio::DeviceInfo& info) {
  auto p = probe();
  if (p && p->silent) return not_answering();
  if (!p || id < kRealDeviceBase || id - kRealDeviceBase >= p->devices.size()) return missing_device(p);
  info = p->devices[id - kRealDeviceBase];
  api = p->api;
  return info.probed ? kOk : fail_with(kErrUnknownDevice, "the sound server did not describe the device");
}

// What `ask` (which captures nothing by reference) answers with a short-lived client of the JACK
// server, into `out`.
template <class T, class F>
OsStatus ask_jack(T& out, F ask) {
  std::string refusal;
  const std::optional<T> answer = jack::with_client("nusk-probe", &refusal, std::move(ask));
  if (!answer) {
    g_probe_stale.store(true);  // the server refused for good or did not answer: the next call looks again
    return fail_with(refusal == jack::kNoAnswer ? kErrNoAnswer : kErrBackend, std::move(refusal));
  }
  out = *answer;
  return kOk;
}

int io_callback(void* output, void* input, unsigned frames, double, RtAudioStreamStatus, void* user) {
  UnitImpl* u = static_cast<UnitImpl*>(user);
  if (u->io_input && input != nullptr) deliver_capture(*u, static_cast<const float*>(input), frames);
  if (u->io_output && output != nullptr) fill_playback(*u, static_cast<float*>(output), frames);
  u->sample_time += frames;
  u->io_cycles.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Runs `fn(api, info)` for a real device with the probe lock held; unknown ids fail.
template <class F>
OsStatus with_device(DeviceId id, F&& fn) {
  std::lock_guard lock(probe_mutex());
  RtAudio::Api api;
  RtAudio::DeviceInfo info;
  if (OsStatus st = info_of(id, api, info); st != kOk) return st;
  return fn(api, info);
}

}  // namespace

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }
bool seen() { return g_seen.load(); }
void look_again() { g_probe_stale.store(true); }
void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

std::vector<DeviceId> ids() {
  std::lock_guard lock(probe_mutex());
  std::vector<DeviceId> out;
  if (auto p = probe())
    for (size_t i = 0; i < p->devices.size(); ++i)
      if (is_listed(*p, i)) out.push_back(kRealDeviceBase + static_cast<DeviceId>(i));
  return out;
}

OsStatus listed(DeviceId id) {
  std::lock_guard lock(probe_mutex());
  auto p = probe();
  if (p && p->silent) return not_answering();
  if (!p || id < kRealDeviceBase || id - kRealDeviceBase >= p->devices.size()) return missing_device(p);
  if (is_listed(*p, id - kRealDeviceBase)) return kOk;
  return fail_with(kErrUnknownDevice, "the device is one of this program's own JACK clients");
}

OsStatus default_device(bool input, DeviceId& out) {
  std::lock_guard lock(probe_mutex());
  auto p = probe();
  if (!p) return kErrUnknownDevice;
  if (p->silent) return not_answering();
  size_t index = input ? p->default_input : p->default_output;
  if (index >= p->devices.size() || !is_listed(*p, index)) {
    index = 0;
    while (index < p->devices.size() && !is_listed(*p, index)) ++index;
    if (index == p->devices.size()) return kErrUnknownDevice;
  }
  out = kRealDeviceBase + static_cast<DeviceId>(index);
  return kOk;
}

OsStatus name(DeviceId id, std::string& out) {
  return with_device(id, [&](RtAudio::Api, const RtAudio::DeviceInfo& info) {
    out = info.name;
    return kOk;
  });
}

OsStatus backend(DeviceId id, std::string& out) {
  return with_device(id, [&](RtAudio::Api api, const RtAudio::DeviceInfo&) {
    out = api_name(api);
    return kOk;
  });
}

OsStatus streams(DeviceId id, Scope scope, std::vector<uint32_t>& out) {
  return with_device(id, [&](RtAudio::Api, const RtAudio::DeviceInfo& info) {
    const unsigned channels = scope == Scope::Input ? info.inputChannels : info.outputChannels;
    out.clear();
    if (channels > 0) out.push_back(channels);
    return kOk;
  });
}

OsStatus nominal_rate(DeviceId id, double& out) {
  return with_device(id, [&](RtAudio::Api api, const RtAudio::DeviceInfo& info) {
    if (api == RtAudio::UNIX_JACK) return ask_jack(out, [](jack_client_t* c) { return double(jack_get_sample_rate(c)); });
    if (info.preferredSampleRate > 0) {
      out = info.preferredSampleRate;
    } else if (!info.sampleRates.empty()) {
      out = info.sampleRates.back();
    } else {
      return kErrUnsupported;
    }
    return kOk;
  });
}

OsStatus set_buffer_frames(DeviceId id, uint32_t frames) {
  return with_device(id, [&](RtAudio::Api api, const RtAudio::DeviceInfo&) {
    if (frames == 0) return kErrInvalidParameter;
    if (api == RtAudio::UNIX_JACK) {
      int refused = 0;
      if (OsStatus st = ask_jack(refused, [frames](jack_client_t* c) { return jack_set_buffer_size(c, frames); }))
        return st;
      return refused == 0 ? kOk
                          : fail_with(kErrUnsupported, fmt::format("the JACK server refused a buffer of {} frames", frames));
    }
    // Other APIs take the size when a stream opens.
    requested_frames()[id] = frames;
    return kOk;
  });
}

OsStatus buffer_frames(DeviceId id, uint32_t& out) {
  return with_device(id, [&](RtAudio::Api api, const RtAudio::DeviceInfo&) {
    if (api == RtAudio::UNIX_JACK) return ask_jack(out, [](jack_client_t* c) { return uint32_t(jack_get_buffer_size(c)); });
    auto it = requested_frames().find(id);
    if (it == requested_frames().end()) return kErrUnsupported;
    out = it->second;
    return kOk;
  });
}

namespace {

// Opens, activates and connects a JACK client for the unit; the reason when it cannot.
std::string start_jack(UnitImpl& unit, Stream& s, const std::string& device) {
  std::string refusal;
  s.client = jack::open_client("nusk", &refusal, &s.life);
  if (s.client == nullptr) {
    g_probe_stale.store(true);
    return refusal;
  }
  note_client(unit, s.life.stamp());
  // Held across the port registrations, jack_activate and jack_connect; its wait is bounded.
  jack::ClientUse use;
  if (!use.held()) return std::string(jack::kNoAnswer);
  if (s.life.server_gone()) return "the JACK server went away";
  const double rate = unit.io_output ? unit.playback_format.sample_rate : unit.capture_format.sample_rate;
  const jack_nframes_t server_rate = jack_get_sample_rate(s.client);
  if (std::lround(rate) != static_cast<long>(server_rate))
    return "the JACK server runs at " + std::to_string(server_rate) + " Hz, not " + std::to_string(std::lround(rate));
  auto add_ports = [&](unsigned channels, const char* stem, unsigned long flags, std::vector<jack_port_t*>& ports) {
    for (unsigned ch = 0; ch < channels; ++ch) {
      const std::string name = stem + std::to_string(ch);
      jack_port_t* port = jack_port_register(s.client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
      if (port == nullptr) return false;
      ports.push_back(port);
    }
    return true;
  };
  const unsigned in_channels = unit.io_input ? unit.capture_format.channels_per_frame : 0;
  const unsigned out_channels = unit.io_output ? unit.playback_format.channels_per_frame : 0;
  // The port names RtAudio gave its JACK streams, which connection tools may already know.
  if (!add_ports(in_channels, "inport ", JackPortIsInput, s.capture_ports) ||
      !add_ports(out_channels, "outport ", JackPortIsOutput, s.playback_ports))
    return "JACK refused a port";
  s.capture_buffer.assign(size_t{kJackMaxFrames} * in_channels, 0.0f);
  s.playback_buffer.assign(size_t{kJackMaxFrames} * out_channels, 0.0f);
  s.io_unit.store(&unit);
  jack_set_process_callback(s.client, jack::uncancelled<jack_process>, &s);
  jack::set_shutdown_callback<jack::life_in<Stream>, on_jack_shutdown>(s.client, &s);
  if (jack_activate(s.client) != 0) return "the JACK server did not activate the client";
  s.active = true;
  // Our inputs listen to the device's outputs, and our outputs play to its inputs, channel by
  // channel; channels beyond the device's ports stay unconnected.
  const auto sources = device_ports(s.client, device, JackPortIsOutput);
  for (size_t ch = 0; ch < s.capture_ports.size() && ch < sources.size(); ++ch)
    if (jack_connect(s.client, sources[ch].c_str(), jack_port_name(s.capture_ports[ch])) != 0)
      return "the device's port " + sources[ch] + " cannot be connected";
  const auto sinks = device_ports(s.client, device, JackPortIsInput);
  for (size_t ch = 0; ch < s.playback_ports.size() && ch < sinks.size(); ++ch)
    if (jack_connect(s.client, jack_port_name(s.playback_ports[ch]), sinks[ch].c_str()) != 0)
      return "the device's port " + sinks[ch] + " cannot be connected";
  return {};
}

}  // namespace

OsStatus start(UnitImpl& unit) {
  std::lock_guard lock(probe_mutex());
  auto p = probe();
  if (p && p->silent) return not_answering();
  if (!p || unit.device - kRealDeviceBase >= p->devices.size()) return missing_device(p);
  const unsigned index = unit.device - kRealDeviceBase;
  release_stream(unit);  // what an earlier start left
  auto stream = std::make_unique<Stream>();
  unit.sample_time = 0;
  unit.io_cycles.store(0, std::memory_order_relaxed);
  unit.seen_cycles = 0;
  unit.seen_at = {};
  if (p->api == RtAudio::UNIX_JACK) {
    jack::close_resumed();
    const std::string failure = start_jack(unit, *stream, p->devices[index].name);
    if (!failure.empty()) {
      nusk_core::logf(nusk_core::LogLevel::Warn, kTarget, "JACK could not start a stream: {}", failure);
      unit.real_stream = std::move(stream);
      release_stream(unit);
      return fail_with(kErrBackend, failure);
    }
    unit.real_stream = std::move(stream);
    return kOk;
  }
  std::string failure;
  t_call_error = &failure;
  try {
    stream->rt = std::make_unique<RtAudio>(p->api);
    stream->rt->showWarnings(false);
    RtAudio::StreamParameters in;
    in.deviceId = index;
    in.nChannels = unit.capture_format.channels_per_frame;
    RtAudio::StreamParameters out;
    out.deviceId = index;
    out.nChannels = unit.playback_format.channels_per_frame;
    const double rate = unit.io_output ? unit.playback_format.sample_rate : unit.capture_format.sample_rate;
    auto req = requested_frames().find(unit.device);
    unsigned frames = req == requested_frames().end() ? 256 : req->second;
    RtAudio::StreamOptions options;
    options.streamName = "nusk";
    stream->rt->openStream(unit.io_output ? &out : nullptr, unit.io_input ? &in : nullptr,
                           RTAUDIO_FLOAT32, static_cast<unsigned>(std::lround(rate)), &frames,
                           io_callback, &unit, &options, on_stream_error);
    if (failure.empty()) stream->rt->startStream();
    if (failure.empty() && !stream->rt->isStreamRunning()) failure = "the stream did not start";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  t_call_error = nullptr;
  if (!failure.empty()) {
    nusk_core::logf(nusk_core::LogLevel::Warn, kTarget, "RtAudio could not start a stream: {}", failure);
    try {
      stream->rt.reset();
    } catch (...) {
    }
    return fail_with(kErrBackend, fmt::format("{} could not start the stream: {}", api_name(p->api), failure));
  }
  unit.real_stream = std::move(stream);
  register_running(unit);
  return kOk;
}

OsStatus stop(UnitImpl& unit) {
  if (!unit.real_stream) return kOk;
  if (unit.lost()) {
    // The device no longer runs the stream; what is left of it goes with the unit.
    release_stream(unit);
    return kOk;
  }
  if (Stream& s = *unit.real_stream; s.client != nullptr) {
    // Deactivated, the client runs no more callbacks; it is closed with the unit. One the server
    // no longer runs (or does not answer: an opening holds the client lock) is let go now.
    if (!s.active) return kOk;
    // Held across jack_deactivate (and release_jack's jack_client_close); its wait is bounded.
    const jack::ClientUse use;
    if (use.held() && deactivate_jack(unit, s)) return kOk;
    if (!s.life.server_gone())
      nusk_core::logf(nusk_core::LogLevel::Warn, kTarget, "JACK could not stop a stream: {}",
                      use.held() ? std::string_view("the server no longer runs it") : jack::kNoAnswer);
    release_jack(unit, use);
    return kOk;
  }
  std::string failure;
  t_call_error = &failure;
  try {
    if (unit.real_stream->rt->isStreamRunning()) unit.real_stream->rt->abortStream();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  t_call_error = nullptr;
  if (!failure.empty()) {
    nusk_core::logf(nusk_core::LogLevel::Warn, kTarget, "RtAudio could not stop a stream: {}", failure);
    // Closing the stream is the only way left to be sure no callback runs any more.
    release_stream(unit);
    return fail_with(kErrBackend, "the stream could not be stopped: " + failure);
  }
  return kOk;
}

void close(UnitImpl& unit) { release_stream(unit); }

std::string_view client_gone(UnitLoss& loss) {
  std::optional<jack::ClientStamp> stamp;
  {
    std::lock_guard lock(loss.client_mu);
    stamp = loss.client;
  }
  if (!stamp) return {};
  switch (stamp->gone()) {
    case jack::ClientGone::No: return {};
    case jack::ClientGone::ServerShutDown: return kJackShutDown;
    case jack::ClientGone::FreedByLibjack: return "libjack closed every JACK client of the program after one of them lost its server";
  }
  return {};
}

}  // namespace nusk_platform::audio::real

namespace nusk_platform::audio {
UnitImpl::UnitImpl() = default;
UnitImpl::~UnitImpl() = default;
}  // namespace nusk_platform::audio
