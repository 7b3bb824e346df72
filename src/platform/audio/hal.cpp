// Dispatch of the audio layer's calls to the virtual and the real backend, fault injection and
// the unit state machine shared by both backends.
#include "platform/audio/hal.hpp"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <numeric>
#include <unordered_set>
#include <vector>

#include "platform/audio/backend.hpp"

namespace nusk_platform::audio {

using virtual_device::Call;

namespace {

// Faults queued by inject_fault, kept in the order they were added and changed only under `mu`.
// `any` is a lock-free hint that lets injected_fault return before touching the mutex, which
// matters because unit_render asks it on the I/O thread.
struct FaultState {
  std::mutex mu;
  std::vector<virtual_device::Fault> faults;
  std::atomic<bool> any{false};
};
FaultState& faults() {
  static FaultState s;
  return s;
}

// Guards live_units. Units are looked up by address in that set, so every read or change of it has
// to hold this mutex.
std::mutex& units_mutex() {
  static std::mutex mu;
  return mu;
}
std::unordered_set<Unit>& live_units() {
  static std::unordered_set<Unit> units;
  return units;
}
// Compares the handle's address with the set and never dereferences it, so a handle that was
// already disposed can be tested. The mutex is released on return: a true answer does not keep the
// unit alive, and the caller must not let another thread dispose it meanwhile.
bool is_live(Unit unit) {
  if (unit == nullptr) return false;
  std::lock_guard lock(units_mutex());
  return live_units().count(unit) != 0;
}

// The reason the backend gave for this thread's last failure, with its status.
struct FailureNote {
  OsStatus status = kOk;
  std::string reason;
};
// Kept per thread, so a failure on one thread cannot replace the reason another is about to read.
// It follows that failure_reason has to be called on the thread whose call failed.
thread_local FailureNote t_failure;

// kOk for a device of the list; kErrNoAnswer for a real one whose sound server did not answer.
OsStatus device_status(DeviceId id) {
  if (is_real_device(id)) return real::listed(id);
  return virt::exists(id) ? kOk : no_such_virtual_device();
}

OsStatus device_streams(DeviceId id, Scope scope, std::vector<uint32_t>& out) {
  if (scope != Scope::Input && scope != Scope::Output) return kErrInvalidParameter;
  return is_real_device(id) ? real::streams(id, scope, out) : virt::streams(id, scope, out);
}

// Total channels of one side of a device.
OsStatus device_channels(DeviceId id, Scope scope, uint32_t& out) {
  std::vector<uint32_t> streams;
  OsStatus st = device_streams(id, scope, streams);
  if (st != kOk) return st;
  out = std::accumulate(streams.begin(), streams.end(), uint32_t{0});
  return kOk;
}

}  // namespace

OsStatus fail_with(OsStatus status, std::string reason) {
  t_failure = FailureNote{status, std::move(reason)};
  return status;
}

OsStatus no_such_virtual_device() { return fail_with(kErrUnknownDevice, "no audio device has this id"); }

// Prefers the note left by fail_with, but only when its status equals the one asked about;
// otherwise it falls back to a general sentence for the status. kOk and statuses not listed here
// give an empty string.
std::string failure_reason(OsStatus status) {
  if (status != kOk && t_failure.status == status) return t_failure.reason;
  switch (status) {
    case kErrUnknownDevice: return "the device is not present";
    case kErrInvalidParameter: return "a value the call does not take";
    case kErrUnsupported: return "the device cannot do this";
    case kErrBackend: return "the sound system reported a failure";
    case kErrInvalidUnit: return "the audio unit is gone";
    case kErrNotInitialised: return "the audio unit was not initialised";
    case kErrBusy: return "the audio unit is running";
    case kErrNoConnection: return "the audio unit has no device or no side enabled";
    case kErrNoAnswer: return "the sound server does not answer (busy or stalled)";
    case kErrFormatNotSupported: return "the device does not take this sample format";
    default: return {};
  }
}

// Walks the faults in insertion order and lets the first one that matches and has no skips left
// decide. A fault without a device matches every device. With skip 2 and times 1, two matching
// calls pass, the third fails, and the fault is then erased.
OsStatus injected_fault(Call call, DeviceId device) {
  FaultState& s = faults();
  // The flag stays set after the last fault is used up, until clear_faults lowers it; meanwhile
  // each call takes the mutex and finds no match.
  if (!s.any.load(std::memory_order_acquire)) return kOk;
  std::lock_guard lock(s.mu);
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (it->call != call) continue;
    if (it->device && *it->device != device) continue;
    // A skipped fault counts this call and the search goes on, so a later fault in the list may
    // still fail the same call.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    OsStatus status = it->status;
    // Erasing invalidates `it`, which is why the status was copied out first and the function
    // returns without going round the loop again.
    if (--it->times == 0) s.faults.erase(it);
    t_failure = {};  // an injected failure has no reason of the backend's
    return status;
  }
  return kOk;
}

