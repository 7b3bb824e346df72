// The show path on the virtual device: an engine on a device whose rate differs from the settings
// runs everything at the device's rate; a rebuild that fails or a device that goes away leaves the
// state headless and says so; a click-only song clicks on past its first events; a song whose
// rebuild answers late still reaches the new engine with its mix.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/app_support.hpp"
#include "core/log.hpp"
#include "core/songs.hpp"
#include "support/midi_file_bytes.hpp"
#include "platform/midi/memory_backend.hpp"
#include "platform/midi/midi.hpp"
#include "show/engine_wav.hpp"
#include "protocol/protocol.hpp"
#include "show/engine_state.hpp"
#include "show/song_load.hpp"
#include "show/click.hpp"
#include "show/transport_commands.hpp"
#include "show/transport_ops.hpp"
#include "core/paths.hpp"

namespace nusk_test {
namespace {

using nusk_audio_engine::playback::next_start_id;

namespace fs = std::filesystem;
namespace kit = nusk_ws_server::kit;
namespace types = nusk_core::types;
namespace mem = nusk_platform::midi::memory;
using types::ServerConfig;
using CM = nusk_audio_engine::stream::ControlMessage;
using namespace std::chrono_literals;

constexpr uint32_t kDeviceRate = 44100;

// The shared layout with the click on at 120 bpm.
ServerConfig show_config() {
  ServerConfig c = one_channel_config();
  c.click_enabled = true;
  c.tempo_source = types::TempoSource{types::TempoManual{120, 4, 4}};
  return c;
}

// A MIDI file at 120 bpm (480 ticks a quarter) with one note at 1 s that ends at 1.5 s.
void write_midi(const fs::path& p) {
  using namespace smf_bytes;
  const Bytes smf = file(480, {cat({ev(960, {0x90, 60, 100}), ev(480, {0x80, 60, 0}), end_of_track(0)})});
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
}

// The peaks of one channel in a meter frame: the last record of that channel.
std::optional<float> peak_of(const std::vector<uint8_t>& frame, uint16_t channel) {
  std::optional<float> peak;
  const size_t n = frame.size() >= 4 ? frame[2] | (frame[3] << 8) : 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* r = frame.data() + 4 + 10 * i;
    if ((r[0] | (r[1] << 8)) != channel) continue;
    float l = 0;
    std::memcpy(&l, r + 2, 4);
    peak = l;
  }
  return peak;
}

class AppShow : public LoopHome {
 protected:
  // Runs render cycles on another thread while `fn` runs (a stop waits for the engine to apply it).
  template <class F>
  void with_cycles(F&& fn) {
    std::atomic<bool> done{false};
    std::thread cycles([&done] {
      while (!done) {
        vd::step(vd::kDefaultDevice);
        std::this_thread::yield();
      }
    });
    fn();
    done = true;
    cycles.join();
  }
  // The device's outputs over `cycles` cycles run by hand while every input holds a steady 0.5.
  std::array<float, 8> heard_in_steps(int cycles = 6) {
    (void)vd::take_output(vd::kDefaultDevice);
    vd::set_output_capture(vd::kDefaultDevice, true);
    vd::feed_input(vd::kDefaultDevice, std::vector<float>(static_cast<size_t>(cycles) * 256 * 8, 0.5f));
    for (int i = 0; i < cycles; ++i) vd::step(vd::kDefaultDevice);
    vd::set_output_capture(vd::kDefaultDevice, false);
    return output_peaks(vd::take_output(vd::kDefaultDevice));
  }
  std::vector<std::string> log_lines(const nusk_core::LogCapture& logs, std::string_view prefix) {
    std::vector<std::string> out;
    for (auto e : logs.entries()) {
      e.erase(0, e.find_first_not_of(' '));
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
};

// Settings at 48 kHz on a device at 44.1 kHz: decoding, song length, positions, the click, the
// count-in, MIDI timing and the take's header all use 44.1 kHz; the stored settings stay.
TEST_F(AppShow, EverythingRunsAtTheRateTheDeviceRunsAt) {
  vd::set_sample_rate(vd::kDefaultDevice, kDeviceRate);
  ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir("Show") / "backtracks/one.wav", 48000, 1, 48000));
  write_midi(nusk_core::paths::song_dir("Show") / "midi/keys.mid");
  ServerConfig cfg = show_config();
  types::FileTrackConfig track;
  track.name = "One";
  track.file_path = "backtracks/one.wav";
  cfg.file_tracks = {track};
  cfg.midi_tracks = {{"Keys", "midi/keys.mid", "Synth", 1, types::MidiChannelMode::Remap, std::nullopt}};
  cfg.multitrack_recording = false;
  *state().config.write_blocking() = cfg;

