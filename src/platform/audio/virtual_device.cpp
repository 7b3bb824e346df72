// The virtual audio devices: a registry of devices whose cycles run on a clock thread or by hand.
#include "platform/audio/virtual_device.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

#include "platform/audio/backend.hpp"

namespace nusk_platform::audio {

namespace {

// Simulates audio devices in memory: each cycle takes queued input samples, hands them to the
// started units that record, mixes what the playing units render, and can keep that mix for later
// reading. Cycles come from a clock thread per device or, in step mode, from explicit step calls.
// The virt functions start and stop units and answer device queries, while the virtual_device
// functions create, feed and control the devices. Both sides share one registry under one lock,
// which has to be released before a clock thread is joined.
struct Device {
  DeviceId id = 0;
  virtual_device::Profile profile;
  bool step_mode = false;
  std::vector<UnitImpl*> started;  // in start order
  std::deque<float> input;         // interleaved at the total input channel count
  bool capture = false;
  std::vector<float> captured;
  std::vector<float> in_block;
  std::vector<float> out_block;
  uint64_t cycles = 0;
  // Joinable from ensure_clock until stop_clock moves it out, so joinable() doubles as the "has a
  // clock" flag.
  std::thread clock;
  uint64_t clock_generation = 0;  // a clock thread runs while this still equals its own number
  std::condition_variable_any wake;

  // Sums the channels of all streams: input streams {2, 1} give frames of 3 interleaved samples.
  uint32_t input_channels() const {
    return std::accumulate(profile.input_streams.begin(), profile.input_streams.end(), uint32_t{0});
  }
  uint32_t output_channels() const {
    return std::accumulate(profile.output_streams.begin(), profile.output_streams.end(), uint32_t{0});
  }
};

// One lock for the registry and every cycle: callbacks run with it held, so stopping a unit
// waits for a running cycle to end. Recursive because an input callback calls back into the
// layer (unit_render) from inside a cycle.
struct Registry {
  std::recursive_mutex mu;
  std::map<DeviceId, std::unique_ptr<Device>> devices;
  DeviceId next_id = virtual_device::kDefaultDevice;

  Registry() { add_locked(virtual_device::Profile{}); }
  // Joins every clock before the map is destroyed, since destroying a joinable std::thread
  // terminates the process.
  ~Registry() {
    for (auto& [id, d] : devices) stop_clock(*d);
  }

  DeviceId add_locked(const virtual_device::Profile& profile) {
    // Held by pointer so the address stays fixed while the clock thread and unlocked callers keep
    // a Device*.
    auto d = std::make_unique<Device>();
    d->id = next_id++;
    d->profile = profile;
    DeviceId id = d->id;
    devices.emplace(id, std::move(d));
    return id;
  }
  Device* find(DeviceId id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.get();
  }

