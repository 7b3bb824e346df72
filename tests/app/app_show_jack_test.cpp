// The show path on a real JACK server of the test's own (dummy driver; skipped when jackd cannot
// start): settings at 48 kHz on a server at 44.1 kHz run at 44.1 kHz (song length, positions, the
// click against the MIDI tracks, a take); a server that shuts down under a playing take is noticed,
// reported and leaves a stopped, headless state, the virtual device then stands in only with a
// warning, and a server that comes back is used again; a server that did not answer makes the
// virtual device a stand-in too; a server that stalls during a Stop leaves a finished take and
// recording that works on the next engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/app_jack_support.hpp"
#include "app/app_support.hpp"
#include "core/log.hpp"
#include "jack_server.hpp"
#include "support/midi_file_bytes.hpp"
#include "platform/audio/hal.hpp"
#include "platform/jack/answer.hpp"
#include "platform/midi/memory_backend.hpp"
#include "platform/midi/midi.hpp"
#include "show/engine_wav.hpp"
#include "show/click.hpp"
#include "show/transport_commands.hpp"
#include "show/transport_ops.hpp"
#include "core/paths.hpp"

namespace nusk_test {
namespace {

namespace fs = std::filesystem;
namespace hal = nusk_platform::audio;
namespace mem = nusk_platform::midi::memory;
namespace types = nusk_core::types;
using types::ServerConfig;
using CM = nusk_audio_engine::stream::ControlMessage;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The shared layout with the click on at 120 bpm, a JACK-sized buffer and one stereo take file.
ServerConfig jack_config() {
  ServerConfig c = one_channel_config();
  c.stream_config.buffer_size = 256;
  c.click_enabled = true;
  c.tempo_source = types::TempoSource{types::TempoManual{120, 4, 4}};
  c.multitrack_recording = false;
  return c;
}

template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class AppShowJack : public TempHome {
 protected:
  // Everything logged so far, for the message of a failed wait.
  std::string logged() const {
    std::string out;
    for (const auto& e : all_logs_.entries()) out += e + "\n";
    return out;
  }

  void SetUp() override {
    TempHome::SetUp();
    vd::reset();
    vd::set_real_devices_enabled(true);
  }
  void TearDown() override {
    lr_.reset();
    if (server_) server_->remove_leftovers();
    server_.reset();
    vd::reset();
    TempHome::TearDown();
  }
  bool start_server(unsigned rate) {
    server_ = std::make_unique<JackDummyServer>("nusk-show-", jack_device_listed, rate);
    if (!server_->skip_reason().empty()) return false;
    lr_.emplace();
    return true;
  }
  nusk_ws_server::ServerState& state() { return lr_->state(); }

  nusk_core::LogCapture all_logs_;
  std::unique_ptr<JackDummyServer> server_;
  std::optional<LoopRig> lr_;
};

TEST_F(AppShowJack, SettingsAt48kOnAServerAt44k1RunAt44k1) {
  if (!start_server(44100)) NUSK_SKIP_WITHOUT_JACK(server_->skip_reason());
  ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir("Show") / "backtracks/one.wav", 48000, 1, 48000));
  {
    using namespace smf_bytes;  // one note at 1 s (120 bpm, 480 ticks a quarter)
    const Bytes smf = file(480, {cat({ev(960, {0x90, 64, 90}), ev(240, {0x80, 64, 0}), end_of_track(0)})});
    fs::create_directories(nusk_core::paths::song_midi_dir("Show"));
    std::ofstream(nusk_core::paths::song_midi_dir("Show") / "keys.mid", std::ios::binary)
        .write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
  }
  ServerConfig cfg = jack_config();
  types::FileTrackConfig track;
  track.name = "One";
  track.file_path = "backtracks/one.wav";
  cfg.file_tracks = {track};
  cfg.midi_tracks = {{"Keys", "midi/keys.mid", "Synth", 1, types::MidiChannelMode::Remap, std::nullopt}};
  *state().config.write_blocking() = cfg;

