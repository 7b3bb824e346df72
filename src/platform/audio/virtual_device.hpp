#pragma once
// Control of the virtual audio devices, for tests and tools.
//
// One virtual device always exists (kDefaultDevice, "NUSK Virtual Device", 8 inputs, 8 outputs,
// 48000 Hz, 256 frames). A virtual device runs the callbacks of its started units in cycles of
// its buffer size: on its own clock thread at its sample rate, or, in step mode, only when
// step() is called. Each cycle first runs the input callbacks of the capture units (which receive
// the frames fed with feed_input, silence when none are left), then the render callbacks of the
// playback units, whose outputs are summed onto the device's output channels and, while output
// capture is on, kept for take_output.
//
// Faults make any call of the audio layer fail with a chosen status, so failure paths can be run.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/hal.hpp"

namespace nusk_platform::audio::virtual_device {

inline constexpr DeviceId kDefaultDevice = 2;

struct Profile {
  std::string name = "NUSK Virtual Device";
  std::vector<uint32_t> input_streams{8};  // channel count of each input stream
  std::vector<uint32_t> output_streams{8};
  double sample_rate = 48000;
  uint32_t buffer_frames = 256;
  uint32_t min_buffer_frames = 16;  // set_buffer_frame_size refuses sizes outside this range
  uint32_t max_buffer_frames = 8192;
};

// Adds a virtual device; returns its id.
DeviceId add(const Profile& profile);
bool remove(DeviceId id);
// Back to the initial state: only the default device, in clock mode, no faults, real devices on.
// Units must have been disposed before.
void reset();

// Step mode stops the device's clock thread; cycles then run only through step().
void set_step_mode(DeviceId id, bool on);
// Runs one cycle of `frames` frames (0: the device's buffer size). False when the device is
// unknown or not in step mode.
bool step(DeviceId id, uint32_t frames = 0);
// Number of cycles the device has run.
uint64_t cycles(DeviceId id);
// Number of units running on the device.
size_t running_units(DeviceId id);

// Changes the device's sample rate, as a sound server restarted at another rate would.
void set_sample_rate(DeviceId id, double rate);
// The device stops serving its running units, as a sound server that shuts down does: they are
// marked lost with `reason` and get no more cycles. The device itself stays listed.
void disconnect(DeviceId id, std::string_view reason);

// Queues interleaved input samples, at the device's total input channel count.
void feed_input(DeviceId id, std::span<const float> interleaved);
// Keeps (or stops keeping) what the device outputs, interleaved at its total output channel count.
void set_output_capture(DeviceId id, bool on);
std::vector<float> take_output(DeviceId id);

enum class Call {
  DefaultInputDevice, DefaultOutputDevice, DeviceListSize, DeviceList, DeviceName, StreamCount,
  StreamConfiguration, NominalSampleRate, SetBufferFrameSize, BufferFrameSize, FindComponent,
  UnitNew, UnitInitialize, UnitUninitialize, UnitDispose, UnitSetEnableIo, UnitSetCurrentDevice,
  UnitSetStreamFormat, UnitGetStreamFormat, UnitBufferFrameSize, UnitSetInputCallback,
  UnitSetRenderCallback, UnitRender, UnitStart, UnitStop,
};

// The next calls of `call` fail with `status` (FindComponent finds nothing). With `device`, only
// calls about that device count (for unit calls: the device the unit is bound to; for
// unit_set_current_device: the device being bound). The first `skip` matching calls pass; then
// `times` calls fail.
struct Fault {
  Call call;
  OsStatus status = kErrBackend;
  std::optional<DeviceId> device;
  uint32_t skip = 0;
  uint32_t times = UINT32_MAX;
};
void inject_fault(const Fault& fault);
void clear_faults();

// Whether real devices (RtAudio) are listed and used; on by default.
void set_real_devices_enabled(bool on);

}  // namespace nusk_platform::audio::virtual_device