  // Joins the device's clock thread. Never called with `mu` held: the thread needs it to end.
  void stop_clock(Device& d) {
    std::unique_lock lock(mu);
    // The new generation ends the loop even if the thread is busy in a cycle and misses the
    // notification.
    ++d.clock_generation;
    d.wake.notify_all();
    // Taking the handle under the lock leaves d.clock empty, so only one caller joins this thread.
    std::thread t = std::move(d.clock);
    lock.unlock();
    if (t.joinable()) t.join();
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

void run_cycle(Device& d, uint32_t n) {
  const uint32_t in_ch = d.input_channels();
  const uint32_t out_ch = d.output_channels();
  const size_t in_len = size_t{n} * in_ch;
  const size_t out_len = size_t{n} * out_ch;
  // The blocks only grow and may be longer than this cycle needs, so later code goes by in_len and
  // out_len, not size().
  if (d.in_block.size() < in_len) d.in_block.resize(in_len);
  if (d.out_block.size() < out_len) d.out_block.resize(out_len);
  for (size_t i = 0; i < in_len; ++i) {
    // Missing input becomes silence: with 4 frames of 2 channels and 5 samples queued, the last 3
    // are zero. Samples are consumed even when no started unit records.
    if (d.input.empty()) {
      d.in_block[i] = 0.0f;
    } else {
      d.in_block[i] = d.input.front();
      d.input.pop_front();
    }
  }

  // Recording units are served before any playback is rendered, so a unit can play in this cycle
  // what it has just captured.
  for (UnitImpl* u : d.started) {
    if (!u->io_input) continue;
    const uint32_t c = u->capture_format.channels_per_frame;
    if (u->capture_stage.size() < size_t{n} * c) u->capture_stage.resize(size_t{n} * c);
    // Channels map by index: a mono unit on a stereo device gets channel 0 only, and a third
    // channel would get silence.
    for (uint32_t k = 0; k < n; ++k)
      for (uint32_t ch = 0; ch < c; ++ch)
        u->capture_stage[size_t{k} * c + ch] = ch < in_ch ? d.in_block[size_t{k} * in_ch + ch] : 0.0f;
    deliver_capture(*u, u->capture_stage.data(), n);
  }

  std::fill_n(d.out_block.begin(), out_len, 0.0f);
  for (UnitImpl* u : d.started) {
    if (!u->io_output) continue;
    const uint32_t c = u->playback_format.channels_per_frame;
    const size_t len = size_t{n} * c;
    if (u->render_buffer.size() < len) u->render_buffer.resize(len);
    // Clears the previous cycle's audio, so samples that fill_playback leaves unwritten mix in as
    // silence.
    std::fill_n(u->render_buffer.begin(), len, 0.0f);
    fill_playback(*u, u->render_buffer.data(), n);
    for (uint32_t k = 0; k < n; ++k)
      for (uint32_t ch = 0; ch < c && ch < out_ch; ++ch)
        d.out_block[size_t{k} * out_ch + ch] += u->render_buffer[size_t{k} * c + ch];
  }
  // Advances after both passes, so input and output callbacks of one cycle see the same starting
  // position.
  for (UnitImpl* u : d.started) u->sample_time += n;
  if (d.capture) d.captured.insert(d.captured.end(), d.out_block.begin(), d.out_block.begin() + out_len);
  ++d.cycles;
}

void clock_loop(Registry* r, Device* d, uint64_t generation) {
  std::unique_lock lock(r->mu);
  auto next = std::chrono::steady_clock::now();
  while (d->clock_generation == generation) {
    const double rate = d->profile.sample_rate > 0 ? d->profile.sample_rate : 48000.0;
    // Deadlines add up from the previous one, not from the current time, so a late wake-up does
    // not shift later cycles. 480 frames at 48000 give 10 ms.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(d->profile.buffer_frames / rate));
    // Waiting releases the lock, which lets other threads change the device between cycles.
    d->wake.wait_until(lock, next, [&] { return d->clock_generation != generation; });
    if (d->clock_generation != generation) break;
    run_cycle(*d, d->profile.buffer_frames);
  }
}

// With `mu` held: starts the clock thread when the device has started units and no clock.
void ensure_clock(Registry& r, Device& d) {
  if (d.step_mode || d.started.empty() || d.clock.joinable()) return;
  d.clock = std::thread(clock_loop, &r, &d, d.clock_generation);
}

// Runs `fn` on the device with the registry locked; unknown ids fail.
template <class F>
OsStatus with_device(DeviceId id, F&& fn) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Device* d = r.find(id);
  return d == nullptr ? no_such_virtual_device() : fn(*d);
}

}  // namespace

namespace virt {

bool exists(DeviceId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.find(id) != nullptr;
}

std::vector<DeviceId> ids() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<DeviceId> out;
  for (auto& [id, d] : r.devices) out.push_back(id);
  return out;
}

OsStatus name(DeviceId id, std::string& out) {
  return with_device(id, [&](Device& d) {
    out = d.profile.name;
    return kOk;
  });
}

OsStatus streams(DeviceId id, Scope scope, std::vector<uint32_t>& out) {
  return with_device(id, [&](Device& d) {
    out = scope == Scope::Input ? d.profile.input_streams : d.profile.output_streams;
    return kOk;
  });
}

OsStatus nominal_rate(DeviceId id, double& out) {
  return with_device(id, [&](Device& d) {
    out = d.profile.sample_rate;
    return kOk;
  });
}

OsStatus set_buffer_frames(DeviceId id, uint32_t frames) {
  return with_device(id, [&](Device& d) {
    // Both limits are inclusive. A running clock uses the new size from its next cycle.
    if (frames < d.profile.min_buffer_frames || frames > d.profile.max_buffer_frames) return kErrUnsupported;
    d.profile.buffer_frames = frames;
    return kOk;
  });
}

OsStatus buffer_frames(DeviceId id, uint32_t& out) {
  return with_device(id, [&](Device& d) {
    out = d.profile.buffer_frames;
    return kOk;
  });
}

OsStatus start(UnitImpl& unit) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Device* d = r.find(unit.device);
  if (d == nullptr) return no_such_virtual_device();
  // Reset before the unit joins the list, so its first cycle starts at position 0.
  unit.sample_time = 0;
  d->started.push_back(&unit);
  ensure_clock(r, *d);
  return kOk;
}

OsStatus stop(UnitImpl& unit) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  Device* d = r.find(unit.device);
  if (d == nullptr) return no_such_virtual_device();
  // Getting the lock means no other thread is inside a cycle, and once erased the unit is not
  // visited by later ones.
  std::erase(d->started, &unit);
  bool last = d->started.empty();
  lock.unlock();
  if (last) r.stop_clock(*d);
  return kOk;
}

}  // namespace virt