  auto outcome = lr_->restart(cfg, "Show");
  ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->error().message : "no reply");
  EXPECT_EQ(state().engine.lock_blocking()->sample_rate, 44100u);
  EXPECT_EQ(state().engine.lock_blocking()->song_length_frames, 44100u);
  const auto after_restart = texts(drain(*lr_->rx));
  EXPECT_NE(std::find(after_restart.begin(), after_restart.end(),
                      R"({"type":"TransportPosition","position_secs":0.0,"duration_secs":1.0})"),
            after_restart.end())
      << "one second of song, counted at the server's rate";

  // The MIDI note at 1 s leaves when the transport reaches the click's beat at 1 s.
  const auto& click = lr_->loop->server().click;
  ASSERT_TRUE(click);
  const auto beats = nusk_ws_server::audio::click_events(click->plan, 0, 44100 + 1);
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[2].position, 44100u);
  run_task(state().parse_midi_tracks("Show"));
  nusk_platform::midi::set_backend(nusk_platform::midi::Backend::Memory);
  mem::reset();
  mem::add_destination("Synth");
  auto engine = lr_->playback();
  auto held = std::make_shared<nusk_audio_engine::playback::PlaybackState>();
  state().engine.lock_blocking()->playback = held;
  held->position.store(beats[2].position - 1);
  held->playing.store(true);
  const auto start_id = nusk_audio_engine::playback::next_start_id();  // applied by the transport the test moves
  held->start_id.store(start_id.value());
  run_task(nusk_ws_server::start_midi_playback(state(), {0, start_id}));
  EXPECT_FALSE(mem::wait_for_sent("Synth", 1, 100ms));
  held->position.store(beats[2].position);
  EXPECT_TRUE(mem::wait_for_sent("Synth", 1, 2000ms));
  run_task(nusk_ws_server::stop_midi_playback(state()));
  state().engine.lock_blocking()->playback = engine;

  // A short take: its header says 44.1 kHz, and it holds the frames the engine played.
  ASSERT_TRUE(run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  ASSERT_TRUE(wait_until([&] { return engine->position.load() > 8000; }, 10s)) << logged();
  lr_->tick();
  const auto playing = texts(drain(*lr_->rx));
  ASSERT_FALSE(playing.empty());
  EXPECT_EQ(playing.back().rfind(R"({"type":"TransportPosition","position_secs":0.)", 0), 0u) << playing.back();
  const uint64_t before = engine->position.load();
  EXPECT_TRUE(run_task(nusk_ws_server::stop_recording(state())).ok());
  std::vector<fs::path> takes;
  for (const auto& e : fs::directory_iterator(nusk_core::paths::song_recordings_dir("My Song"))) takes.push_back(e.path());
  ASSERT_EQ(takes.size(), 1u);
  const WavInfo take = read_float_wav(takes[0]);
  EXPECT_EQ(take.rate, 44100u);
  EXPECT_GE(take.frames + 4096, before);
  EXPECT_LE(take.frames, before + 44100) << "the take ends soon after the stop";
}

