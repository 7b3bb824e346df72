// The real-device backend against a JACK server of our own running its dummy driver (skipped
// when jackd cannot start): the device list and defaults, a stream start, callbacks at the
// device's rate and a clean release, a server that stalls under a stream, and one that does not
// answer when a stream is to start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <jack/jack.h>

#include "audio_engine/device.hpp"
#include "devices_support.hpp"
#include "jack_server.hpp"
#include "platform/jack/answer.hpp"
#include "platform/jack/kept_clients.hpp"
#include "platform/midi/midi.hpp"

namespace devices_test {
namespace {

using Clock = std::chrono::steady_clock;

class JackServer : public VirtualDevices {
 protected:
  static inline std::unique_ptr<nusk_test::JackDummyServer> server_;

  // Ready once the server's device shows up.
  static void SetUpTestSuite() {
    nusk_platform::audio::virtual_device::set_real_devices_enabled(true);
    server_ = std::make_unique<nusk_test::JackDummyServer>("nusk-test-", [] {
      uint32_t bytes = 0;
      return hal::device_list_size(bytes) == hal::kOk && bytes > 4;
    });
  }

  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    VirtualDevices::SetUp();
    if (!server_->skip_reason().empty()) NUSK_SKIP_WITHOUT_JACK(server_->skip_reason());
    vd::set_real_devices_enabled(true);
  }
};

constexpr hal::DeviceId kJackSystem = 0x10000;

TEST_F(JackServer, RealDevicesComeFirstAndProvideTheDefaults) {
  auto devices = device::enumerate_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].id, kJackSystem);
  EXPECT_EQ((*devices)[0].name, "system");
  EXPECT_EQ((*devices)[0].input_channels, 4u);
  EXPECT_EQ((*devices)[0].output_channels, 4u);
  EXPECT_EQ((*devices)[1].id, vd::kDefaultDevice);
  hal::DeviceId in = 0, out = 0;
  ASSERT_EQ(hal::default_input_device(in), hal::kOk);
  ASSERT_EQ(hal::default_output_device(out), hal::kOk);
  EXPECT_EQ(in, kJackSystem);
  EXPECT_EQ(out, kJackSystem);
  double rate = 0;
  ASSERT_EQ(hal::nominal_sample_rate(kJackSystem, rate), hal::kOk);
  EXPECT_EQ(rate, 48000.0);
}

// The program's own JACK clients (a running stream's two, a MIDI output's) are no devices; a
// device that came after them keeps the id its place on the server gives it.
TEST_F(JackServer, OwnClientsAreLeftOutAndOtherDevicesKeepTheirIds) {
  StreamInputs in;
  auto started = in.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  jack_client_t* outsider = jack_client_open("outsider", JackNoStartServer, nullptr);
  ASSERT_NE(outsider, nullptr);
  ASSERT_NE(jack_port_register(outsider, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0), nullptr);
  ASSERT_NE(jack_port_register(outsider, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0), nullptr);
  ASSERT_EQ(jack_activate(outsider), 0);
  std::optional<nusk_platform::midi::Connection> midi_out;
  {
    auto client = nusk_platform::midi::Client::create(nusk_platform::midi::kClientName);
    ASSERT_TRUE(client.ok());
    for (size_t i = 0; i < client->destination_count(); ++i)
      if (client->destination_name(i) == "outsider:midi_in") {
        auto conn = std::move(*client).connect(i, nusk_platform::midi::kOutputPortName);
        ASSERT_TRUE(conn.ok()) << conn.error().message;
        midi_out.emplace(std::move(*conn));
        break;
      }
  }
  ASSERT_TRUE(midi_out.has_value());

  // The audio clients on the server are system, nusk, nusk-01 and outsider (the MIDI output's
  // client has no audio port): the outsider keeps the id of the fourth.
  std::vector<device::AudioDevice> devices;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    auto listed = device::enumerate_devices();
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    devices = std::move(*listed);
    if (devices.size() >= 2 && devices[1].name == "outsider") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"system", "outsider", "NUSK Virtual Device"}));
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].id, kJackSystem);
  EXPECT_EQ(devices[1].id, kJackSystem + 3);
  std::string name;
  ASSERT_EQ(hal::device_name(devices[1].id, name), hal::kOk);
  EXPECT_EQ(name, "outsider");
  // One of ours is no device to open, not even by its id.
  StreamInputs into_ourselves;
  into_ourselves.config.output_device_id = kJackSystem + 1;
  EXPECT_FALSE(into_ourselves.start().ok());
  hal::DeviceId out = 0;
  ASSERT_EQ(hal::default_output_device(out), hal::kOk);
  EXPECT_EQ(out, kJackSystem);

  midi_out.reset();
  started->stream.reset();
  jack_client_close(outsider);
}