namespace virtual_device {
void inject_fault(const Fault& fault) {
  FaultState& s = faults();
  std::lock_guard lock(s.mu);
  // A fault with zero times is ignored: the count is decremented before it is compared with zero,
  // so it would not stop at the first use.
  if (fault.times == 0) return;
  s.faults.push_back(fault);
  s.any.store(true, std::memory_order_release);
}
void clear_faults() {
  FaultState& s = faults();
  std::lock_guard lock(s.mu);
  s.faults.clear();
  s.any.store(false, std::memory_order_release);
}
void set_real_devices_enabled(bool on) { real::set_enabled(on); }
}  // namespace virtual_device

// ---- System and devices -------------------------------------------------------------------------

static OsStatus default_device(bool input, DeviceId& out) {
  // These calls concern no particular device and pass 0, so a fault tied to another device id does
  // not match them.
  if (OsStatus st = injected_fault(input ? Call::DefaultInputDevice : Call::DefaultOutputDevice, 0))
    return st;
  // A real default, or a sound server that did not answer: the virtual device stands in for
  // neither.
  if (OsStatus st = real::default_device(input, out); st != kErrUnknownDevice) return st;
  auto ids = virt::ids();
  // Having no device at all is not an error here: the call returns kOk with kNoDevice, and callers
  // have to check for that value.
  out = ids.empty() ? kNoDevice : ids.front();
  return kOk;
}

bool real_devices_seen() { return real::seen(); }
void look_at_devices_again() { real::look_again(); }

OsStatus default_input_device(DeviceId& out) { return default_device(true, out); }
OsStatus default_output_device(DeviceId& out) { return default_device(false, out); }

// Real devices come first, then virtual ones. The list is built afresh on each call, so the size
// from device_list_size and a later device_list may disagree if devices change in between.
static std::vector<DeviceId> all_devices() {
  std::vector<DeviceId> ids = real::ids();
  for (DeviceId id : virt::ids()) ids.push_back(id);
  return ids;
}

OsStatus device_list_size(uint32_t& bytes) {
  if (OsStatus st = injected_fault(Call::DeviceListSize, 0)) return st;
  bytes = static_cast<uint32_t>(all_devices().size() * sizeof(DeviceId));
  return kOk;
}

OsStatus device_list(std::span<DeviceId> ids, uint32_t& count) {
  if (OsStatus st = injected_fault(Call::DeviceList, 0)) return st;
  auto all = all_devices();
  // Writes no more than the caller's span holds, and `count` says how many entries were filled:
  // three devices and room for two give a count of 2, with kOk.
  count = static_cast<uint32_t>(std::min(all.size(), ids.size()));
  std::copy_n(all.begin(), count, ids.begin());
  return kOk;
}

OsStatus device_name(DeviceId id, std::string& out) {
  if (OsStatus st = injected_fault(Call::DeviceName, id)) return st;
  return is_real_device(id) ? real::name(id, out) : virt::name(id, out);
}