  nusk_core::LogCapture logs;
  auto outcome = lr_->restart(cfg, "Show");
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_EQ(state().engine.lock_blocking()->sample_rate, kDeviceRate);
  EXPECT_EQ(state().engine.lock_blocking()->song_length_frames, 44100u) << "one second, decoded at the device's rate";
  EXPECT_EQ(state().config.read_blocking()->stream_config.sample_rate, 48000) << "the stored settings stay";
  const auto announced = lr_->types();
  EXPECT_NE(std::find(announced.begin(), announced.end(), "TransportPosition"), announced.end());
  EXPECT_EQ(log_lines(logs, "INFO nusk_ws_server::audio: Decoded file track 'One'"),
            std::vector<std::string>{
                "INFO nusk_ws_server::audio: Decoded file track 'One': 1.0s (44100 samples, mono, offset=0, trim=0..44100)"});
  // Two bars of four at 120 bpm: four seconds of the device's frames.
  EXPECT_EQ(run_task(state().compute_preroll()), 4u * kDeviceRate);
  const auto& click = lr_->loop->server().click;
  ASSERT_TRUE(click);
  const auto beats = nusk_ws_server::audio::click_events(click->plan, 0, 2 * kDeviceRate);
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_EQ(beats[2].position, kDeviceRate) << "the third beat is one second in";

  // The MIDI tracks count in the song's length, at the device's rate.
  run_task(state().parse_midi_tracks("Show"));
  EXPECT_EQ(state().engine.lock_blocking()->song_length_frames, 66150u);
  EXPECT_EQ(lr_->playback()->min_length.load(), 66150u);

  // The MIDI note at one second leaves with the click's beat at one second, not before.
  nusk_platform::midi::set_backend(nusk_platform::midi::Backend::Memory);
  mem::reset();
  mem::add_destination("Synth");
  auto engine = lr_->playback();
  auto held = std::make_shared<nusk_audio_engine::playback::PlaybackState>();  // a transport the test moves
  state().engine.lock_blocking()->playback = held;
  held->position.store(beats[2].position - 1);
  held->playing.store(true);
  const auto start_id = nusk_audio_engine::playback::next_start_id();  // applied by the transport the test moves
  held->start_id.store(start_id.value());
  run_task(nusk_ws_server::start_midi_playback(state(), {0, start_id}));
  EXPECT_FALSE(mem::wait_for_sent("Synth", 1, 100ms)) << "a frame before the beat";
  held->position.store(beats[2].position);
  EXPECT_TRUE(mem::wait_for_sent("Synth", 1, 2000ms));
  EXPECT_EQ(mem::sent("Synth")[0].bytes, (std::vector<uint8_t>{0x90, 60, 100}));
  run_task(nusk_ws_server::stop_midi_playback(state()));
  state().engine.lock_blocking()->playback = engine;

