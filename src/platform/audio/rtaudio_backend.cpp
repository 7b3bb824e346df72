// Real audio devices through RtAudio (JACK first, then PulseAudio, then ALSA: the first of these
// that reports any device). A JACK server's sample rate and buffer size are read and set through
// libjack directly, since RtAudio leaves them to the server.
//
// A device can stop serving a running stream: RtAudio reports a device error through its error
// callback, and a JACK server that shuts down is learnt by a watcher client of our own. Either
// marks the unit lost, which the stream's owner polls; so does a device that stops calling back
// (a client the JACK server dropped, a suspended card). RtAudio answers a JACK shutdown by closing
// the stream on a thread of its own, so the RtAudio object of a stream lost that way is never
// touched again: it is kept, unclosed, for the life of the process.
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

namespace nusk_platform::audio::real {

struct Stream {
  std::unique_ptr<RtAudio> rt;
  unsigned frames = 0;
  RtAudio::Api api = RtAudio::UNSPECIFIED;
  UnitImpl* unit = nullptr;
  jack_client_t* watch = nullptr;  // JACK only: a client without ports that learns of a shutdown
  std::atomic<bool> server_gone{false};  // the watcher heard the server shut down
};

namespace {

constexpr std::string_view kTarget = "nusk_platform::audio";

std::atomic<bool> g_enabled{true};
// Set when a device went away, so that the next look at the devices does not use the last one.
std::atomic<bool> g_probe_stale{false};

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

void on_jack_shutdown(void* stream) {
  auto* s = static_cast<Stream*>(stream);
  s->server_gone.store(true);
  mark_lost(*s->unit, "The JACK server shut down");
  g_probe_stale.store(true);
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

// Ends the unit's stream. A JACK stream whose server shut down belongs to RtAudio's own closing
// thread by now: its object is let go without being touched. (A stream found stalled is closed
// as usual: RtAudio has long finished closing it if its client was dropped by the server.)
void release_stream(UnitImpl& unit) {
  if (!unit.real_stream) return;
  unregister_running(unit);
  Stream& s = *unit.real_stream;
  if (s.server_gone.load()) {
    static std::mutex mu;
    static auto* kept = new std::vector<std::unique_ptr<RtAudio>>();  // for the life of the process
    std::lock_guard lock(mu);
    kept->push_back(std::move(s.rt));
  }
  std::string ignored;
  t_call_error = &ignored;
  try {
    s.rt.reset();
  } catch (...) {
  }
  t_call_error = nullptr;
  if (s.watch != nullptr) jack_client_close(s.watch);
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

void silent_jack_message(const char*) {}
void silent_alsa_message(const char*, int, const char*, int, const char*, ...) {}

// What the real devices looked like when last asked. Asking RtAudio opens a connection to the
// sound server for each question, so one look serves the calls of the next moment.
struct Snapshot {
  RtAudio::Api api = RtAudio::UNSPECIFIED;
  std::vector<RtAudio::DeviceInfo> devices;
  unsigned default_input = 0;
  unsigned default_output = 0;
};
constexpr auto kSnapshotLifetime = std::chrono::seconds(1);

// The API in use and its devices; nothing when no API has a device. Call with the probe lock.
std::optional<Snapshot> probe() {
  static std::optional<Snapshot> cached;
  static std::chrono::steady_clock::time_point taken;
  if (!g_enabled.load(std::memory_order_relaxed)) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  const bool stale = g_probe_stale.exchange(false);
  if (!stale && taken.time_since_epoch().count() != 0 && now - taken < kSnapshotLifetime) return cached;
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    jack_set_error_function(silent_jack_message);
    jack_set_info_function(silent_jack_message);
    snd_lib_error_set_handler(silent_alsa_message);
  });
  cached.reset();
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  for (RtAudio::Api api : {RtAudio::UNIX_JACK, RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA}) {
    if (std::find(compiled.begin(), compiled.end(), api) == compiled.end()) continue;
    try {
      RtAudio rt(api);
      rt.showWarnings(false);
      const unsigned n = rt.getDeviceCount();
      if (n == 0) continue;
      Snapshot snap;
      snap.api = api;
      for (unsigned i = 0; i < n; ++i) snap.devices.push_back(rt.getDeviceInfo(i));
      snap.default_input = rt.getDefaultInputDevice();
      snap.default_output = rt.getDefaultOutputDevice();
      cached = std::move(snap);
      break;
    } catch (const std::exception&) {
    }
  }
  taken = std::chrono::steady_clock::now();  // the lifetime starts once the look is complete
  return cached;
}

// Device info of a real id; false when it names no device or the device cannot be probed.
bool info_of(DeviceId id, RtAudio::Api& api, RtAudio::DeviceInfo& info) {
  auto p = probe();
  if (!p || id < kRealDeviceBase || id - kRealDeviceBase >= p->devices.size()) return false;
  info = p->devices[id - kRealDeviceBase];
  api = p->api;
  return info.probed;
}

// Runs `fn` with a short-lived client of the JACK server.
template <class F>
OsStatus with_jack(F&& fn) {
  jack_status_t status{};
  jack_client_t* client = jack_client_open("nusk-probe", JackNoStartServer, &status);
  if (client == nullptr) return kErrBackend;
  OsStatus st = fn(client);
  jack_client_close(client);
  return st;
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
  if (!info_of(id, api, info)) return kErrUnknownDevice;
  return fn(api, info);
}

}  // namespace

bool enabled() { return g_enabled.load(std::memory_order_relaxed); }
void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }

