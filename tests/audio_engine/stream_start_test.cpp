// Starting and releasing the audio stream on virtual devices in step mode: every log line, the
// channel and rate rules, buffer sizes, and the clean-up after each failing step.
#include <gtest/gtest.h>

#include <cmath>

#include "devices_support.hpp"

namespace devices_test {
namespace {

// Starts streams through StreamInputs on virtual devices and checks three visible results: the
// returned value or error message, the captured log lines, and the number of units still running.
// A test shapes the backend first, by adding a vd::Profile or injecting a vd::Fault, then edits
// in.config and calls start(). Devices, faults and the log are shared by the cases of a table, so
// the loops reset or clear what they depend on before starting again. Failure tests then check
// that nothing was left running or logged.
class StreamStart : public VirtualDevices {};

// Target text between the level and the message of each expected line. It is a std::string so that
// "INFO " + kS concatenates, which two plain literals could not do with +.
const std::string kS = "nusk_audio_engine::stream: ";

TEST_F(StreamStart, DefaultDevicesLogEveryStepAndReleaseStopsBothUnits) {
  StreamInputs in;
  auto started = in.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(started->sample_rate, 48000.0);
  // Capture and playback are separate units, so one device serving both directions counts two.
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 2u);
  // Comparing the whole vector fixes the order and rules out extra lines. Both directions use
  // device 2, so only the input side logs a buffer size being set.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO " + kS + "Set input device buffer frame size to 256",
                         "INFO " + kS + "Buffer sizes — requested: 256, actual input: 256, actual output: 256",
                         "INFO " + kS + "Input ASBD readback: channels=2, rate=48000, bits=32, format_flags=0x9",
                         "INFO " + kS + "virtual device input started: device=2, native_ch=8, requested_ch=2, accepted_ch=2, rate=48000",
                         "INFO " + kS + "Output ASBD readback: channels=2, rate=48000, bits=32, format_flags=0x9",
                         "INFO " + kS + "virtual device output started: device=2, native_ch=8, requested_ch=2, accepted_ch=2, rate=48000",
                     }));
  // Start-up lines are dropped here so that the next comparison sees only what the release logs.
  log.clear();
  started->stream.reset();
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO " + kS + "AudioStream dropped, stopping virtual device units"});
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 0u);
}

TEST_F(StreamStart, RequestedChannelsFollowTheMappingElseTheCount) {
  struct Case {
    std::vector<ChannelMapping> mapping;
    // Counts only while the mapping is empty: the same mapping gives 4 with a count of 1 and of 7,
    // and {5, mono} gives 6 with a count of 0.
    uint32_t channels;
    // Highest mapped device channel plus one, and one more if that entry is stereo: {2, true}
    // covers channels 2 and 3, so 4 channels are requested; {5, false} needs 6.
    uint64_t requested;
  } cases[] = {
      {{{0, false}, {2, true}}, 1, 4},
      {{{0, false}, {2, true}}, 7, 4},
      {{}, 3, 3},
      {{{5, false}}, 0, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream::requested_channels(c.mapping, c.channels), c.requested);
  }
  StreamInputs in(0);
  // The two directions take different routes: the input mapping overrides the count of 1 and asks
  // for 4, while the empty output mapping leaves the count of 6 in force.
  in.config.input_mapping = {{0, false}, {2, true}};
  in.config.input_channels = 1;
  in.config.output_mapping = {};
  in.config.output_channels = 6;
  ASSERT_TRUE(in.start().ok());
  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO " + kS + "virtual device input started: device=2, native_ch=8, requested_ch=4, accepted_ch=4, rate=48000"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO " + kS + "virtual device output started: device=2, native_ch=8, requested_ch=6, accepted_ch=6, rate=48000"), l.end());
}