  // A take carries the device's rate in its header.
  ASSERT_TRUE(run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  for (int i = 0; i < 20; ++i) vd::step(vd::kDefaultDevice);
  with_cycles([&] { EXPECT_TRUE(run_task(nusk_ws_server::stop_recording(state())).ok()); });
  std::vector<fs::path> takes;
  for (const auto& e : fs::directory_iterator(nusk_core::paths::song_recordings_dir("My Song"))) takes.push_back(e.path());
  ASSERT_EQ(takes.size(), 1u);
  const WavInfo wav = read_float_wav(takes[0]);
  EXPECT_EQ(wav.rate, kDeviceRate);
  EXPECT_GT(wav.frames, 0u);
}

// The panic flag as it is when a new engine is installed is what the engine plays by, from the
// first cycle after it: a Panic that came after the engine was built (not silent) silences it, a
// ClearPanic that came after it was built silent lets the stored mix through.
TEST_F(AppShow, ANewEngineIsGivenThePanicFlagAsItIsAtItsInstallation) {
  const ServerConfig c = four_bus_config();
  *state().config.write_blocking() = c;
  *state().mixer_state.write_blocking() = show_mix(c);
  auto& server = lr_->loop->server();
  for (const bool built_silent : {false, true}) {
    SCOPED_TRACE(built_silent ? "built silent, cleared meanwhile" : "built playing, panic meanwhile");
    auto handles = server.restart_audio(c, "My Song", std::nullopt, built_silent);
    ASSERT_TRUE(handles.ok()) << handles.error().message;
    const auto before = heard_in_steps();
    EXPECT_EQ(*std::max_element(before.begin(), before.end()) == 0.0f, built_silent) << "as it was built";
    state().panic_active.store(!built_silent);
    (void)run_task(nusk_ws_server::install_engine(state(), std::move(*handles)));
    const auto after = heard_in_steps(1);
    if (built_silent) {
      expect_show_mix_heard(after);
    } else {
      for (size_t o = 0; o < after.size(); ++o) EXPECT_EQ(after[o], 0.0f) << "output " << o;
    }
  }
  server.stream.reset();
  state().panic_active.store(false);
}

// A Record racing a rebuild, at each step of the two: it is either refused with the engine's
// reason (nothing announced, nothing on the disk) or finished whole by the rebuild (announced
// with its files, its last block in them); MIDI it started does not outlive the rebuild; and the
// new engine records.
TEST_F(AppShow, ARecordRacingARebuildIsRefusedOrFinishedWhole) {
  enum class Seam {
    RecordBeforeTheRebuild,
    RecordJustBeforeTheRebuild,
    RecordMessageAfterTheWithdraw,
    RegisteredAfterTheRebuild,
    RecordAfterTheWithdraw
  };
  const std::pair<Seam, const char*> seams[] = {
      {Seam::RecordBeforeTheRebuild, "the whole Record before the rebuild"},
      {Seam::RecordJustBeforeTheRebuild, "the whole Record before the rebuild, no cycle between them"},
      {Seam::RecordMessageAfterTheWithdraw, "prepared before, its Record message after the withdraw"},
      {Seam::RegisteredAfterTheRebuild, "its Record message sent before, the take registered after the rebuild"},
      {Seam::RecordAfterTheWithdraw, "the whole Record after the withdraw"},
  };
  nusk_ws_server::close_midi_outputs();
  nusk_platform::midi::set_backend(nusk_platform::midi::Backend::Memory);
  write_midi(nusk_core::paths::song_dir("My Song") / "midi/keys.mid");
  ServerConfig cfg = show_config();
  cfg.multitrack_recording = false;
  cfg.midi_tracks = {{"Keys", "midi/keys.mid", "Synth", 1, types::MidiChannelMode::Remap, std::nullopt}};
  const fs::path takes_dir = nusk_core::paths::song_recordings_dir("My Song");
  const auto takes = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(takes_dir, ec)) out.push_back(e.path());
    return out;
  };
  const auto generation = [&] { return state().engine.lock_blocking()->generation; };
  // A Record's take, prepared up to its Record message.
  const auto prepare = [&] {
    std::optional<nusk_ws_server::PreparedTake> take;
    run_task([&]() -> kit::Task<void> {
      auto prepared = co_await nusk_ws_server::prepare_recording(state());
      if (prepared.ok()) take.emplace(std::move(*prepared));
    }());
    return take;
  };
  // Runs `ctx` until `done` holds (bounded: only a fault reaches the bound).
  const auto drive = [](boost::asio::io_context& ctx, auto done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; !done() && std::chrono::steady_clock::now() < until;) {
      ctx.restart();
      ctx.poll();
      std::this_thread::yield();
    }
    return done();
  };

  for (const auto& [seam, what] : seams) {
    SCOPED_TRACE(what);
    lr_.reset();
    lr_.emplace();
    mem::reset();
    mem::add_destination("Synth");
    std::error_code ec;
    fs::remove_all(takes_dir, ec);
    *state().config.write_blocking() = cfg;
    ASSERT_TRUE(lr_->restart_ok(cfg));
    run_task(state().parse_midi_tracks());
    lr_->types();

    std::optional<nusk_core::Status> record;
    uint64_t played = 0;
    boost::asio::io_context ctx;
    bool restarted = false;
    // The rebuild on `ctx`, held up after its withdraw: it waits for the MIDI playback lock the test
    // holds (nothing ran, so it looks whether a MIDI playback runs).
    const auto rebuild_held_after_withdraw = [&](auto&& between) {
      auto held = state().midi_handle.lock_blocking();
      const uint64_t before = generation();
      boost::asio::co_spawn(
          ctx,
          [&]() -> kit::Task<void> {
            nusk_ws_server::RestartRequest request{cfg, std::nullopt, std::nullopt};
            auto restart = lr_->loop->handle_restart_request(std::move(request));
            co_await std::move(restart);
            restarted = true;
          },
          boost::asio::detached);
      ASSERT_TRUE(drive(ctx, [&] { return generation() != before; }));
      ctx.restart();
      ctx.poll();
      ASSERT_FALSE(restarted);
      between();
      held.unlock();
      ASSERT_TRUE(drive(ctx, [&] { return restarted; }));
    };
    switch (seam) {
      case Seam::RecordBeforeTheRebuild: {
        record = run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet));
        ASSERT_TRUE(record->ok());
        for (int i = 0; i < 20; ++i) vd::step(vd::kDefaultDevice);
        played = lr_->playback()->position.load();
        ASSERT_GT(played, 0u);
        ASSERT_TRUE(state().midi_handle.lock_blocking()->has_value()) << "MIDI plays with the take";
        with_cycles([&] { ASSERT_TRUE(lr_->restart_ok(cfg)); });
        break;
      }
      case Seam::RecordJustBeforeTheRebuild:
        record = run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet));
        ASSERT_TRUE(record->ok());
        with_cycles([&] { ASSERT_TRUE(lr_->restart_ok(cfg)); });
        break;
      case Seam::RecordMessageAfterTheWithdraw: {
        auto take = prepare();
        ASSERT_TRUE(take.has_value());
        rebuild_held_after_withdraw([&] { record = run_task(nusk_ws_server::begin_recording(state(), *take, {}, next_start_id())); });
        break;
      }
      case Seam::RegisteredAfterTheRebuild: {
        auto take = prepare();
        ASSERT_TRUE(take.has_value());
        // The Record message goes to the engine its rings came from, and waits there for the
        // producer side the test holds; the rebuild runs meanwhile.
        auto port = state().engine.lock_blocking()->control;
        auto producer = port->producer.lock_blocking();
        boost::asio::co_spawn(
            ctx,
            [&]() -> kit::Task<void> { record = co_await nusk_ws_server::begin_recording(state(), *take, {}, next_start_id()); },
            boost::asio::detached);
        ctx.restart();
        ctx.poll();
        ASSERT_FALSE(record);
        ASSERT_TRUE(lr_->restart_ok(cfg));
        producer.unlock();
        ASSERT_TRUE(drive(ctx, [&] { return record.has_value(); }));
        break;
      }
      case Seam::RecordAfterTheWithdraw:
        rebuild_held_after_withdraw([&] {
          record = run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet));
        });
        break;
    }
    ASSERT_TRUE(record.has_value());
    const auto sent = texts(drain(*lr_->rx));
    const auto has = [&](const std::string& prefix) {
      return std::any_of(sent.begin(), sent.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    };
    const std::string cut_off = nusk_ws_server::protocol::serialize_msg(nusk_ws_server::protocol::ServerMessage{
        nusk_ws_server::protocol::ServerMessage::Error{std::string(nusk_ws_server::kTakeCutOffByRestart)}});
    const auto files = takes();
    switch (seam) {
      case Seam::RecordBeforeTheRebuild: {
        EXPECT_FALSE(has(R"({"type":"Error")"));
        EXPECT_TRUE(has(R"({"type":"RecordingCompleted")"));
        ASSERT_EQ(files.size(), 1u);
        EXPECT_GE(read_float_wav(files[0]).frames, played) << "the take holds what the engine recorded, its last block too";
        break;
      }
      case Seam::RecordJustBeforeTheRebuild: {
        // Whether the engine recorded a cycle before the rebuild's stop reached it is the engine's
        // timing: a take with audio is announced with its files, an empty one only as cut off.
        ASSERT_TRUE(record->ok());
        const bool completed = has(R"({"type":"RecordingCompleted")");
        EXPECT_NE(completed, has(cut_off));
        if (completed) {
          ASSERT_EQ(files.size(), 1u);
          EXPECT_GT(read_float_wav(files[0]).frames, 0u) << "no empty take announced";
        } else {
          EXPECT_TRUE(files.empty()) << "the empty files are gone";
        }
        break;
      }
      default:
        ASSERT_FALSE(record->ok());
        EXPECT_EQ(record->error().message, nusk_ws_server::kCannotRecordNoEngine);
        EXPECT_FALSE(has(R"({"type":"Error")"));
        EXPECT_FALSE(has(R"({"type":"RecordingStateChanged","recording":true})"));
        EXPECT_FALSE(has(R"({"type":"RecordingCompleted")"));
        EXPECT_TRUE(files.empty());
    }
    if (seam == Seam::RecordBeforeTheRebuild || seam == Seam::RecordJustBeforeTheRebuild) {
      // The MIDI the Record started ends with All Notes Off on its output.
      const auto midi = mem::sent("Synth");
      ASSERT_GE(midi.size(), 16u);
      for (size_t ch = 0; ch < 16; ++ch)
        EXPECT_EQ(midi[midi.size() - 16 + ch].bytes, (std::vector<uint8_t>{uint8_t(0xB0 + ch), 123, 0}));
    }
    EXPECT_FALSE(state().midi_handle.lock_blocking()->has_value()) << "no MIDI outlives the rebuild";
    EXPECT_FALSE(state().writer_handle.lock_blocking()->has_value()) << "no take left on the old engine";

    // The new engine records.
    ASSERT_TRUE(run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet)).ok());
    for (int i = 0; i < 4; ++i) vd::step(vd::kDefaultDevice);
    with_cycles([&] { EXPECT_TRUE(run_task(nusk_ws_server::stop_recording(state())).ok()); });
    run_task(nusk_ws_server::stop_midi_playback(state()));
  }
  nusk_ws_server::close_midi_outputs();
  nusk_platform::midi::set_backend(nusk_platform::midi::Backend::Real);
}