namespace virtual_device {

DeviceId add(const Profile& profile) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.add_locked(profile);
}

bool remove(DeviceId id) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  Device* d = r.find(id);
  // A device with started units is refused, because they would still refer to its id.
  if (d == nullptr || !d->started.empty()) return false;
  lock.unlock();
  r.stop_clock(*d);
  lock.lock();
  r.devices.erase(id);
  return true;
}

void reset() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // Collects the pointers first, because the joins need the lock released and cannot run while
  // iterating under it.
  std::vector<Device*> all;
  for (auto& [id, d] : r.devices) all.push_back(d.get());
  lock.unlock();
  for (Device* d : all) r.stop_clock(*d);
  lock.lock();
  r.devices.clear();
  // Set before add_locked so the fresh default device gets kDefaultDevice again.
  r.next_id = kDefaultDevice;
  r.add_locked(Profile{});
  lock.unlock();
  clear_faults();
  set_real_devices_enabled(true);
}

void set_step_mode(DeviceId id, bool on) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  Device* d = r.find(id);
  if (d == nullptr || d->step_mode == on) return;
  // Set before unlocking, so a start on another thread cannot launch a new clock while the old one
  // is being joined.
  d->step_mode = on;
  if (on) {
    lock.unlock();
    r.stop_clock(*d);
  } else {
    ensure_clock(r, *d);
  }
}

bool step(DeviceId id, uint32_t frames) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Device* d = r.find(id);
  if (d == nullptr || !d->step_mode) return false;
  // Runs on the calling thread, so the callbacks have finished when step returns; 0 frames means
  // the profile's buffer size.
  run_cycle(*d, frames == 0 ? d->profile.buffer_frames : frames);
  return true;
}

uint64_t cycles(DeviceId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Device* d = r.find(id);
  return d == nullptr ? 0 : d->cycles;
}

size_t running_units(DeviceId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Device* d = r.find(id);
  return d == nullptr ? 0 : d->started.size();
}

void set_sample_rate(DeviceId id, double rate) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The clock reads the rate for each deadline, so a change applies without a restart; zero or
  // less is paced as 48000.
  if (Device* d = r.find(id)) d->profile.sample_rate = rate;
}

void disconnect(DeviceId id, std::string_view reason) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  Device* d = r.find(id);
  if (d == nullptr) return;
  // Units are marked and dropped under one lock, so no cycle runs between the two. The device
  // itself stays registered and can be started again.
  for (UnitImpl* u : d->started) mark_lost(*u, reason);
  d->started.clear();
  lock.unlock();
  r.stop_clock(*d);
}

void feed_input(DeviceId id, std::span<const float> interleaved) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Appends behind unread samples. Feed whole frames: 3 samples on a 2-channel device put the next
  // feed's first sample in channel 1.
  if (Device* d = r.find(id)) d->input.insert(d->input.end(), interleaved.begin(), interleaved.end());
}

void set_output_capture(DeviceId id, bool on) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Turning capture off keeps what was already recorded until take_output collects it.
  if (Device* d = r.find(id)) d->capture = on;
}

std::vector<float> take_output(DeviceId id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  Device* d = r.find(id);
  if (d == nullptr) return {};
  // Hands over the recording and leaves an empty one, so successive calls return consecutive audio
  // without overlap.
  return std::exchange(d->captured, {});
}

}  // namespace virtual_device

}  // namespace nusk_platform::audio