OsStatus device_backend(DeviceId id, std::string& out) {
  if (is_real_device(id)) return real::backend(id, out);
  if (!virt::exists(id)) return kErrUnknownDevice;
  out = "virtual device";
  return kOk;
}

OsStatus stream_count(DeviceId id, Scope scope, uint32_t& count) {
  if (OsStatus st = injected_fault(Call::StreamCount, id)) return st;
  std::vector<uint32_t> streams;
  OsStatus st = device_streams(id, scope, streams);
  if (st == kOk) count = static_cast<uint32_t>(streams.size());
  return st;
}

OsStatus stream_configuration(DeviceId id, Scope scope, std::span<uint32_t> channels) {
  if (OsStatus st = injected_fault(Call::StreamConfiguration, id)) return st;
  std::vector<uint32_t> streams;
  OsStatus st = device_streams(id, scope, streams);
  if (st != kOk) return st;
  // Fills the whole span: entries beyond the device's streams become 0 and streams beyond the span
  // are left out. Streams {2, 2} into three entries give 2, 2, 0.
  for (size_t i = 0; i < channels.size(); ++i) channels[i] = i < streams.size() ? streams[i] : 0;
  return kOk;
}

OsStatus nominal_sample_rate(DeviceId id, double& out) {
  if (OsStatus st = injected_fault(Call::NominalSampleRate, id)) return st;
  return is_real_device(id) ? real::nominal_rate(id, out) : virt::nominal_rate(id, out);
}

OsStatus set_buffer_frame_size(DeviceId id, uint32_t frames) {
  if (OsStatus st = injected_fault(Call::SetBufferFrameSize, id)) return st;
  return is_real_device(id) ? real::set_buffer_frames(id, frames) : virt::set_buffer_frames(id, frames);
}

OsStatus buffer_frame_size(DeviceId id, uint32_t& out) {
  if (OsStatus st = injected_fault(Call::BufferFrameSize, id)) return st;
  return is_real_device(id) ? real::buffer_frames(id, out) : virt::buffer_frames(id, out);
}

// ---- I/O units ----------------------------------------------------------------------------------

StreamFormat float_format(uint32_t channels, double rate) {
  StreamFormat f;
  f.sample_rate = rate;
  f.format_id = kFormatLinearPcm;
  f.format_flags = kFormatFlagsFloatPacked;
  f.bytes_per_packet = 4 * channels;
  f.frames_per_packet = 1;
  f.bytes_per_frame = 4 * channels;
  f.channels_per_frame = channels;
  f.bits_per_channel = 32;
  f.reserved = 0;
  return f;
}

// Checks the layout only. Zero channels with zero sizes would pass, and the sample rate is not
// looked at; unit_set_stream_format tests both itself.
bool is_interleaved_float(const StreamFormat& f) {
  return f.format_id == kFormatLinearPcm && f.format_flags == kFormatFlagsFloatPacked &&
         f.bits_per_channel == 32 && f.frames_per_packet == 1 &&
         f.bytes_per_frame == 4 * f.channels_per_frame && f.bytes_per_packet == f.bytes_per_frame;
}

struct ComponentImpl {};
// The one component there is. Its address serves as its identity: find_io_component hands it out
// and unit_new refuses any other pointer.
static const ComponentImpl kIoComponent{};

Component find_io_component() {
  if (injected_fault(Call::FindComponent, 0) != kOk) return nullptr;
  return &kIoComponent;
}

OsStatus unit_new(Component component, Unit& out) {
  if (OsStatus st = injected_fault(Call::UnitNew, 0)) return st;
  if (component != &kIoComponent) return kErrInvalidParameter;
  Unit unit = new UnitImpl();
  std::lock_guard lock(units_mutex());
  live_units().insert(unit);
  out = unit;
  return kOk;
}