TEST_F(AppShowJack, AServerThatShutsDownIsNoticedAndStopsTheTake) {
  if (!start_server(48000)) NUSK_SKIP_WITHOUT_JACK(server_->skip_reason());
  {
    auto started = lr_->restart(jack_config());
    ASSERT_TRUE(started && started->ok()) << (started ? started->error().message : "no reply");
  }
  ASSERT_TRUE(lr_->loop->has_stream());
  ASSERT_TRUE(run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  auto engine = lr_->playback();
  ASSERT_TRUE(wait_until([&] { return engine->position.load() > 4000; }, 10s)) << logged();
  lr_->tick();
  drain(*lr_->rx);

  nusk_core::LogCapture logs;
  server_->terminate();
  ASSERT_TRUE(wait_until(
      [&] {
        lr_->tick();
        return !lr_->loop->has_stream();
      },
      10s))
      << logged();
  std::vector<std::string> errors;
  for (auto e : logs.entries())
    if (e.rfind("ERROR ", 0) == 0) errors.push_back(e);
  EXPECT_EQ(errors, std::vector<std::string>{"ERROR nusk_kivo_lib: Audio device lost: The JACK server shut down"});
  const auto sent = lr_->types();
  for (const char* t : {"TransportStateChanged", "RecordingStateChanged", "RecordingCompleted", "Error"})
    EXPECT_NE(std::find(sent.begin(), sent.end(), t), sent.end()) << t;
  EXPECT_FALSE(lr_->playback()->playing.load());
  EXPECT_FALSE(state().engine.lock_blocking()->build.has_value());
  EXPECT_FALSE(state().engine.lock_blocking()->writer_ring.has_value());
  lr_->tick();
  EXPECT_TRUE(lr_->types().empty()) << "no frozen position";

  // Settings that name the server's device fail, saying what an engineer can act on.
  {
    ServerConfig named = jack_config();
    named.stream_config.input_device_id = named.stream_config.output_device_id = hal::kRealDeviceBase;
    auto failed = lr_->restart(named);
    ASSERT_TRUE(failed && !failed->ok());
    EXPECT_EQ(failed->error().message,
              "Failed to restart audio: Setting device 65536 on the playback unit failed: the JACK server went away "
              "(it stopped or was killed) (status: -1001)");
  }

  // With the server gone the virtual device stands in, and everybody is told.
  logs.clear();
  auto outcome = lr_->restart(jack_config());
  ASSERT_TRUE(outcome && outcome->ok());
  std::vector<std::string> warnings;
  for (auto e : logs.entries())
    if (e.rfind(" WARN nusk_kivo_lib", 0) == 0) warnings.push_back(e);
  EXPECT_EQ(warnings, std::vector<std::string>{" WARN nusk_kivo_lib: Audio device not available: running on the "
                                               "virtual device, no sound reaches an audio interface"});
  const auto after = lr_->types();
  EXPECT_NE(std::find(after.begin(), after.end(), "Error"), after.end());
  // Recorded as a stand-in: the same settings posted again rebuild, to try the real device.
  {
    auto built = state().engine.lock_blocking()->build;
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->stand_in);
    const ServerConfig same = jack_config();
    EXPECT_TRUE(nusk_ws_server::config_rebuild_need(built, same, nusk_ws_server::engine_files(same, "My Song")));
  }

  // A server that comes back is used again by the next restart, without a warning.
  server_.reset();
  server_ = std::make_unique<JackDummyServer>("nusk-show-", jack_device_listed, 48000);
  ASSERT_TRUE(server_->skip_reason().empty()) << server_->skip_reason();
  logs.clear();
  auto again = lr_->restart(jack_config());
  ASSERT_TRUE(again && again->ok()) << (again ? again->error().message : "no reply");
  for (auto e : logs.entries()) EXPECT_EQ(e.rfind(" WARN", 0), std::string::npos) << e;
  EXPECT_FALSE(state().engine.lock_blocking()->build->stand_in);
  EXPECT_TRUE(run_task(nusk_ws_server::transport_play(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  auto running = lr_->playback();
  EXPECT_TRUE(wait_until([&] { return running->position.load() > 4000; }, 10s)) << "the server runs the stream";
  EXPECT_TRUE(run_task(nusk_ws_server::transport_stop(state(), nusk_ws_server::TransportLog::Quiet)).ok());
}

// A program started while its JACK server did not answer (busy removing the clients of the
// program that was killed before it) has no engine; when the server is then gone, the virtual
// device it falls back on only stands in, with a warning, so the next settings try JACK again.
TEST_F(AppShowJack, AfterAServerThatDidNotAnswerTheVirtualDeviceOnlyStandsIn) {
  if (!start_server(48000)) NUSK_SKIP_WITHOUT_JACK(server_->skip_reason());
  nusk_platform::jack::set_answer_bound(300ms);
  server_->pause();
  // The last look at the devices serves for a moment; then the server is asked and does not answer.
  hal::DeviceId out = 0;
  const bool silent = wait_until([&] { return hal::default_output_device(out) == hal::kErrNoAnswer; }, 10s);
  std::optional<nusk_core::Status> refused;
  if (silent) refused = lr_->restart(jack_config());
  server_->resume();
  nusk_platform::jack::set_answer_bound(nusk_platform::jack::kAnswerBound);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_NE(refused->error().message.find("the JACK server does not answer (busy or stalled)"), std::string::npos)
      << refused->error().message;
  EXPECT_FALSE(lr_->loop->has_stream());

  server_->terminate();
  // Once the look at the devices is fresh, the virtual device is the default.
  ASSERT_TRUE(wait_until([&] { return hal::default_output_device(out) == hal::kOk && !hal::is_real_device(out); }, 10s));
  nusk_core::LogCapture logs;
  auto outcome = lr_->restart(jack_config());
  ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->error().message : "no reply");
  std::vector<std::string> warnings;
  for (auto e : logs.entries())
    if (e.rfind(" WARN nusk_kivo_lib", 0) == 0) warnings.push_back(e);
  EXPECT_EQ(warnings, std::vector<std::string>{" WARN nusk_kivo_lib: Audio device not available: running on the "
                                               "virtual device, no sound reaches an audio interface"});
  auto built = state().engine.lock_blocking()->build;
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->stand_in);
}

// A rebuild looks at the devices afresh: one right after the server went away stands in on the
// virtual device instead of trying the server a look a moment ago saw, and one right after the
// server came back runs on it again instead of on the virtual device a look a moment ago chose.
TEST_F(AppShowJack, ARebuildLooksAtTheDevicesAfresh) {
  if (!start_server(48000)) NUSK_SKIP_WITHOUT_JACK(server_->skip_reason());
  ASSERT_TRUE(lr_->restart_ok(jack_config()));
  server_->terminate();
  auto outcome = lr_->restart(jack_config());
  ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->error().message : "no reply");
  ASSERT_TRUE(state().engine.lock_blocking()->build->stand_in);

  // Ready once it answers: nothing looks at the devices before the rebuild does.
  server_.reset();
  server_ = std::make_unique<JackDummyServer>("nusk-show-", jack_server_answers, 48000);
  ASSERT_TRUE(server_->skip_reason().empty()) << server_->skip_reason();
  // A server just started on a loaded machine can still fail a client's first start; a start that
  // succeeds ends the tries, so one on the virtual device of the last look is still caught.
  for (int attempt = 0; attempt < 3; ++attempt) {
    outcome = lr_->restart(jack_config());
    if (outcome && outcome->ok()) break;
  }
  ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->error().message : "no reply");
  EXPECT_FALSE(state().engine.lock_blocking()->build->stand_in) << "the virtual device of the last look was kept";
}