TEST_F(StreamStart, DeviceRateIsUsedAndAWarningOnlyBeyondOneHertz) {
  struct Case {
    double device_rate;
    // When false, reading the nominal rate fails with a fault and start() falls back to the
    // configured 48000 without a warning.
    bool rate_readable;
    double expected;
    // The limit applies to the distance from the configured 48000: 48000.5 is 0.5 Hz off and is
    // used silently, 48001.5 is 1.5 Hz off and is used with a warning.
    std::vector<std::string> warnings;
  } cases[] = {
      {44100, true, 44100, {"WARN " + kS + "Device sample rate (44100 Hz) differs from config (48000 Hz) — using device rate"}},
      {48000.5, true, 48000.5, {}},
      {48001.5, true, 48001.5, {"WARN " + kS + "Device sample rate (48001.5 Hz) differs from config (48000 Hz) — using device rate"}},
      {44100, false, 48000, {}},
  };
  for (const auto& c : cases) {
    vd::reset();
    // Real devices and step mode are set again after each reset rather than assumed to survive it.
    vd::set_real_devices_enabled(false);
    vd::Profile profile;
    profile.sample_rate = c.device_rate;
    const hal::DeviceId id = vd::add(profile);
    vd::set_step_mode(id, true);
    if (!c.rate_readable) vd::inject_fault({vd::Call::NominalSampleRate, -3, id});
    log.clear();
    StreamInputs in;
    in.config.input_device_id = id;
    in.config.output_device_id = id;
    auto started = in.start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(started->sample_rate, c.expected);
    std::vector<std::string> warnings;
    // rfind with position 0 is a prefix test, so only lines whose level is WARN are kept.
    for (auto& e : lines())
      if (e.rfind("WARN", 0) == 0) warnings.push_back(e);
    EXPECT_EQ(warnings, c.warnings) << c.device_rate;
  }
}

TEST_F(StreamStart, BufferSizeIsSetOncePerDeviceAndRefusalsOnlyWarn) {
  vd::Profile picky;
  // The requested 128 frames lie below this minimum, so the output device refuses them and stays
  // at its own 1024, which the summary line then reports as the actual output size.
  picky.min_buffer_frames = 512;
  picky.buffer_frames = 1024;
  const hal::DeviceId out_dev = vd::add(picky);
  vd::set_step_mode(out_dev, true);
  StreamInputs in;
  in.config.input_device_id = vd::kDefaultDevice;
  // Input and output are different devices here, so each gets its own attempt to set the size.
  in.config.output_device_id = out_dev;
  in.config.buffer_size = 128;
  auto started = in.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto l = lines();
  // Stops the test before l[0] to l[2] are indexed if fewer lines were logged.
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "INFO " + kS + "Set input device buffer frame size to 128");
  EXPECT_EQ(l[1], "WARN " + kS + "Could not set output buffer size to 128: Failed to set buffer frame size to 128 for device " +
                      std::to_string(out_dev) + " (status: -1003)");
  EXPECT_EQ(l[2], "INFO " + kS + "Buffer sizes — requested: 128, actual input: 128, actual output: 1024");
}

TEST_F(StreamStart, SameDeviceSetsTheBufferSizeOnceAndUnreadableSizesCountAsZero) {
  // The default device serves both directions, so this refusal must give a single warning, with
  // the size summary directly after it.
  vd::inject_fault({vd::Call::SetBufferFrameSize, -9, vd::kDefaultDevice});
  // Lets one size read pass and fails the next. The input size is read first and gives 256; the
  // output read fails and is logged as 0, yet the start still succeeds.
  vd::inject_fault({vd::Call::BufferFrameSize, -4, vd::kDefaultDevice, 1, 1});
  StreamInputs in;
  ASSERT_TRUE(in.start().ok());
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], "WARN " + kS + "Could not set input buffer size to 256: Failed to set buffer frame size to 256 for device 2 (status: -9)");
  EXPECT_EQ(l[1], "INFO " + kS + "Buffer sizes — requested: 256, actual input: 256, actual output: 0");
}