OsStatus unit_initialize(Unit unit) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitInitialize, unit->device)) return st;
  unit->initialised = true;
  return kOk;
}

// Refused while the unit runs: unit_stop has to come first, since real::close drops what a running
// stream would still be using.
OsStatus unit_uninitialize(Unit unit) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitUninitialize, unit->device)) return st;
  if (unit->started) return kErrBusy;
  real::close(*unit);
  unit->initialised = false;
  return kOk;
}

OsStatus unit_dispose(Unit unit) {
  if (!is_live(unit)) return kErrInvalidUnit;
  // A running unit is always stopped first, even when the dispose then fails, so that no
  // callback can run once its caller believes the unit gone.
  if (unit->started) {
    if (is_real_device(unit->device)) real::stop(*unit); else virt::stop(*unit);
    unit->started = false;
  }
  // The fault check comes after the stop. When it fails, the unit is stopped but still live, so
  // the caller can dispose it again.
  if (OsStatus st = injected_fault(Call::UnitDispose, unit->device)) return st;
  real::close(*unit);
  {
    // The handle leaves the set before the memory is freed, so is_live never reports a deleted
    // unit as live. The UnitLoss record may outlive the unit through its shared pointer.
    std::lock_guard lock(units_mutex());
    live_units().erase(unit);
  }
  delete unit;
  return kOk;
}

OsStatus unit_set_enable_io(Unit unit, Scope scope, uint32_t element, uint32_t enable) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitSetEnableIo, unit->device)) return st;
  if (unit->started) return kErrBusy;
  if (enable > 1) return kErrInvalidParameter;
  // Just two pairs are accepted: Input scope with the input element, and Output scope with the
  // output element. Output is on by default, so a capture-only unit has to switch it off or
  // unit_start will demand a playback format.
  if (scope == Scope::Input && element == kInputElement) {
    unit->io_input = enable == 1;
  } else if (scope == Scope::Output && element == kOutputElement) {
    unit->io_output = enable == 1;
  } else {
    return kErrInvalidParameter;
  }
  return kOk;
}

OsStatus unit_set_current_device(Unit unit, DeviceId device) {
  if (!is_live(unit)) return kErrInvalidUnit;
  // The fault is matched against the device being chosen, not the one the unit has now.
  if (OsStatus st = injected_fault(Call::UnitSetCurrentDevice, device)) return st;
  if (unit->started) return kErrBusy;
  if (OsStatus st = device_status(device); st != kOk) return st;
  unit->device = device;
  return kOk;
}

OsStatus unit_set_stream_format(Unit unit, Scope scope, uint32_t element, const StreamFormat& f) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitSetStreamFormat, unit->device)) return st;
  if (unit->started) return kErrBusy;
  // Scopes are seen from the unit: captured audio leaves it through the Output scope of the input
  // element, and audio to play enters through the Input scope of the output element. This is the
  // reverse of the device scope looked up below.
  bool capture = scope == Scope::Output && element == kInputElement;
  bool playback = scope == Scope::Input && element == kOutputElement;
  if (!capture && !playback) return kErrInvalidParameter;
  if (!is_interleaved_float(f) || f.channels_per_frame == 0 || !std::isfinite(f.sample_rate) ||
      f.sample_rate <= 0)
    return kErrFormatNotSupported;
  StreamFormat accepted = f;
  // Without a device the format is stored as asked. Choosing a device later does not check it
  // again, so set the device first to have the channels limited.
  if (unit->device != kNoDevice) {
    uint32_t available = 0;
    OsStatus st = device_channels(unit->device, capture ? Scope::Input : Scope::Output, available);
    if (st != kOk) return st;
    if (available == 0) return kErrFormatNotSupported;
    // Asking for more channels than the device has is accepted with fewer: 8 channels at 48000 on
    // a 2-channel device are stored as 2 channels, 8 bytes per frame. The call still returns kOk,
    // so callers should read the result with unit_get_stream_format.
    if (accepted.channels_per_frame > available) accepted = float_format(available, f.sample_rate);
  }
  if (capture) {
    unit->capture_format = accepted;
    unit->has_capture_format = true;
  } else {
    unit->playback_format = accepted;
    unit->has_playback_format = true;
  }
  return kOk;
}