// A rebuild that fails: the reply and the clients hear why, and the state is a headless start's:
// no transport, no recording ring, no song length, Record refused; a later rebuild recovers.
TEST_F(AppShow, AFailedRebuildLeavesAHeadlessStateAndSaysSo) {
  ASSERT_TRUE(lr_->restart_ok(show_config()));
  ASSERT_TRUE(run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  vd::step(vd::kDefaultDevice);
  ASSERT_TRUE(lr_->playback()->playing.load());
  lr_->types();

  nusk_core::LogCapture logs;
  vd::inject_fault({vd::Call::UnitStart});
  std::optional<nusk_core::Status> outcome;
  with_cycles([&] { outcome = lr_->restart(show_config()); });
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().message.rfind("Failed to restart audio: ", 0), 0u) << outcome->error().message;
  EXPECT_EQ(lr_->types(), (std::vector<std::string>{"TransportStateChanged", "RecordingStateChanged",
                                                     "RecordingCompleted", "TransportStateChanged",
                                                     "RecordingStateChanged", "Error"}));
  EXPECT_EQ(log_lines(logs, "ERROR nusk_kivo_lib: "),
            std::vector<std::string>{"ERROR nusk_kivo_lib: " + outcome->error().message});
  EXPECT_FALSE(state().engine.lock_blocking()->build.has_value());
  EXPECT_FALSE(state().engine.lock_blocking()->writer_ring.has_value());
  EXPECT_EQ(state().engine.lock_blocking()->song_length_frames, 0u);
  EXPECT_FALSE(lr_->playback()->playing.load());
  lr_->tick();
  EXPECT_TRUE(lr_->types().empty()) << "no frozen position";
  auto refused = run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Cannot record: the audio engine is not running");
  EXPECT_TRUE(lr_->types().empty());

  vd::clear_faults();
  outcome = lr_->restart(show_config());
  ASSERT_TRUE(outcome && outcome->ok());
  EXPECT_TRUE(state().engine.lock_blocking()->build.has_value());
  EXPECT_TRUE(state().engine.lock_blocking()->writer_ring.has_value());
}