TEST_F(StreamStart, FewerAcceptedChannelsWarnAndBecomeTheStride) {
  vd::Profile small;
  // One input stream of two channels and one output stream of one channel, both fewer than the
  // mappings below ask for.
  small.input_streams = {2};
  small.output_streams = {1};
  const hal::DeviceId id = vd::add(small);
  vd::set_step_mode(id, true);
  StreamInputs in(1);
  in.config.input_device_id = id;
  in.config.output_device_id = id;
  in.config.input_mapping = {{2, true}};  // requests 4 inputs from a 2-input device
  // A stereo entry at channel 0 requests 2 outputs from a device that has 1.
  in.config.output_mapping = {{0, true}};
  auto started = in.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto l = lines();
  for (const std::string& want :
       {"WARN " + kS + "virtual device changed input channel count: requested=4, accepted=2",
        "WARN " + kS + "virtual device changed output channel count: requested=2, accepted=1",
        "INFO " + kS + "Input ASBD readback: channels=2, rate=48000, bits=32, format_flags=0x9",
        "INFO " + kS + "virtual device input started: device=" + std::to_string(id) +
            ", native_ch=2, requested_ch=4, accepted_ch=2, rate=48000"})
    EXPECT_NE(std::find(l.begin(), l.end(), want), l.end()) << want;

  // The capture is read with the accepted stride, and the first cycles report it.
  vd::step(id);
  // Callback diagnostics reach the log only through this flush, so lines() has to be read again
  // afterwards.
  started->stream->flush_diagnostics();
  l = lines();
  // The raw buffer follows the accepted count, 256 frames * 2 channels = 512 samples, while the
  // hand-over buffer keeps the 4 channels that were requested.
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO " + kS + "[DIAG] Input callback: buf_len=512, stride=2, num_frames=256, tb_ch=4, tb_buf_size=256"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO " + kS + "[DIAG] Output callback: num_frames=256, out_buf_len=256, n_out_ch=1, input_valid_frames=256"), l.end());
}

TEST_F(StreamStart, ConfiguredDeviceIdsAreUsedUnchecked) {
  StreamInputs in;
  in.config.input_device_id = 999;
  auto started = in.start();
  ASSERT_FALSE(started.ok());
  // The id is not looked up beforehand; the error comes from the step that binds the capture unit
  // to its device.
  EXPECT_EQ(started.error().message, "Setting device 999 on the capture unit failed: no audio device has this id (status: -1001)");
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 0u);
}

TEST_F(StreamStart, AMissingOutputDeviceFailsAsThePlaybackUnitBeforeAnyUnitStarts) {
  StreamInputs in;
  in.config.output_device_id = 999;
  auto started = in.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "Setting device 999 on the playback unit failed: no audio device has this id (status: -1001)");
  // A successful start logs the buffer size first. An empty log therefore shows that both units
  // are bound to their devices before any buffer size is set or either unit reports a start.
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(StreamStart, DeviceLookupFailuresInOrder) {
  struct Case {
    std::optional<vd::Fault> fault;
    // Removes the default device, so the lookup itself works but finds nothing. That message
    // carries no status, unlike the two failed lookups above it in the table.
    bool no_devices;
    std::string message;
  } cases[] = {
      {vd::Fault{vd::Call::DefaultInputDevice, -50}, false, "Failed to get default input device (status: -50)"},
      {vd::Fault{vd::Call::DefaultOutputDevice, -51}, false, "Failed to get default output device (status: -51)"},
      {std::nullopt, true, "No default input device available"},
      {vd::Fault{vd::Call::FindComponent}, false, "No matching default audio unit found"},
  };
  for (const auto& c : cases) {
    vd::reset();
    vd::set_real_devices_enabled(false);
    vd::set_step_mode(vd::kDefaultDevice, true);
    if (c.fault) vd::inject_fault(*c.fault);
    if (c.no_devices) vd::remove(vd::kDefaultDevice);
    StreamInputs in;
    auto started = in.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, c.message);
  }
  // A missing output device is found only once the input device is resolved.
  vd::reset();
  vd::set_real_devices_enabled(false);
  vd::remove(vd::kDefaultDevice);
  StreamInputs in;
  // A configured id skips the default input lookup and is not checked at this point, so the output
  // lookup is the first to fail. Without it the message would name the input device.
  in.config.input_device_id = 7;
  auto started = in.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "No default output device available");
}