OsStatus unit_get_stream_format(Unit unit, Scope scope, uint32_t element, StreamFormat& out) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitGetStreamFormat, unit->device)) return st;
  bool capture = scope == Scope::Output && element == kInputElement;
  bool playback = scope == Scope::Input && element == kOutputElement;
  if (!capture && !playback) return kErrInvalidParameter;
  if (capture ? !unit->has_capture_format : !unit->has_playback_format) return kErrNoConnection;
  out = capture ? unit->capture_format : unit->playback_format;
  return kOk;
}

OsStatus unit_buffer_frame_size(Unit unit, uint32_t& out) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitBufferFrameSize, unit->device)) return st;
  if (unit->device == kNoDevice) return kErrNoConnection;
  return is_real_device(unit->device) ? real::buffer_frames(unit->device, out)
                                      : virt::buffer_frames(unit->device, out);
}

OsStatus unit_set_input_callback(Unit unit, InputProc proc, void* context) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitSetInputCallback, unit->device)) return st;
  // The procedure and its context are two plain fields that the I/O thread reads without a lock.
  // Changing them during a run could pair a new procedure with the old context.
  if (unit->started) return kErrBusy;
  unit->input_proc = proc;
  unit->input_context = context;
  return kOk;
}

OsStatus unit_set_render_callback(Unit unit, RenderProc proc, void* context) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitSetRenderCallback, unit->device)) return st;
  if (unit->started) return kErrBusy;
  unit->render_proc = proc;
  unit->render_context = context;
  return kOk;
}

void mark_lost(UnitLoss& loss, std::string_view reason) {
  int expected = 0;
  // Moving 0 to 1 claims the record, so one thread alone writes the text. Readers treat 1 as not
  // lost yet; the release store of 2 publishes the finished reason to those who load it with
  // acquire.
  if (!loss.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  // Keeps one byte for the terminator, so at most 191 of the 192 characters hold text.
  const size_t n = std::min(reason.size(), sizeof(loss.reason) - 1);
  std::memcpy(loss.reason, reason.data(), n);
  loss.reason[n] = '\0';
  loss.state.store(2, std::memory_order_release);
}

void mark_lost(UnitImpl& unit, std::string_view reason) { mark_lost(*unit.loss, reason); }

std::shared_ptr<UnitLoss> unit_loss(Unit unit) {
  if (!is_live(unit)) return nullptr;
  return unit->loss;
}

bool known_lost(UnitLoss& loss, std::string& reason) {
  if (!loss.lost())
    if (const std::string_view why = real::client_gone(loss); !why.empty()) mark_lost(loss, why);
  // Asks again instead of assuming success: if another thread is still writing its reason,
  // mark_lost returns at once and this call reports not lost, leaving the answer to a later one.
  if (!loss.lost()) return false;
  reason = loss.reason;
  return true;
}

OsStatus unit_lost(Unit unit, bool& lost, std::string& reason) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (known_lost(*unit->loss, reason)) {
    lost = true;
    return kOk;
  }
  if (unit->started && is_real_device(unit->device)) {
    const auto now = std::chrono::steady_clock::now();
    const uint64_t cycles = unit->io_cycles.load(std::memory_order_relaxed);
    // A changed count, or the first look, restarts the stall window. If the count is 500 at second
    // 10 and still 500 at second 13, the 3-second limit is reached and the unit is marked. Stalls
    // are noticed only when somebody calls this.
    if (cycles != unit->seen_cycles || unit->seen_at == std::chrono::steady_clock::time_point{}) {
      unit->seen_cycles = cycles;
      unit->seen_at = now;
    } else if (now - unit->seen_at >= kRealStallLimit) {
      mark_lost(*unit, "The audio device stopped running the stream");
    }
  }
  lost = unit->lost();
  if (lost) reason = unit->loss->reason;
  return kOk;
}

