#pragma once
// The audio hardware layer: devices, their properties, and I/O units that run callbacks.
//
// Devices are addressed by 32-bit ids (0 means "no device"). Two backends sit behind these calls:
// virtual devices, always present, and real devices through RtAudio (JACK, PulseAudio, ALSA).
// The device list holds the real devices first, then the virtual ones; the virtual device is the
// default device only when no real device exists. A sound server that runs but does not answer
// within a bound (a JACK server busy or stalled) has devices nobody can look at: while it does not
// answer, asking for the default device fails with kErrNoAnswer instead of giving the virtual
// device, and so does every call on one of its devices. The program's own JACK clients (its streams
// and MIDI outputs) are no devices: they are left out of the list and never the default, while
// the devices after them keep the ids their place in the audio system gives them.
//
// Every call returns a numeric status: 0 for success, one of the negative codes below otherwise.
// Calls are made from ordinary threads, except unit_render, which an input callback calls on the
// unit's I/O thread.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace nusk_platform::audio {

using DeviceId = uint32_t;
using OsStatus = int32_t;

inline constexpr DeviceId kNoDevice = 0;

// Real devices have ids from this base upwards (the base plus the audio system's device index);
// ids below it are virtual devices.
inline constexpr DeviceId kRealDeviceBase = 0x10000;
inline bool is_real_device(DeviceId id) { return id >= kRealDeviceBase; }
// Whether this process has seen real devices, or a sound server that runs and did not answer,
// at any look at the devices: the virtual device then only stands in for them.
bool real_devices_seen();

inline constexpr OsStatus kOk = 0;
inline constexpr OsStatus kErrUnknownDevice = -1001;     // no device has this id
inline constexpr OsStatus kErrInvalidParameter = -1002;  // a bad scope, element, value or size
inline constexpr OsStatus kErrUnsupported = -1003;       // the device cannot do this
inline constexpr OsStatus kErrBackend = -1004;           // the device backend reported a failure
inline constexpr OsStatus kErrInvalidUnit = -1005;       // a null or disposed unit
inline constexpr OsStatus kErrNotInitialised = -1006;    // the unit was not initialised
inline constexpr OsStatus kErrBusy = -1007;              // the unit is running
inline constexpr OsStatus kErrNoConnection = -1008;      // the unit has no device or no enabled side
inline constexpr OsStatus kErrNoAnswer = -1009;          // the device's sound server did not answer in time
inline constexpr OsStatus kErrFormatNotSupported = -10868;

// Why a call of this thread failed with `status`, in words an engineer can act on: the reason the
// backend gave for the last failure with that status on this thread (the JACK server went away,
// refused the client, runs at another rate, …), else what the code means; empty for a code this
// layer does not give.
std::string failure_reason(OsStatus status);

enum class Scope : uint32_t { Global = 0, Input = 1, Output = 2 };

// Elements of an I/O unit: element 1 is the device input (capture), element 0 the device output.
inline constexpr uint32_t kOutputElement = 0;
inline constexpr uint32_t kInputElement = 1;

// ---- System and devices -------------------------------------------------------------------------

// The next call looks at the real devices afresh instead of using the look of the last moment
// (the look is kept for a second, since every look opens connections to the sound server; a look
// that lost the JACK server the look before had found is not kept).
void look_at_devices_again();
OsStatus default_input_device(DeviceId& out);
OsStatus default_output_device(DeviceId& out);
// Byte size of the device list: 4 bytes per device id.
OsStatus device_list_size(uint32_t& bytes);
// Fills `ids` with up to ids.size() device ids; `count` receives the number written.
OsStatus device_list(std::span<DeviceId> ids, uint32_t& count);
// The device's name as the backend reports it (bytes, normally UTF-8).
OsStatus device_name(DeviceId id, std::string& out);
// The name of the audio system the device belongs to: "JACK", "PulseAudio", "ALSA" or
// "virtual device".
OsStatus device_backend(DeviceId id, std::string& out);
// Number of streams the device has on one side (Input or Output scope); 0 for none.
OsStatus stream_count(DeviceId id, Scope scope, uint32_t& count);
// Channel count of each of the first channels.size() streams on one side.
OsStatus stream_configuration(DeviceId id, Scope scope, std::span<uint32_t> channels);
OsStatus nominal_sample_rate(DeviceId id, double& out);
OsStatus set_buffer_frame_size(DeviceId id, uint32_t frames);
OsStatus buffer_frame_size(DeviceId id, uint32_t& out);

// ---- I/O units ----------------------------------------------------------------------------------