TEST_F(JackServer, StreamRunsAtTheDeviceRateAndReleasesCleanly) {
  for (int round = 0; round < 2; ++round) {  // a clean release leaves the device free to reuse
    log.clear();
    StreamInputs in;
    in.config.buffer_size = 128;
    auto started = in.start();
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(started->sample_rate, 48000.0);
    for (const std::string_view want :
         {"INFO nusk_audio_engine::stream: Set input device buffer frame size to 128",
          "INFO nusk_audio_engine::stream: Buffer sizes — requested: 128, actual input: 128, actual output: 128",
          "INFO nusk_audio_engine::stream: JACK input started: device=65536, native_ch=4, requested_ch=2, accepted_ch=2, rate=48000",
          "INFO nusk_audio_engine::stream: JACK output started: device=65536, native_ch=4, requested_ch=2, accepted_ch=2, rate=48000"})
      EXPECT_TRUE(wait_for_line(want)) << want;

    // Each render cycle publishes one meter per channel (two here): count cycles over time.
    auto& meters = started->stream->meter_consumer;
    stream::MeterData m;
    uint64_t records = 0;
    while (records < 4) {  // let the stream settle
      if (meters.pop(m)) ++records; else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    records = 0;
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::seconds(10);
    while (records < 2 * 150 && Clock::now() < deadline) {
      if (meters.pop(m)) ++records; else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Cycles keep coming and never faster than the device's clock; how much slower a loaded
    // machine makes the dummy driver is not this test's business.
    EXPECT_EQ(records, 2u * 150);
    const double frames_per_second = records / 2 * 128 / secs;
    EXPECT_LT(frames_per_second, 48000 * 1.4);

    // The first cycle's numbers, handed over once the render cycle has left them.
    EXPECT_TRUE(wait_for_line(
        "INFO nusk_audio_engine::stream: [DIAG] Output callback: num_frames=128, out_buf_len=256, n_out_ch=2, "
        "input_valid_frames=128",
        [&] { started->stream->flush_diagnostics(); }));

    auto consumer = std::move(started->stream->meter_consumer);
    log.clear();
    started->stream.reset();
    const std::string dropped = "INFO nusk_audio_engine::stream: AudioStream dropped, stopping JACK units";
    EXPECT_TRUE(wait_for_line(dropped));
    EXPECT_EQ(lines(), std::vector<std::string>{dropped});
    while (consumer.pop(m)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(consumer.pop(m));  // no cycle ran after the release
  }
}

// Each line names the audio system of its own device; the release names both when they differ.
TEST_F(JackServer, LogLinesNameTheAudioSystemOfEachDevice) {
  StreamInputs in;
  in.config.output_device_id = vd::kDefaultDevice;
  auto started = in.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(started->stream->backend, "JACK and virtual device");
  for (const std::string_view want :
       {"INFO nusk_audio_engine::stream: JACK input started: device=65536, native_ch=4, requested_ch=2, accepted_ch=2, rate=48000",
        "INFO nusk_audio_engine::stream: virtual device output started: device=2, native_ch=8, requested_ch=2, accepted_ch=2, rate=48000"})
    EXPECT_TRUE(wait_for_line(want)) << want;
  started->stream.reset();
  EXPECT_TRUE(wait_for_line("INFO nusk_audio_engine::stream: AudioStream dropped, stopping JACK and virtual device units"));
}

// The rate of an output device that does not exist cannot be read, so the configured one (not
// the server's) is asked of the capture unit; the failure is still the missing device's.
TEST_F(JackServer, AMissingOutputDeviceIsNamedAsTheFailure) {
  StreamInputs in;
  in.config.sample_rate = 44100;
  in.config.output_device_id = kJackSystem + 40;
  auto started = in.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "Setting device 65576 on the playback unit failed: the JACK server has no such device (status: -1001)");
}

// One refused opening is not a lost server. While the last look found the server, a look whose
// answer check is refused once still finds it, so a stream on the configured device started
// right after a fresh look (as a rebuild starts one) runs on it; a look refused on every try
// loses the server but is not kept, so the next call finds the server again at once.
TEST_F(JackServer, ARefusedOpeningIsNotALostServer) {
  namespace pjack = nusk_platform::jack;
  std::atomic<int> refusals{0}, calls{0};
  pjack::set_retry_pause(std::chrono::milliseconds(1));
  pjack::set_check_opening([&] {
    ++calls;
    if (refusals.load() > 0) {
      --refusals;
      return false;
    }
    return nusk_test::jack_server_answers();
  });
  struct Restore {
    ~Restore() {
      pjack::set_check_opening({});
      pjack::set_retry_pause(pjack::kRetryPause);
    }
  } restore;
  hal::look_at_devices_again();
  hal::DeviceId out = 0;
  ASSERT_EQ(hal::default_output_device(out), hal::kOk);
  ASSERT_EQ(out, kJackSystem);

  refusals = 1;
  calls = 0;
  hal::look_at_devices_again();
  StreamInputs in;
  in.config.input_device_id = kJackSystem;
  in.config.output_device_id = kJackSystem;
  auto started = in.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(started->stream->backend, "JACK");
  EXPECT_EQ(calls.load(), 2);
  started->stream.reset();

  refusals = 1000;
  calls = 0;
  hal::look_at_devices_again();
  ASSERT_EQ(hal::default_output_device(out), hal::kOk);
  EXPECT_EQ(out, vd::kDefaultDevice);
  EXPECT_EQ(calls.load(), 1 + pjack::kRetries);
  refusals = 0;
  ASSERT_EQ(hal::default_output_device(out), hal::kOk);
  EXPECT_EQ(out, kJackSystem) << "the look that lost the server was kept";
}

// A stalled server answers no request: the stream counts as lost, is let go without asking the
// server anything, and once the server runs again the next stream gets the first client names.
TEST_F(JackServer, AStalledServerIsLetGoWithoutWaitingForIt) {
  StreamInputs first;
  auto started = first.start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  server_->pause();
  std::string why;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!started->stream->lost(why) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(why, "The audio device stopped running the stream");
  const auto t0 = Clock::now();
  started->stream.reset();
  const auto release = Clock::now() - t0;
  server_->resume();
  EXPECT_LT(release, std::chrono::seconds(3)) << "the release waited for the stalled server";

  StreamInputs second;
  auto again = second.start();
  ASSERT_TRUE(again.ok()) << again.error().message;
  std::set<std::string> clients;
  jack_client_t* c = jack_client_open("nusk-test-look", JackNoStartServer, nullptr);
  ASSERT_NE(c, nullptr);
  if (const char** ports = jack_get_ports(c, "^nusk", nullptr, 0)) {
    for (const char** p = ports; *p != nullptr; ++p) {
      const std::string name = *p;
      clients.insert(name.substr(0, name.find(':')));
    }
    jack_free(ports);
  }
  jack_client_close(c);
  EXPECT_EQ(clients, (std::set<std::string>{"nusk", "nusk-01"})) << "the stalled streams' clients were closed";
}

// A server that runs and does not answer (busy removing a killed program's clients, stalled) is
// waited for no longer than the bound: the default device is "no answer", never the virtual
// device, a stream start fails saying so, and once the server answers again its device is back.
TEST_F(JackServer, AServerThatDoesNotAnswerIsWaitedForOnlyTheBound) {
  namespace pjack = nusk_platform::jack;
  pjack::set_answer_bound(std::chrono::milliseconds(300));
  server_->pause();
  // Run aside, so that a look that waits for the server fails the test instead of hanging it.
  auto asked = std::async(std::launch::async, [] {
    hal::DeviceId out = 0;
    hal::OsStatus st = hal::kOk;
    // The last look at the devices serves for a moment; the next one asks the server.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while ((st = hal::default_output_device(out)) == hal::kOk && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    StreamInputs in;
    auto started = in.start();
    return std::pair{st, started.ok() ? std::string("started") : started.error().message};
  });
  const bool answered = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  server_->resume();
  pjack::set_answer_bound(pjack::kAnswerBound);
  ASSERT_TRUE(answered) << "a look at the devices waited for the server that does not answer";
  const auto [status, start] = asked.get();
  EXPECT_EQ(status, hal::kErrNoAnswer);
  EXPECT_EQ(start, "Failed to get default input device: the JACK server does not answer (busy or stalled) (status: -1009)");

  hal::DeviceId out = 0;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (hal::default_output_device(out) != hal::kOk && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(out, kJackSystem);
}

// A cycle still running when its client is deactivated (one running late on a busy machine) ends
// as it would: libjack cuts its process thread off at deactivation, and a callback cut off
// half-way left the stream's count of callbacks under way raised, so its release waited for ever.
// libjack does so when the client's process thread runs with realtime scheduling.
struct LateCycle {
  std::atomic<int> delay_ms{0};
  std::atomic<int> late_started{0};
  std::atomic<int> late_ended{0};
};

int late_process(jack_nframes_t, void* arg) {
  auto& c = *static_cast<LateCycle*>(arg);
  const int delay = c.delay_ms.load();
  if (delay == 0) return 0;
  c.late_started.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  c.late_ended.fetch_add(1);
  return 0;
}

TEST(JackRealtimeServer, ACycleRunningWhenItsClientIsDeactivatedEnds) {
  nusk_test::JackServerOptions options;
  options.realtime = true;
  nusk_test::JackDummyServer server("nusk-test-rt-", nusk_test::jack_server_answers, options);
  if (!server.skip_reason().empty()) NUSK_SKIP_WITHOUT_JACK(server.skip_reason());
  LateCycle late;
  jack_client_t* client = jack_client_open("nusk-test-late", JackNoStartServer, nullptr);
  ASSERT_NE(client, nullptr);
  jack_set_process_callback(client, nusk_platform::jack::uncancelled<late_process>, &late);
  ASSERT_EQ(jack_activate(client), 0);
  late.delay_ms.store(400);  // longer than the server waits for a cycle
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (late.late_started.load() == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  ASSERT_GE(late.late_started.load(), 1);
  (void)jack_deactivate(client);
  EXPECT_EQ(late.late_ended.load(), late.late_started.load()) << "the late cycle was cut off half-way";
  jack_client_close(client);
}

}  // namespace
}  // namespace devices_test