void deliver_capture(UnitImpl& u, const float* captured, uint32_t frames) {
  // The captured frames are lent to unit_render for the length of the callback. Clearing them
  // afterwards makes a later unit_render fail with kErrNoConnection rather than read a buffer the
  // device may have reused.
  u.staged_input = captured;
  u.staged_frames = frames;
  if (u.input_proc != nullptr) {
    RenderFlags flags = 0;
    TimeStamp ts{u.sample_time};
    u.input_proc(u.input_context, &flags, &ts, kInputElement, frames);
  }
  u.staged_input = nullptr;
  u.staged_frames = 0;
}

void fill_playback(UnitImpl& u, float* out, uint32_t frames) {
  const uint32_t c = u.playback_format.channels_per_frame;
  // Counted in samples, not bytes: 256 frames of 2 channels are 512 samples, or 2048 bytes in the
  // AudioBuffer. The buffer is not cleared before the render callback, which therefore has to
  // write all of it.
  const size_t len = size_t{frames} * c;
  if (u.render_proc == nullptr) {
    std::fill_n(out, len, 0.0f);
    return;
  }
  RenderFlags flags = 0;
  TimeStamp ts{u.sample_time};
  AudioBuffer buf{c, static_cast<uint32_t>(len * 4), out};
  u.render_proc(u.render_context, &flags, &ts, kOutputElement, frames, &buf);
}

// Runs on the I/O thread: no lock unless a fault has been injected (tests only).
OsStatus unit_render(Unit unit, RenderFlags*, const TimeStamp*, uint32_t bus, uint32_t frames,
                     AudioBuffer& out) {
  // Checks only for null, because is_live would take units_mutex on the I/O thread. It is meant to
  // be called from within the input callback, while deliver_capture has frames staged.
  if (unit == nullptr) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitRender, unit->device)) return st;
  if (bus != kInputElement || !unit->io_input || unit->staged_input == nullptr) return kErrNoConnection;
  uint32_t channels = unit->capture_format.channels_per_frame;
  // The caller must ask for exactly the staged frames and offer a buffer of exactly that size;
  // partial reads are refused. The product is computed in 64 bits so that it cannot wrap and match
  // a small buffer.
  if (frames != unit->staged_frames || out.data == nullptr ||
      out.byte_size != uint64_t{frames} * channels * 4)
    return kErrInvalidParameter;
  std::memcpy(out.data, unit->staged_input, out.byte_size);
  out.channels = channels;
  return kOk;
}

OsStatus unit_start(Unit unit) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitStart, unit->device)) return st;
  if (!unit->initialised) return kErrNotInitialised;
  if (unit->started) return kOk;
  if (unit->device == kNoDevice || (!unit->io_input && !unit->io_output)) return kErrNoConnection;
  // Each enabled side needs its format first, since the I/O thread sizes its buffers by the
  // channel count.
  if ((unit->io_input && !unit->has_capture_format) ||
      (unit->io_output && !unit->has_playback_format))
    return kErrNoConnection;
  OsStatus st = is_real_device(unit->device) ? real::start(*unit) : virt::start(*unit);
  if (st == kOk) unit->started = true;
  return st;
}

OsStatus unit_stop(Unit unit) {
  if (!is_live(unit)) return kErrInvalidUnit;
  if (OsStatus st = injected_fault(Call::UnitStop, unit->device)) return st;
  if (!unit->started) return kOk;
  OsStatus st = is_real_device(unit->device) ? real::stop(*unit) : virt::stop(*unit);
  // Cleared whatever the backend returned, so after a failed stop the unit counts as stopped: a
  // second stop returns kOk without asking the backend again.
  unit->started = false;
  return st;
}

}  // namespace nusk_platform::audio