std::vector<DeviceId> ids() {
  std::lock_guard lock(probe_mutex());
  std::vector<DeviceId> out;
  if (auto p = probe())
    for (size_t i = 0; i < p->devices.size(); ++i) out.push_back(kRealDeviceBase + static_cast<DeviceId>(i));
  return out;
}

OsStatus default_device(bool input, DeviceId& out) {
  std::lock_guard lock(probe_mutex());
  auto p = probe();
  if (!p) return kErrUnknownDevice;
  unsigned index = input ? p->default_input : p->default_output;
  if (index >= p->devices.size()) index = 0;
  out = kRealDeviceBase + index;
  return kOk;
}

OsStatus name(DeviceId id, std::string& out) {
  return with_device(id, [&](RtAudio::Api, const RtAudio::DeviceInfo& info) {
    out = info.name;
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
    if (api == RtAudio::UNIX_JACK) {
      return with_jack([&](jack_client_t* c) {
        out = jack_get_sample_rate(c);
        return kOk;
      });
    }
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
      return with_jack([&](jack_client_t* c) {
        return jack_set_buffer_size(c, frames) == 0 ? kOk : kErrUnsupported;
      });
    }
    // Other APIs take the size when a stream opens.
    requested_frames()[id] = frames;
    return kOk;
  });
}

OsStatus buffer_frames(DeviceId id, uint32_t& out) {
  return with_device(id, [&](RtAudio::Api api, const RtAudio::DeviceInfo&) {
    if (api == RtAudio::UNIX_JACK) {
      return with_jack([&](jack_client_t* c) {
        out = jack_get_buffer_size(c);
        return kOk;
      });
    }
    auto it = requested_frames().find(id);
    if (it == requested_frames().end()) return kErrUnsupported;
    out = it->second;
    return kOk;
  });
}

OsStatus start(UnitImpl& unit) {
  std::lock_guard lock(probe_mutex());
  auto p = probe();
  if (!p || unit.device - kRealDeviceBase >= p->devices.size()) return kErrUnknownDevice;
  const unsigned index = unit.device - kRealDeviceBase;
  auto stream = std::make_unique<Stream>();
  stream->api = p->api;
  stream->unit = &unit;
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
    unit.sample_time = 0;
    unit.io_cycles.store(0, std::memory_order_relaxed);
    unit.seen_cycles = 0;
    unit.seen_at = {};
    stream->rt->openStream(unit.io_output ? &out : nullptr, unit.io_input ? &in : nullptr,
                           RTAUDIO_FLOAT32, static_cast<unsigned>(std::lround(rate)), &frames,
                           io_callback, &unit, &options, on_stream_error);
    stream->frames = frames;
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
    return kErrBackend;
  }
  if (stream->api == RtAudio::UNIX_JACK) {
    stream->watch = jack_client_open("nusk-watch", JackNoStartServer, nullptr);
    if (stream->watch != nullptr) jack_on_shutdown(stream->watch, on_jack_shutdown, stream.get());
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
    return kErrBackend;
  }
  return kOk;
}

void close(UnitImpl& unit) { release_stream(unit); }

}  // namespace nusk_platform::audio::real

namespace nusk_platform::audio {
UnitImpl::UnitImpl() = default;
UnitImpl::~UnitImpl() = default;
}  // namespace nusk_platform::audio