// The device goes away under a playing engine: ERROR, an Error to the clients, the transport
// stopped and announced; a rebuild brings the engine back.
TEST_F(AppShow, ALostDeviceIsReportedAndStopsTheTransport) {
  ASSERT_TRUE(lr_->restart_ok(show_config()));
  run_task(state().send_control(CM::Play{{}, next_start_id()}));
  vd::step(vd::kDefaultDevice);
  lr_->tick();
  lr_->types();

  nusk_core::LogCapture logs;
  vd::disconnect(vd::kDefaultDevice, "The device was unplugged");
  lr_->tick();
  EXPECT_EQ(log_lines(logs, "ERROR "),
            std::vector<std::string>{"ERROR nusk_kivo_lib: Audio device lost: The device was unplugged"});
  std::vector<std::string> sent = texts(drain(*lr_->rx));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], R"({"type":"Error","message":"Audio device lost: The device was unplugged"})");
  EXPECT_FALSE(lr_->loop->has_stream());
  EXPECT_FALSE(lr_->playback()->playing.load());
  EXPECT_FALSE(state().engine.lock_blocking()->build.has_value());
  lr_->tick();
  EXPECT_TRUE(lr_->types().empty());

  ASSERT_TRUE(lr_->restart_ok(show_config()));
  EXPECT_TRUE(lr_->loop->has_stream());
}