// Sample format of one side of a unit. Only linear PCM, 32-bit float, packed and interleaved is
// accepted: format_id kFormatLinearPcm, format_flags kFormatFlagsFloatPacked, bits 32, one frame
// per packet, 4 × channels bytes per frame and per packet.
struct StreamFormat {
  double sample_rate = 0;
  uint32_t format_id = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_packet = 0;
  uint32_t frames_per_packet = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
  uint32_t reserved = 0;
};
inline constexpr uint32_t kFormatLinearPcm = 0x6C70636D;  // "lpcm"
inline constexpr uint32_t kFormatFlagFloat = 1;
inline constexpr uint32_t kFormatFlagPacked = 8;
inline constexpr uint32_t kFormatFlagsFloatPacked = kFormatFlagFloat | kFormatFlagPacked;

// The format above for `channels` interleaved float channels at `rate`.
StreamFormat float_format(uint32_t channels, double rate);
// True when `f` is linear PCM, 32-bit float, packed and interleaved with consistent sizes.
bool is_interleaved_float(const StreamFormat& f);

// One interleaved buffer of samples.
struct AudioBuffer {
  uint32_t channels = 0;
  uint32_t byte_size = 0;
  void* data = nullptr;
};

// Cycle details handed to callbacks and passed back to unit_render.
struct TimeStamp {
  double sample_time = 0;  // frames since the unit started
};
using RenderFlags = uint32_t;

// Called on the I/O thread when captured input is ready; fetch it with unit_render.
using InputProc = OsStatus (*)(void* context, RenderFlags* flags, const TimeStamp* time,
                               uint32_t bus, uint32_t frames);
// Called on the I/O thread to fill `out` with `frames` frames of output.
using RenderProc = OsStatus (*)(void* context, RenderFlags* flags, const TimeStamp* time,
                                uint32_t bus, uint32_t frames, AudioBuffer* out);

struct UnitImpl;
using Unit = UnitImpl*;
struct ComponentImpl;
using Component = const ComponentImpl*;

// The I/O unit component; null when none is available.
Component find_io_component();
OsStatus unit_new(Component component, Unit& out);
OsStatus unit_initialize(Unit unit);
OsStatus unit_uninitialize(Unit unit);
// Stops the unit if needed and frees it; the handle is invalid afterwards.
OsStatus unit_dispose(Unit unit);
// Enables (1) or disables (0) one side: Input scope element 1 for capture, Output scope
// element 0 for playback. A new unit plays back and does not capture.
OsStatus unit_set_enable_io(Unit unit, Scope scope, uint32_t element, uint32_t enable);
OsStatus unit_set_current_device(Unit unit, DeviceId device);
// The client format: capture on Output scope element 1, playback on Input scope element 0.
// A channel count above the device's is lowered to the device's; read it back to see.
OsStatus unit_set_stream_format(Unit unit, Scope scope, uint32_t element, const StreamFormat& f);
// Takes the process-wide unit lock, like every unit call but unit_render: not for an I/O thread.
OsStatus unit_get_stream_format(Unit unit, Scope scope, uint32_t element, StreamFormat& out);
// The buffer frame size of the unit's device.
OsStatus unit_buffer_frame_size(Unit unit, uint32_t& out);
OsStatus unit_set_input_callback(Unit unit, InputProc proc, void* context);
OsStatus unit_set_render_callback(Unit unit, RenderProc proc, void* context);
// From inside an input callback: copies the cycle's captured frames into `out` (interleaved at
// the capture format's channel count; out.byte_size must be frames × channels × 4).
OsStatus unit_render(Unit unit, RenderFlags* flags, const TimeStamp* time, uint32_t bus,
                     uint32_t frames, AudioBuffer& out);
OsStatus unit_start(Unit unit);
// Stops the unit; when it returns, no callback of the unit is running or will run.
OsStatus unit_stop(Unit unit);
// Whether the device stopped serving the running unit (its sound server went away, the device
// reported an error, libjack freed the unit's JACK client, or a real device ran no cycle for
// kRealStallLimit) and, when it did, why. A lost unit stays lost until it is disposed; its
// callbacks no longer run. Called by the unit's owner only (it keeps the stall rule's count).
OsStatus unit_lost(Unit unit, bool& lost, std::string& reason);

// What is known at once of whether a device stopped serving a unit, for any thread.
struct UnitLoss;
// The unit's loss record, kept by whoever holds it (also after the unit is disposed); null for an
// invalid unit.
std::shared_ptr<UnitLoss> unit_loss(Unit unit);
// Whether `loss` says the device stopped serving its unit as far as that is known at once (a
// sound server's shutdown notice, a device error, libjack freeing the unit's JACK client: not the
// stall rule of unit_lost) and, when it did, why. Thread-safe; does not wait (a short lock at most).
bool known_lost(UnitLoss& loss, std::string& reason);

}  // namespace nusk_platform::audio