// A failure at any unit step leaves no unit behind, running or not, and frees what was built.
TEST_F(StreamStart, EveryUnitStepFailureCleansUp) {
  // skip chooses between calls of the same kind. UnitStart with 0 fails the capture unit; with 1
  // capture is already running when playback fails, so it has to be stopped again. UnitSetEnableIo
  // is the exception: 0 and 1 are both capture calls, enabling input and then disabling output.
  struct Case {
    vd::Call call;
    uint32_t skip;  // the capture unit's calls come first
    std::string message;
  } cases[] = {
      {vd::Call::UnitNew, 0, "Creating the capture unit failed (status: -77)"},
      {vd::Call::UnitInitialize, 0, "Initialising the capture unit failed (status: -77)"},
      {vd::Call::UnitSetEnableIo, 0, "Enabling input on the capture unit failed (status: -77)"},
      {vd::Call::UnitSetEnableIo, 1, "Disabling output on the capture unit failed (status: -77)"},
      {vd::Call::UnitSetCurrentDevice, 0, "Setting device 2 on the capture unit failed (status: -77)"},
      {vd::Call::UnitSetStreamFormat, 0, "Setting the capture stream format failed (status: -77)"},
      {vd::Call::UnitGetStreamFormat, 0, "Reading back the capture stream format failed (status: -77)"},
      {vd::Call::UnitSetInputCallback, 0, "Installing the input callback failed (status: -77)"},
      {vd::Call::UnitStart, 0, "Starting the capture unit failed (status: -77)"},
      {vd::Call::UnitNew, 1, "Creating the playback unit failed (status: -77)"},
      {vd::Call::UnitInitialize, 1, "Initialising the playback unit failed (status: -77)"},
      {vd::Call::UnitSetCurrentDevice, 1, "Setting device 2 on the playback unit failed (status: -77)"},
      {vd::Call::UnitSetStreamFormat, 1, "Setting the playback stream format failed (status: -77)"},
      {vd::Call::UnitGetStreamFormat, 1, "Reading back the playback stream format failed (status: -77)"},
      {vd::Call::UnitSetRenderCallback, 0, "Installing the render callback failed (status: -77)"},
      {vd::Call::UnitStart, 1, "Starting the playback unit failed (status: -77)"},
  };
  for (const auto& c : cases) {
    vd::clear_faults();
    // No device is named, so the fault is not tied to one. It passes over c.skip matching calls
    // and then fails one with -77.
    vd::inject_fault({c.call, -77, std::nullopt, c.skip, 1});
    log.clear();
    // Declared outside the block below so that it outlives the strong reference held by in. Once
    // the block ends, only something kept by the failed start could hold the playback state alive.
    auto weak_playback = std::weak_ptr<playback::PlaybackState>();
    {
      StreamInputs in;
      weak_playback = in.playback;
      auto started = in.start();
      ASSERT_FALSE(started.ok()) << c.message;
      EXPECT_EQ(started.error().message, c.message);
    }
    EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 0u) << c.message;
    EXPECT_TRUE(weak_playback.expired()) << c.message;  // the render context went too
    // That line belongs to the release of a finished stream, and a failed start must not produce
    // one.
    for (auto& e : lines()) EXPECT_EQ(e.find("AudioStream dropped"), std::string::npos) << e;
  }
}

TEST_F(StreamStart, SettingsOutsideTheLimitsAreRefusedBeforeAnythingIsBuilt) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(StreamConfig&);
    // NaN needs its own case because every ordered comparison with it is false, so a simple range
    // test could let it through. Channel 255 in stereo would need a 257th channel, and UINT64_MAX
    // would wrap to 0 if one were added to it before the comparison.
    std::string message;
  } cases[] = {
      {[](StreamConfig& c) { c.sample_rate = 0; }, "Invalid sample rate 0 Hz: it must lie between 8000 and 384000 Hz"},
      {[](StreamConfig& c) { c.sample_rate = NAN; }, "Invalid sample rate NaN Hz: it must lie between 8000 and 384000 Hz"},
      {[](StreamConfig& c) { c.buffer_size = 8193; }, "Invalid buffer size 8193: it must lie between 16 and 8192 frames"},
      {[](StreamConfig& c) { c.output_channels = 257; }, "Invalid output channel count 257: at most 256 channels"},
      {[](StreamConfig& c) { c.input_mapping = {{255, true}}; }, "Invalid input mapping: device channel 255 (stereo) is beyond channel 256"},
      {[](StreamConfig& c) { c.output_mapping = {{UINT64_MAX, false}}; }, "Invalid output mapping: device channel 18446744073709551615 is beyond channel 256"},
  };
  for (const auto& c : cases) {
    log.clear();
    StreamInputs in;
    c.change(in.config);
    auto started = in.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_TRUE(lines().empty());
  }
  // These values sit exactly on the limits and must pass: the highest rate, the smallest buffer,
  // and a stereo entry at 254 that covers 254 and 255, the last of 256 channels. Only the check is
  // called, so no stream is started.
  StreamInputs edge;
  edge.config.sample_rate = 384000;
  edge.config.buffer_size = 16;
  edge.config.input_mapping = {{254, true}};
  EXPECT_TRUE(stream::check_stream_config(edge.config).ok());
}

}  // namespace
}  // namespace devices_test