// The server stalls (SIGSTOP) under a take and Stop comes while it is stalled: the loop finds the
// device gone and stops the show; the stop's take ends through its writer's own flag, its file is
// finished with its sizes right, and once the server runs again the next engine records.
TEST_F(AppShowJack, AServerStalledDuringStopLeavesAFinishedTakeAndTheNextEngineRecords) {
  if (!start_server(48000)) GTEST_SKIP() << server_->skip_reason();
  {
    auto started = lr_->restart(jack_config());
    ASSERT_TRUE(started && started->ok()) << (started ? started->error().message : "no reply");
  }
  ASSERT_TRUE(run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  auto engine = lr_->playback();
  ASSERT_TRUE(wait_until([&] { return engine->position.load() > 8000; }, 10s)) << logged();
  lr_->tick();
  drain(*lr_->rx);

  server_->pause();
  std::this_thread::sleep_for(500ms);
  std::optional<nusk_core::Status> stopped;
  std::thread stopper([&] {
    stopped = run_task(nusk_ws_server::transport_stop(state(), nusk_ws_server::TransportLog::Quiet));
  });
  // Meanwhile the loop ticks on and finds the stalled device gone.
  std::vector<std::string> sent;
  const auto collect = [&] {
    for (auto& t : lr_->types()) sent.push_back(std::move(t));
  };
  const bool gone = wait_until(
      [&] {
        lr_->tick();
        collect();
        return !lr_->loop->has_stream();
      },
      20s);
  stopper.join();
  server_->resume();
  collect();
  ASSERT_TRUE(gone) << logged();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->ok()) << "the stop took";
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "RecordingCompleted"), 1) << "the take is finished once";
  EXPECT_FALSE(state().writer_handle.lock_blocking()->has_value()) << "no writer left polling";
  EXPECT_FALSE(state().engine.lock_blocking()->writer_ring.has_value()) << "its rings never go to no engine";

  std::vector<fs::path> takes;
  for (const auto& e : fs::directory_iterator(nusk_core::paths::song_recordings_dir("My Song"))) takes.push_back(e.path());
  ASSERT_EQ(takes.size(), 1u);
  const WavInfo first = read_float_wav(takes[0]);
  EXPECT_GE(first.frames, 8000u - 1024) << "all but the block the stalled engine held";
  EXPECT_EQ(fs::file_size(takes[0]), 68 + first.frames * 8) << "the header tells what the file holds";

  // Record is refused until an engine runs, then works at once.
  auto refused = run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet));
  EXPECT_FALSE(refused.ok());
  auto again = lr_->restart(jack_config());
  ASSERT_TRUE(again && again->ok()) << (again ? again->error().message : "no reply");
  ASSERT_TRUE(lr_->loop->has_stream());
  ASSERT_TRUE(run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  auto running = lr_->playback();
  ASSERT_TRUE(wait_until([&] { return running->position.load() > 4000; }, 10s)) << logged();
  EXPECT_TRUE(run_task(nusk_ws_server::transport_stop(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  takes.clear();
  for (const auto& e : fs::directory_iterator(nusk_core::paths::song_recordings_dir("My Song"))) takes.push_back(e.path());
  EXPECT_EQ(takes.size(), 2u);
}

}  // namespace
}  // namespace nusk_test
