#include "audio_engine/stream.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "audio_engine/device.hpp"
#include "audio_engine/realtime.hpp"
#include "core/log.hpp"

namespace nusk_audio_engine::stream {

namespace hal = nusk_platform::audio;
using nusk_core::display_f64;
using nusk_core::Error;
using nusk_core::LogLevel;
using nusk_core::logf;
using nusk_core::audio_types::ChannelMapping;
using nusk_core::audio_types::StreamConfig;

namespace {

constexpr std::string_view kTarget = "nusk_audio_engine::stream";
constexpr auto kRelaxed = std::memory_order_relaxed;

// Each audio thread flushes denormals to zero from its first cycle on.
void audio_thread_setup() {
  thread_local bool done = false;
  if (!done) {
    realtime::enable_flush_to_zero();
    done = true;
  }
}

// ": <why in words> (status: N)" (the audio layer's reason for this thread's failure), or
// " (status: N)" for a code it gives no words for.
std::string status_note(hal::OsStatus status) {
  const std::string why = hal::failure_reason(status);
  if (why.empty()) return fmt::format(" (status: {})", status);
  return fmt::format(": {} (status: {})", why, status);
}

Error unit_error(std::string_view what, hal::OsStatus status) {
  return Error(fmt::format("{} failed{}", what, status_note(status)));
}

// The part of start that differs between the capture and the playback unit.
struct UnitSide {
  bool capture;
  hal::DeviceId device;
  uint32_t requested;
  double rate;
  std::string_view backend;  // the audio system of the device, for the log lines
};

// The audio system a device belongs to ("JACK", "ALSA", "PulseAudio", "virtual device").
std::string backend_of(hal::DeviceId device) {
  std::string name;
  if (hal::device_backend(device, name) != hal::kOk) name = "audio device";
  return name;
}

std::string_view side_name(bool capture) { return capture ? "capture" : "playback"; }

// Finds, creates and initialises a unit, binds the device, sets the client format and reads it
// back. Returns the unit and the accepted channel count.
nusk_core::Result<std::pair<HalUnit, uint32_t>> open_unit(const UnitSide& s) {
  const auto name = side_name(s.capture);
  hal::Component component = hal::find_io_component();
  if (component == nullptr) return Error("No matching default audio unit found");
  hal::Unit raw = nullptr;
  if (hal::OsStatus st = hal::unit_new(component, raw); st != hal::kOk)
    return unit_error(fmt::format("Creating the {} unit", name), st);
  HalUnit unit(raw);
  if (hal::OsStatus st = hal::unit_initialize(raw); st != hal::kOk)
    return unit_error(fmt::format("Initialising the {} unit", name), st);
  if (s.capture) {
    if (hal::OsStatus st = hal::unit_set_enable_io(raw, hal::Scope::Input, hal::kInputElement, 1);
        st != hal::kOk)
      return unit_error("Enabling input on the capture unit", st);
    if (hal::OsStatus st = hal::unit_set_enable_io(raw, hal::Scope::Output, hal::kOutputElement, 0);
        st != hal::kOk)
      return unit_error("Disabling output on the capture unit", st);
  }
  if (hal::OsStatus st = hal::unit_set_current_device(raw, s.device); st != hal::kOk)
    return unit_error(fmt::format("Setting device {} on the {} unit", s.device, name), st);
  const hal::Scope scope = s.capture ? hal::Scope::Output : hal::Scope::Input;
  const uint32_t element = s.capture ? hal::kInputElement : hal::kOutputElement;
  if (hal::OsStatus st = hal::unit_set_stream_format(raw, scope, element, hal::float_format(s.requested, s.rate));
      st != hal::kOk)
    return unit_error(fmt::format("Setting the {} stream format", name), st);
  hal::StreamFormat f;
  if (hal::OsStatus st = hal::unit_get_stream_format(raw, scope, element, f); st != hal::kOk)
    return unit_error(fmt::format("Reading back the {} stream format", name), st);
  logf(LogLevel::Info, kTarget, "{} ASBD readback: channels={}, rate={}, bits={}, format_flags=0x{:X}",
       s.capture ? "Input" : "Output", f.channels_per_frame, display_f64(f.sample_rate),
       f.bits_per_channel, f.format_flags);
  if (f.channels_per_frame != s.requested)
    logf(LogLevel::Warn, kTarget, "{} changed {} channel count: requested={}, accepted={}", s.backend,
         s.capture ? "input" : "output", s.requested, f.channels_per_frame);
  return std::pair<HalUnit, uint32_t>(std::move(unit), f.channels_per_frame);
}

// The device given in the settings, else the system default.
nusk_core::Result<hal::DeviceId> resolve_device(const std::optional<uint32_t>& configured, bool input) {
  if (configured) return *configured;
  hal::DeviceId id = hal::kNoDevice;
  hal::OsStatus st = input ? hal::default_input_device(id) : hal::default_output_device(id);
  const char* side = input ? "input" : "output";
  if (st != hal::kOk) return Error(fmt::format("Failed to get default {} device{}", side, status_note(st)));
  if (id == hal::kNoDevice) return Error(fmt::format("No default {} device available", side));
  return id;
}

void set_buffer_size(hal::DeviceId device, uint32_t frames, const char* side) {
  if (hal::OsStatus st = hal::set_buffer_frame_size(device, frames); st != hal::kOk) {
    logf(LogLevel::Warn, kTarget, "Could not set {} buffer size to {}: {}", side, frames,
         fmt::format("Failed to set buffer frame size to {} for device {} (status: {})", frames,
                     device, st));
  } else {
    logf(LogLevel::Info, kTarget, "Set {} device buffer frame size to {}", side, frames);
  }
}

// Step 7: the output device's own rate when it can be read (`from_device` then true), else the
// configured one.
double rate_of(hal::DeviceId out_dev, double configured, bool& from_device) {
  double rate = 0;
  from_device = hal::nominal_sample_rate(out_dev, rate) == hal::kOk;
  return from_device ? rate : configured;
}

uint32_t read_buffer_size(hal::DeviceId device) {
  uint32_t frames = 0;
  return hal::buffer_frame_size(device, frames) == hal::kOk ? frames : 0;
}

}  // namespace

double device_sample_rate(const StreamConfig& config) {
  hal::look_at_devices_again();
  auto out_dev = resolve_device(config.output_device_id, false);
  if (!out_dev.ok()) return config.sample_rate;
  bool from_device = false;
  return rate_of(*out_dev, config.sample_rate, from_device);
}

nusk_core::Status check_stream_config(const StreamConfig& c) {
  if (!(c.sample_rate >= kMinSampleRate && c.sample_rate <= kMaxSampleRate))
    return Error(fmt::format("Invalid sample rate {} Hz: it must lie between 8000 and 384000 Hz",
                             display_f64(c.sample_rate)));
  if (c.buffer_size < kMinBufferSize || c.buffer_size > kMaxBufferSize)
    return Error(fmt::format("Invalid buffer size {}: it must lie between 16 and 8192 frames",
                             c.buffer_size));
  for (auto [side, count, mapping] :
       {std::tuple{"input", c.input_channels, &c.input_mapping},
        std::tuple{"output", c.output_channels, &c.output_mapping}}) {
    if (count > kMaxChannels)
      return Error(fmt::format("Invalid {} channel count {}: at most 256 channels", side, count));
    if (mapping->size() > kMaxChannels)
      return Error(fmt::format("Invalid {} mapping: {} entries, at most 256", side, mapping->size()));
    for (const ChannelMapping& m : *mapping)
      if (m.device_channel >= kMaxChannels || m.device_channel + (m.stereo ? 2 : 1) > kMaxChannels)
        return Error(fmt::format("Invalid {} mapping: device channel {}{} is beyond channel 256",
                                 side, m.device_channel, m.stereo ? " (stereo)" : ""));
  }
  return {};
}

uint64_t requested_channels(const std::vector<ChannelMapping>& mapping, uint32_t fallback) {
  if (mapping.empty()) return fallback;
  uint64_t most = 0;
  for (const ChannelMapping& m : mapping) most = std::max(most, m.device_channel + 1 + (m.stereo ? 1 : 0));
  return most;
}

bool InputDiagnostic::flush() {
  if (!ready.exchange(false, std::memory_order_acquire)) return false;
  logf(LogLevel::Info, kTarget,
       "[DIAG] Input callback: buf_len={}, stride={}, num_frames={}, tb_ch={}, tb_buf_size={}",
       buf_len.load(kRelaxed), stride.load(kRelaxed), num_frames.load(kRelaxed),
       channels.load(kRelaxed), block_buf_size.load(kRelaxed));
  return true;
}

// ---- Callbacks (real-time: no lock, no log, allocation only to grow) ------------------------------

hal::OsStatus input_callback(void* context, hal::RenderFlags* flags, const hal::TimeStamp* time,
                             uint32_t bus, uint32_t frames) {
  audio_thread_setup();
  auto& ctx = *static_cast<InputCallbackContext*>(context);
  if (frames != ctx.capture_frames) {
    // The unit's format cannot change while it runs: the channel count read back when the stream
    // started holds. Asking the audio layer again would take its lock on this thread.
    ctx.capture.resize(size_t{frames} * ctx.capture_channels);
    ctx.capture_frames = frames;
  }
  const size_t len = size_t{frames} * ctx.capture_channels;
  hal::AudioBuffer buf{ctx.capture_channels, static_cast<uint32_t>(len * 4), ctx.capture.data()};
  if (hal::OsStatus st = hal::unit_render(ctx.unit, flags, time, bus, frames, buf); st != hal::kOk)
    return st;
  InputDiag diag;
  const bool first = !ctx.diag->logged.load(kRelaxed);
  deliver_input(*ctx.input_buffer, std::span<const float>(ctx.capture.data(), len), ctx.stride,
                ctx.channels, first ? &diag : nullptr);
  if (first) {
    ctx.diag->logged.store(true, kRelaxed);
    ctx.diag->buf_len.store(diag.buf_len, kRelaxed);
    ctx.diag->stride.store(diag.stride, kRelaxed);
    ctx.diag->num_frames.store(diag.num_frames, kRelaxed);
    ctx.diag->channels.store(diag.channels, kRelaxed);
    ctx.diag->block_buf_size.store(diag.block_buf_size, kRelaxed);
    ctx.diag->ready.store(true, std::memory_order_release);
  }
  return hal::kOk;
}

hal::OsStatus render_callback(void* context, hal::RenderFlags*, const hal::TimeStamp*, uint32_t,
                              uint32_t frames, hal::AudioBuffer* out) {
  audio_thread_setup();
  auto& ctx = *static_cast<render::RenderContext*>(context);
  return render::render_cycle(ctx, frames,
                              render::OutputBuffer{static_cast<float*>(out->data), out->channels,
                                                   out->byte_size});
}

// ---- Units --------------------------------------------------------------------------------------

HalUnit::HalUnit(HalUnit&& o) noexcept
    : unit_(std::exchange(o.unit_, nullptr)),
      context_(std::exchange(o.context_, nullptr)),
      deleter_(std::exchange(o.deleter_, nullptr)) {}

HalUnit& HalUnit::operator=(HalUnit&& o) noexcept {
  if (this != &o) {
    release();
    unit_ = std::exchange(o.unit_, nullptr);
    context_ = std::exchange(o.context_, nullptr);
    deleter_ = std::exchange(o.deleter_, nullptr);
  }
  return *this;
}

void HalUnit::free_context() {
  if (context_ != nullptr && deleter_ != nullptr) deleter_(context_);
  context_ = nullptr;
  deleter_ = nullptr;
}

// The context goes last: disposing stops a unit whose stop failed, so no callback can still
// be using the context when it is freed.
void HalUnit::release() {
  if (unit_ != nullptr) {
    (void)hal::unit_stop(unit_);
    (void)hal::unit_uninitialize(unit_);
    (void)hal::unit_dispose(unit_);
    unit_ = nullptr;
  }
  free_context();
}

// ---- Start and release --------------------------------------------------------------------------

namespace {

// The devices a stream opens, and the audio system each belongs to.
struct StreamDevices {
  hal::DeviceId in_dev = hal::kNoDevice;
  hal::DeviceId out_dev = hal::kNoDevice;
  std::string in_backend;
  std::string out_backend;
};

// The configured devices, else the defaults.
nusk_core::Result<StreamDevices> choose_devices(const StreamConfig& config) {
  auto input_device = resolve_device(config.input_device_id, true);
  if (!input_device.ok()) return input_device.take_error();
  auto output_device = resolve_device(config.output_device_id, false);
  if (!output_device.ok()) return output_device.take_error();
  const hal::DeviceId in_dev = *input_device;
  const hal::DeviceId out_dev = *output_device;
  // An output device that does not exist fails as its playback unit would, before the capture
  // unit starts: nothing runs, and the failure is not taken for the capture side's (on a sound
  // server that runs at another rate than the configured one, which the missing device could not
  // give, the capture unit would fail first).
  // Likewise one whose sound server does not answer.
  std::string out_name;
  if (const hal::OsStatus st = hal::device_name(out_dev, out_name); st == hal::kErrUnknownDevice || st == hal::kErrNoAnswer)
    return unit_error(fmt::format("Setting device {} on the playback unit", out_dev), st);
  return StreamDevices{in_dev, out_dev, backend_of(in_dev), backend_of(out_dev)};
}

// The channel counts and the rate the units are asked for.
struct StreamShape {
  uint32_t in_requested = 0;  // at most 256 each (checked before)
  uint32_t out_requested = 0;
  uint32_t in_native = 0;  // the devices' own counts, for the log lines only
  uint32_t out_native = 0;
  double rate = 0;
};

uint32_t native_channels(hal::DeviceId device, bool input, uint32_t fallback) {
  auto native = device::get_channel_count(device, input);
  return native.ok() ? *native : fallback;
}

// The sample rate is the output device's own when it can be read.
StreamShape shape_of(const StreamConfig& config, const StreamDevices& d) {
  StreamShape shape;
  shape.in_requested = static_cast<uint32_t>(requested_channels(config.input_mapping, config.input_channels));
  shape.out_requested = static_cast<uint32_t>(requested_channels(config.output_mapping, config.output_channels));
  shape.in_native = native_channels(d.in_dev, true, config.input_channels);
  shape.out_native = native_channels(d.out_dev, false, config.output_channels);
  bool from_device = false;
  shape.rate = rate_of(d.out_dev, config.sample_rate, from_device);
  if (from_device && std::fabs(shape.rate - config.sample_rate) > 1.0)
    logf(LogLevel::Warn, kTarget, "Device sample rate ({} Hz) differs from config ({} Hz) — using device rate",
         display_f64(shape.rate), display_f64(config.sample_rate));
  return shape;
}

// Asks each device for the buffer frame size and logs what they read back.
void set_buffer_sizes(const StreamDevices& d, uint32_t frames) {
  set_buffer_size(d.in_dev, frames, "input");
  if (d.out_dev != d.in_dev) set_buffer_size(d.out_dev, frames, "output");
  const uint32_t in_frames = read_buffer_size(d.in_dev);
  const uint32_t out_frames = read_buffer_size(d.out_dev);
  logf(LogLevel::Info, kTarget, "Buffer sizes — requested: {}, actual input: {}, actual output: {}",
       frames, in_frames, out_frames);
}

// Opens the capture unit, installs the input callback and starts the unit; the unit and the
// channel count it accepted. It starts before the playback unit: the render cycle reads what it
// captures.
nusk_core::Result<std::pair<HalUnit, uint32_t>> start_capture(const StreamDevices& d, const StreamShape& shape,
                                                              const std::shared_ptr<SharedInputBuffer>& input_buffer,
                                                              const std::shared_ptr<InputDiagnostic>& diag) {
  auto capture = open_unit(UnitSide{true, d.in_dev, shape.in_requested, shape.rate, d.in_backend});
  if (!capture.ok()) return capture.take_error();
  HalUnit input_unit = std::move(capture->first);
  const uint32_t in_accepted = capture->second;

  auto ctx = std::make_unique<InputCallbackContext>();
  ctx->input_buffer = input_buffer;
  ctx->diag = diag;
  ctx->stride = in_accepted;
  ctx->channels = shape.in_requested;
  ctx->unit = input_unit.get();
  uint32_t unit_frames = 0;
  if (hal::unit_buffer_frame_size(input_unit.get(), unit_frames) != hal::kOk) unit_frames = 0;
  ctx->capture_channels = in_accepted;
  ctx->capture_frames = unit_frames;
  ctx->capture.resize(size_t{unit_frames} * in_accepted);
  InputCallbackContext* raw = input_unit.own_context(std::move(ctx));
  if (hal::OsStatus st = hal::unit_set_input_callback(input_unit.get(), input_callback, raw); st != hal::kOk)
    return unit_error("Installing the input callback", st);
  if (hal::OsStatus st = hal::unit_start(input_unit.get()); st != hal::kOk)
    return unit_error("Starting the capture unit", st);
  logf(LogLevel::Info, kTarget,
       "{} input started: device={}, native_ch={}, requested_ch={}, accepted_ch={}, rate={}", d.in_backend, d.in_dev,
       shape.in_native, shape.in_requested, in_accepted, display_f64(shape.rate));
  return std::pair<HalUnit, uint32_t>(std::move(input_unit), in_accepted);
}

// What start was given for the render cycle, with the ring ends and the running flag it shares.
struct RenderOwned {
  mixer::Mixer mixer;
  std::vector<playback::FileTrackBuffer> file_tracks;
  std::shared_ptr<playback::PlaybackState> playback;
  std::shared_ptr<recording::RecordingState> recording;
  std::optional<recording::AudioRingPair> recording_ring;
  std::optional<click::ClickGenerator> click;
  std::shared_ptr<std::atomic<bool>> running;
  ControlConsumer control_consumer;
  MeterProducer meter_producer;
};

// The render context: everything the render cycle owns from now on.
std::unique_ptr<render::RenderContext> render_context(const StreamConfig& config, RenderOwned owned,
                                                      const std::shared_ptr<SharedInputBuffer>& input_buffer,
                                                      const std::shared_ptr<render::RenderDiagnostic>& diag,
                                                      uint32_t out_accepted) {
  auto ctx = std::make_unique<render::RenderContext>();
  ctx->input_mapping = config.input_mapping;
  ctx->output_mapping = config.output_mapping;
  const size_t sources = config.input_mapping.size() + owned.file_tracks.size() + (owned.click ? 1 : 0);
  ctx->source_l.assign(sources, std::vector<float>(config.buffer_size, 0.0f));
  ctx->source_r.assign(sources, std::vector<float>(config.buffer_size, 0.0f));
  ctx->mixer = std::move(owned.mixer);
  ctx->file_tracks = std::move(owned.file_tracks);
  ctx->click = std::move(owned.click);
  ctx->recording_ring = std::move(owned.recording_ring);
  ctx->running = std::move(owned.running);
  ctx->control_consumer = std::move(owned.control_consumer);
  ctx->meter_producer = std::move(owned.meter_producer);
  ctx->playback = std::move(owned.playback);
  ctx->recording = std::move(owned.recording);
  ctx->input_buffer = input_buffer;
  ctx->diag = diag;
  ctx->output_channels = out_accepted;
  // Track channels, song length and each track channel's stereo flag and pan cache.
  ctx->finish_setup();
  return ctx;
}

// Opens the playback unit, hands the render cycle its context, installs the render callback and
// starts the unit; the unit and the channel count it accepted.
nusk_core::Result<std::pair<HalUnit, uint32_t>> start_playback(const StreamConfig& config, const StreamDevices& d,
                                                               const StreamShape& shape, RenderOwned owned,
                                                               const std::shared_ptr<SharedInputBuffer>& input_buffer,
                                                               const std::shared_ptr<render::RenderDiagnostic>& diag) {
  auto playback_unit = open_unit(UnitSide{false, d.out_dev, shape.out_requested, shape.rate, d.out_backend});
  if (!playback_unit.ok()) return playback_unit.take_error();
  HalUnit output_unit = std::move(playback_unit->first);
  const uint32_t out_accepted = playback_unit->second;

  render::RenderContext* raw =
      output_unit.own_context(render_context(config, std::move(owned), input_buffer, diag, out_accepted));
  if (hal::OsStatus st = hal::unit_set_render_callback(output_unit.get(), render_callback, raw); st != hal::kOk)
    return unit_error("Installing the render callback", st);
  if (hal::OsStatus st = hal::unit_start(output_unit.get()); st != hal::kOk)
    return unit_error("Starting the playback unit", st);
  logf(LogLevel::Info, kTarget,
       "{} output started: device={}, native_ch={}, requested_ch={}, accepted_ch={}, rate={}", d.out_backend,
       d.out_dev, shape.out_native, shape.out_requested, out_accepted, display_f64(shape.rate));
  return std::pair<HalUnit, uint32_t>(std::move(output_unit), out_accepted);
}

}  // namespace

nusk_core::Result<AudioStream::Started> AudioStream::start(
    StreamConfig config, mixer::Mixer mixer, std::vector<playback::FileTrackBuffer> file_tracks,
    std::shared_ptr<playback::PlaybackState> playback,
    std::shared_ptr<recording::RecordingState> recording,
    std::optional<recording::AudioRingPair> recording_ring, std::optional<click::ClickGenerator> click) {
  if (auto checked = check_stream_config(config); !checked.ok()) return checked.take_error();

  // The running flag and the two rings.
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto [control_producer, control_consumer] = make_control_ring();
  auto [meter_producer, meter_consumer] = make_meter_ring();

  auto devices = choose_devices(config);
  if (!devices.ok()) return devices.take_error();
  const StreamShape shape = shape_of(config, *devices);
  set_buffer_sizes(*devices, config.buffer_size);

  // The triple buffer the input callback hands its frames to the render cycle through.
  auto input_buffer = std::make_shared<SharedInputBuffer>(shape.in_requested, config.buffer_size);
  auto input_diag = std::make_shared<InputDiagnostic>();
  auto capture = start_capture(*devices, shape, input_buffer, input_diag);
  if (!capture.ok()) return capture.take_error();
  HalUnit input_unit = std::move(capture->first);

  auto render_diag = std::make_shared<render::RenderDiagnostic>();
  RenderOwned owned{std::move(mixer), std::move(file_tracks), std::move(playback), std::move(recording),
                    std::move(recording_ring), std::move(click), running, std::move(control_consumer),
                    std::move(meter_producer)};
  auto output = start_playback(config, *devices, shape, std::move(owned), input_buffer, render_diag);
  if (!output.ok()) return output.take_error();

  // The stream, with the ends the server keeps.
  std::unique_ptr<AudioStream> stream(new AudioStream());
  stream->input_unit.emplace(std::move(input_unit));
  stream->output_unit = std::move(output->first);
  stream->running = std::move(running);
  stream->meter_consumer = std::move(meter_consumer);
  stream->input_device = devices->in_dev;
  stream->output_device = devices->out_dev;
  const std::string& in_backend = devices->in_backend;
  const std::string& out_backend = devices->out_backend;
  stream->backend = in_backend == out_backend ? in_backend : in_backend + " and " + out_backend;
  stream->input_diag_ = std::move(input_diag);
  stream->render_diag_ = std::move(render_diag);
  for (const HalUnit* u : {&*stream->input_unit, &stream->output_unit})
    if (auto loss = hal::unit_loss(u->get())) stream->watch_->units_.push_back(std::move(loss));
  return Started{std::move(stream), std::move(control_producer), shape.rate};
}

void AudioStream::flush_diagnostics() {
  if (input_diag_) input_diag_->flush();
  if (render_diag_) render_diag_->flush();
}

bool AudioStream::lost(std::string& reason) const {
  for (const HalUnit* u : {input_unit ? &*input_unit : nullptr, &output_unit}) {
    bool lost = false;
    if (u != nullptr && u->get() != nullptr && hal::unit_lost(u->get(), lost, reason) == hal::kOk && lost)
      return true;
  }
  return false;
}

bool StreamWatch::lost(std::string& reason) const {
  for (const auto& loss : units_)
    if (hal::known_lost(*loss, reason)) return true;
  return false;
}

AudioStream::~AudioStream() {
  if (running) running->store(false, kRelaxed);
  flush_diagnostics();
  logf(LogLevel::Info, kTarget, "AudioStream dropped, stopping {} units", backend);
  if (input_unit) input_unit->release();
  output_unit.release();
}

}  // namespace nusk_audio_engine::stream
