#pragma once
// Internal to the audio layer: the unit record and the two device backends behind hal.cpp.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/hal.hpp"
#include "platform/audio/virtual_device.hpp"
#include "platform/jack/kept_clients.hpp"

namespace nusk_platform::audio {

namespace real {
struct Stream;
}

// Whether the device stopped serving a unit, and why: shared with whoever watches the unit
// (unit_loss), so any thread may read it, also after the unit is disposed. Marking takes no lock
// and allocates nothing, so an audio thread may do it.
struct UnitLoss {
  std::atomic<int> state{0};  // 0 serving, 1 being marked, 2 lost
  char reason[192] = {};
  bool lost() const { return state.load(std::memory_order_acquire) == 2; }

  // A real JACK stream's client while the unit has one: the unit is gone at once when the
  // client is (real::client_gone).
  std::mutex client_mu;  // held only to set or copy `client`: never across a libjack call or I/O
  std::optional<jack::ClientStamp> client;
};

struct UnitImpl {
  bool initialised = false;
  bool started = false;
  bool io_input = false;  // captures from the device (Input scope, element 1)
  bool io_output = true;  // plays to the device (Output scope, element 0)
  DeviceId device = kNoDevice;
  bool has_capture_format = false;
  bool has_playback_format = false;
  StreamFormat capture_format;   // Output scope, element 1
  StreamFormat playback_format;  // Input scope, element 0
  InputProc input_proc = nullptr;
  void* input_context = nullptr;
  RenderProc render_proc = nullptr;
  void* render_context = nullptr;

  // During an input callback: the cycle's captured frames, interleaved at the capture format's
  // channel count. Touched only on the unit's I/O thread.
  const float* staged_input = nullptr;
  uint32_t staged_frames = 0;
  double sample_time = 0;

  // Virtual backend: per-cycle buffers, grown when a cycle is longer than every earlier one.
  std::vector<float> capture_stage;
  std::vector<float> render_buffer;

  // Real backend: the open RtAudio stream while the unit runs.
  std::unique_ptr<real::Stream> real_stream;

  // Set once by whichever thread learns that the device stopped serving the unit (a sound
  // server's shutdown notice, a device error, a virtual device's disconnection, libjack freeing
  // the unit's JACK client).
  std::shared_ptr<UnitLoss> loss = std::make_shared<UnitLoss>();
  bool lost() const { return loss->lost(); }

  // Real backend: cycles the device has run for the unit (counted on its I/O thread), and what the
  // thread asking whether the unit is lost saw last: a real device that stops calling back while
  // the unit runs has stopped serving it, whatever it says.
  std::atomic<uint64_t> io_cycles{0};
  uint64_t seen_cycles = 0;
  std::chrono::steady_clock::time_point seen_at{};

  UnitImpl();
  ~UnitImpl();
};

// On the unit's I/O thread: hands `frames` captured frames (interleaved at the capture format's
// channel count) to the input callback, through unit_render.
void deliver_capture(UnitImpl& unit, const float* captured, uint32_t frames);
// On the unit's I/O thread: fills `out` (frames × the playback format's channels) through the
// render callback; silence when there is none.
void fill_playback(UnitImpl& unit, float* out, uint32_t frames);

// Marks the unit lost with `reason` (cut to fit); the first call wins.
void mark_lost(UnitImpl& unit, std::string_view reason);
void mark_lost(UnitLoss& loss, std::string_view reason);

// How long a running real unit may go without a cycle before it counts as lost.
inline constexpr std::chrono::seconds kRealStallLimit{3};

// Notes `reason` as why this thread's call fails with `status` (failure_reason), and returns
// `status`.
OsStatus fail_with(OsStatus status, std::string reason);

// A virtual id no device has (removed, or never added): kErrUnknownDevice, with its reason.
OsStatus no_such_virtual_device();

// Fault check shared by every call: the status to fail with, or kOk.
OsStatus injected_fault(virtual_device::Call call, DeviceId device);

namespace virt {
bool exists(DeviceId id);
std::vector<DeviceId> ids();
OsStatus name(DeviceId id, std::string& out);
OsStatus streams(DeviceId id, Scope scope, std::vector<uint32_t>& out);
OsStatus nominal_rate(DeviceId id, double& out);
OsStatus set_buffer_frames(DeviceId id, uint32_t frames);
OsStatus buffer_frames(DeviceId id, uint32_t& out);
OsStatus start(UnitImpl& unit);
OsStatus stop(UnitImpl& unit);
}  // namespace virt

namespace real {
bool enabled();
void set_enabled(bool on);
// Whether a look at the devices has found real devices or a sound server that did not answer.
bool seen();
// The next look at the devices asks the sound servers again.
void look_again();
// The real devices' ids; empty when there are none or real devices are off.
std::vector<DeviceId> ids();
// kOk when `id` is one of ids(); kErrNoAnswer when the sound server did not answer, else
// kErrUnknownDevice.
OsStatus listed(DeviceId id);
// The default real device; kErrUnknownDevice when there is none, kErrNoAnswer when the sound
// server did not answer.
OsStatus default_device(bool input, DeviceId& out);
OsStatus name(DeviceId id, std::string& out);
OsStatus backend(DeviceId id, std::string& out);
OsStatus streams(DeviceId id, Scope scope, std::vector<uint32_t>& out);
OsStatus nominal_rate(DeviceId id, double& out);
OsStatus set_buffer_frames(DeviceId id, uint32_t frames);
OsStatus buffer_frames(DeviceId id, uint32_t& out);
OsStatus start(UnitImpl& unit);
OsStatus stop(UnitImpl& unit);
void close(UnitImpl& unit);
// Why the JACK client `loss` notes is gone (its server shut down, libjack freed it); empty while
// it is not, or the unit has none. Thread-safe; does not block beyond `loss.client_mu`.
std::string_view client_gone(UnitLoss& loss);
}  // namespace real

}  // namespace nusk_platform::audio