// Quitting stops the show on the loop, with the engine still running: the take ends through the
// engine (its last cycles are in the file), MIDI playback ends and every open output gets All
// Notes Off (the outputs stay open), the stream is released, and nobody is told of an error.
TEST_F(AppShow, QuittingStopsTheShowOnTheLoop) {
  EXPECT_FALSE(nusk_kivo_lib::stop_show_on_loop_for_exit(std::chrono::milliseconds(100))) << "no loop runs";
  nusk_ws_server::close_midi_outputs();
  nusk_platform::midi::set_backend(nusk_platform::midi::Backend::Memory);
  mem::reset();
  mem::add_destination("Synth");
  write_midi(nusk_core::paths::song_dir("My Song") / "midi/keys.mid");
  ServerConfig cfg = show_config();
  cfg.multitrack_recording = false;
  cfg.midi_tracks = {{"Keys", "midi/keys.mid", "Synth", 1, types::MidiChannelMode::Remap, std::nullopt}};
  *state().config.write_blocking() = cfg;
  ASSERT_TRUE(lr_->restart_ok(cfg));
  run_task(state().parse_midi_tracks());
  ASSERT_TRUE(run_task(nusk_ws_server::transport_record(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  for (int i = 0; i < 20; ++i) vd::step(vd::kDefaultDevice);
  const uint64_t played = lr_->playback()->position.load();
  ASSERT_GT(played, 0u);
  lr_->types();

  with_cycles([&] { run_task(lr_->loop->stop_show_for_exit()); });
  EXPECT_FALSE(lr_->loop->has_stream());
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 0u);
  EXPECT_FALSE(run_task(state().engine_running()));
  const auto sent = lr_->types();
  EXPECT_EQ(sent, (std::vector<std::string>{"TransportStateChanged", "RecordingStateChanged", "RecordingCompleted"}));
  const auto midi = mem::sent("Synth");
  ASSERT_GE(midi.size(), 16u);
  for (size_t ch = 0; ch < 16; ++ch)
    EXPECT_EQ(midi[midi.size() - 16 + ch].bytes, (std::vector<uint8_t>{uint8_t(0xB0 + ch), 123, 0}));
  EXPECT_EQ(mem::open_connections(), 1u) << "the output stays open";
  std::vector<fs::path> takes;
  for (const auto& e : fs::directory_iterator(nusk_core::paths::song_recordings_dir("My Song"))) takes.push_back(e.path());
  ASSERT_EQ(takes.size(), 1u);
  const WavInfo wav = read_float_wav(takes[0]);
  EXPECT_GE(wav.frames, played) << "the take holds what the engine played up to the stop";
  EXPECT_EQ(fs::file_size(takes[0]), 68 + wav.frames * 8);
  nusk_ws_server::close_midi_outputs();
  nusk_platform::midi::set_backend(nusk_platform::midi::Backend::Real);
}

// A song with a click and no audio tracks has no length: the transport reports positions, the
// click plays, and it goes on past the half minute the engine started with.
TEST_F(AppShow, AClickOnlySongClicksOnAndReportsItsPosition) {
  ASSERT_TRUE(lr_->restart_ok(show_config()));
  EXPECT_EQ(state().engine.lock_blocking()->song_length_frames, 0u);
  run_task(state().send_control(CM::Play{{}, next_start_id()}));
  run_task(state().send_control(CM::Seek{48000 * 29}));
  vd::step(vd::kDefaultDevice);
  lr_->tick();  // the events around the position are offered
  const auto sent = texts(drain(*lr_->rx));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().rfind(R"({"type":"TransportPosition","position_secs":29.00)", 0), 0u) << sent.back();
  EXPECT_NE(sent.back().find(R"("duration_secs":0.0)"), std::string::npos) << sent.back();

  vd::set_output_capture(vd::kDefaultDevice, true);
  const uint64_t start = lr_->playback()->position.load();
  while (lr_->playback()->position.load() < 48000 * 31 + 2000) vd::step(vd::kDefaultDevice);
  const std::vector<float> out = vd::take_output(vd::kDefaultDevice);  // 8 channels a frame
  std::vector<uint64_t> onsets;
  uint64_t quiet = 0;  // the click at 29 s still sounds when the capture begins
  for (size_t k = 0; k * 8 < out.size(); ++k) {
    if (out[k * 8] != 0.0f && quiet >= 1000) onsets.push_back(start + k);
    quiet = out[k * 8] == 0.0f ? quiet + 1 : 0;
  }
  // A click starts with a zero sample, so its sound is heard from the frame after its beat.
  EXPECT_EQ(onsets, (std::vector<uint64_t>{48000 * 29 + 24001, 48000 * 30 + 1, 48000 * 30 + 24001, 48000 * 31 + 1}));
}

// The rebuild for a song answers after the ten seconds the load waits: the song's mix, sent to the
// old engine meanwhile, still reaches the new one.
TEST_F(AppShow, ASongWhoseRebuildAnswersLateStillGetsItsMix) {
  ASSERT_TRUE(lr_->restart_ok(show_config()));
  nusk_core::songs::Song song;
  song.id = "song-b";
  song.name = "Song B";
  song.channel_names = {"Left", "Right"};
  song.bus_names = {"FOH"};
  for (uint64_t c = 0; c < 2; ++c) {
    nusk_core::audio_types::ChannelState ch;
    ch.id = c;
    ch.name = song.channel_names[c];
    ch.volume = c == 0 ? 0.0f : 1.0f;
    nusk_core::audio_types::BusSend send;
    send.bus_id = 0;
    send.volume = 1.0f;
    ch.sends = {send};
    song.mixer_state.channels.push_back(ch);
  }
  song.mixer_state.buses = {{0, "FOH", 1.0f, false}};
  ASSERT_TRUE(nusk_core::songs::save_song(song).ok());
  (*state().song_index.lock_blocking()).register_song(song);

  kit::ManualClock clock;
  state().clock = &clock;
  auto [tx, requests] = kit::channel<nusk_ws_server::RestartRequest>(nusk_ws_server::kRequestChannelCapacity);
  run_task(state().set_restart_tx(std::move(tx)));
  boost::asio::io_context io;
  bool loaded = false;
  boost::asio::co_spawn(
      io,
      [&]() -> kit::Task<void> {
        loaded = (co_await nusk_ws_server::internal_load_song(state(), "song-b")).ok();
      },
      boost::asio::detached);
  std::optional<nusk_ws_server::RestartRequest> request;
  for (int i = 0; i < 5000 && !request; ++i) {
    io.restart();
    io.run_for(1ms);
    request = requests.try_recv();
  }
  ASSERT_TRUE(request);
  clock.advance(10s);
  io.restart();
  io.run();
  ASSERT_TRUE(loaded);

  run_task(lr_->loop->handle_restart_request(std::move(*request)));
  ASSERT_TRUE(lr_->loop->has_stream());
  std::vector<float> input(256 * 8, 0.5f);
  vd::feed_input(vd::kDefaultDevice, input);
  vd::step(vd::kDefaultDevice);
  drain(*lr_->rx);
  lr_->tick();
  std::optional<std::vector<uint8_t>> frame;
  for (auto& s : drain(*lr_->rx))
    if (s.binary) frame = s.bytes;
  ASSERT_TRUE(frame);
  EXPECT_EQ(peak_of(*frame, 0), 0.0f) << "the song's silent channel is silent in the new engine";
  EXPECT_GT(peak_of(*frame, 1).value_or(0), 0.4f);
}

}  // namespace
}  // namespace nusk_test
