// The show on a JACK server of the test's own that stalls (SIGSTOP) or frees the program's
// clients (skipped when jackd cannot start). A stalled server answers no opening of a client, and
// the opening that waits for it holds the JACK client lock for as long as it stalls: a device
// listing, a switch of the engine to the virtual device and a Play with a MIDI output on the server
// each end within their bounds meanwhile, and the next settings once it runs again bring the engine
// back onto it. A device known gone (libjack freed the program's clients) counts as gone at once:
// a Play or Record is refused with the reason and the loop tells it at its next tick.
#include <gtest/gtest.h>

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "app/app_jack_support.hpp"
#include "app/app_support.hpp"
#include "audio_engine/device.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/audio/hal.hpp"
#include "platform/jack/answer.hpp"
#include "platform/midi/midi.hpp"
#include "show/midi/midi_playback.hpp"
#include "show/transport_commands.hpp"
#include "support/eventually.hpp"
#include "support/midi_file_bytes.hpp"

namespace nusk_test {
namespace {

namespace fs = std::filesystem;
namespace hal = nusk_platform::audio;
namespace pjack = nusk_platform::jack;
namespace types = nusk_core::types;
using types::ServerConfig;
using Clock = std::chrono::steady_clock;
using nusk_ws_server::TransportLog;
using namespace std::chrono_literals;

// A JACK client of the test's own with one MIDI input port "in": a destination for the program's
// MIDI output.
class MidiSink {
 public:
  explicit MidiSink(const char* name) {
    client_ = jack_client_open(name, JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    if (jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0) == nullptr ||
        jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~MidiSink() {
    if (client_ != nullptr) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }

 private:
  jack_client_t* client_ = nullptr;
};

// The song "Show": the click at 120 bpm on a JACK-sized buffer, one MIDI track ("Keys", one note
// at 1 s) for `port`.
ServerConfig show_with_midi_to(const std::string& port) {
  using namespace smf_bytes;
  const Bytes smf = file(480, {cat({ev(960, {0x90, 64, 90}), ev(240, {0x80, 64, 0}), end_of_track(0)})});
  fs::create_directories(nusk_core::paths::song_midi_dir("Show"));
  std::ofstream(nusk_core::paths::song_midi_dir("Show") / "keys.mid", std::ios::binary)
      .write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
  ServerConfig c = one_channel_config();
  c.stream_config.buffer_size = 256;
  c.click_enabled = true;
  c.tempo_source = types::TempoSource{types::TempoManual{120, 4, 4}};
  c.multitrack_recording = false;
  c.midi_tracks = {{"Keys", "midi/keys.mid", port, 1, types::MidiChannelMode::Remap, std::nullopt}};
  return c;
}

class AppJackStall : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();

    vd::reset();
    vd::set_real_devices_enabled(true);
    nusk_platform::midi::set_backend(nusk_platform::midi::Backend::Real);
  }
  void TearDown() override {
    if (server_) server_->resume();
    sink_.reset();
    nusk_ws_server::close_midi_outputs();
    lr_.reset();
    pjack::set_answer_bound(pjack::kAnswerBound);
    if (server_) server_->remove_leftovers();
    server_.reset();
    vd::reset();
    TempHome::TearDown();
  }
  bool start_server() {
    server_ = std::make_unique<JackDummyServer>("nusk-stall-", jack_device_listed);
    if (!server_->skip_reason().empty()) return false;
    lr_.emplace();
    return true;
  }
  nusk_ws_server::ServerState& state() { return lr_->state(); }

  // Starts the engine for the song "Show" with `cfg` and reads its MIDI tracks.
  void load_show(const ServerConfig& cfg) {
    *state().config.write_blocking() = cfg;
    auto outcome = lr_->restart(cfg, "Show");
    ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->error().message : "no reply");
    run_task(state().parse_midi_tracks("Show"));
  }

  // Runs `step` while the server stalls and gives the seconds it took. A step still held up after
  // 20 s (as one the stalled server holds up until it runs again) fails the test, and the server
  // is let run so that the step ends.
  template <class F>
  double during_stall(const char* what, F step) {
    const auto start = Clock::now();
    auto done = std::async(std::launch::async, std::move(step));
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << what << " was held up by the stalled server";
      server_->resume();
    }
    done.get();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  bool plays() {
    auto engine = lr_->playback();
    const uint64_t from = engine->position.load();
    return eventually([&] { return engine->position.load() > from + 4800; }, 10s);
  }

  std::unique_ptr<JackDummyServer> server_;
  std::optional<MidiSink> sink_;  // closed once the server runs again
  std::optional<LoopRig> lr_;
};

TEST_F(AppJackStall, AStalledServerHoldsUpNeitherTheLoopNorASwitchToTheVirtualDevice) {
  if (!start_server()) NUSK_SKIP_WITHOUT_JACK(server_->skip_reason());
  sink_.emplace("stall-sink");
  ASSERT_TRUE(sink_->ok());
  const ServerConfig on_jack = show_with_midi_to("stall-sink:in");
  ASSERT_NO_FATAL_FAILURE(load_show(on_jack));
  ASSERT_TRUE(lr_->loop->has_stream());
  {
    // The MIDI output opens on the server at the first Play and stays open.
    nusk_core::LogCapture logs;
    ASSERT_TRUE(run_task(nusk_ws_server::transport_play(state(), TransportLog::Quiet)).ok());
    const auto logged = logs.entries();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& e) {
      return e.find("Opened MIDI output: stall-sink:in") != std::string::npos;
    }));
    ASSERT_TRUE(plays());
    ASSERT_TRUE(run_task(nusk_ws_server::transport_stop(state(), TransportLog::Quiet)).ok());
  }

  pjack::set_answer_bound(300ms);
  server_->pause();
  // A device listing (the settings page's, a second after the last look): its check opens a
  // client the stopped server never answers, and that opening keeps the client lock.
  during_stall("a device listing", [] {
    hal::look_at_devices_again();
    (void)nusk_audio_engine::device::enumerate_devices();
  });
  ASSERT_FALSE(pjack::ClientUse(50ms).held()) << "no opening waits for the stalled server";

  // A switch to the virtual device releases the stream on the stalled server and starts at once.
  ServerConfig on_virtual = on_jack;
  on_virtual.stream_config.input_device_id = on_virtual.stream_config.output_device_id = vd::kDefaultDevice;
  std::optional<nusk_core::Status> switched;
  const double switch_secs = during_stall("the switch to the virtual device", [&] { switched = lr_->restart(on_virtual, "Show"); });
  ASSERT_TRUE(switched && switched->ok()) << (switched ? switched->error().message : "no reply");
  EXPECT_LT(switch_secs, 2.0);
  ASSERT_TRUE(lr_->loop->has_stream());

  // And plays: the MIDI output on the stalled server is not usable, and opening it again ends as
  // not answering.
  nusk_core::Status played;
  const double play_secs = during_stall("a Play", [&] { played = run_task(nusk_ws_server::transport_play(state(), TransportLog::Quiet)); });
  ASSERT_TRUE(played.ok()) << played.error().message;
  EXPECT_LT(play_secs, 2.0);
  EXPECT_TRUE(plays()) << "the virtual device runs the engine";
  ASSERT_TRUE(run_task(nusk_ws_server::transport_stop(state(), TransportLog::Quiet)).ok());

  // Once the server runs again (and has answered the opening it held up), the next settings bring
  // the engine back onto it.
  server_->resume();
  ASSERT_TRUE(eventually([] { return pjack::server_answers() == pjack::ServerAnswer::Answers; }, 10s));
  auto back = lr_->restart(on_jack, "Show");
  ASSERT_TRUE(back && back->ok()) << (back ? back->error().message : "no reply");
  EXPECT_FALSE(state().engine.lock_blocking()->build->stand_in);
  ASSERT_TRUE(run_task(nusk_ws_server::transport_play(state(), TransportLog::Quiet)).ok());
  EXPECT_TRUE(plays()) << "the server runs the engine again";
  EXPECT_TRUE(run_task(nusk_ws_server::transport_stop(state(), TransportLog::Quiet)).ok());
}

// The server drops one client of the program while it runs on (here one without a callback of
// ours, as a device listing's are): libjack frees every client of the process at the next opening,
// which the Play's MIDI output makes. The engine's stream counts as lost from then on. (The server
// then takes seconds to remove the freed clients, answering nothing meanwhile.)
TEST_F(AppJackStall, ADeviceKnownGoneRefusesPlayAndRecordAndIsToldAtTheNextTick) {
  if (!start_server()) NUSK_SKIP_WITHOUT_JACK(server_->skip_reason());
  const ServerConfig cfg = show_with_midi_to("nowhere:in");
  ASSERT_NO_FATAL_FAILURE(load_show(cfg));
  ASSERT_TRUE(lr_->loop->has_stream());
  lr_->tick();
  lr_->types();
  pjack::set_answer_bound(300ms);

  ASSERT_TRUE(drop_a_listing_client());
  const std::string lost =
      "Audio device lost: libjack closed every JACK client of the program after one of them lost its server";
  nusk_core::LogCapture logs;
  const auto played = run_task(nusk_ws_server::transport_play(state(), TransportLog::Quiet));
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error().message, lost);
  const auto recorded = run_task(nusk_ws_server::transport_record(state(), TransportLog::Quiet));
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error().message, lost);
  EXPECT_TRUE(lr_->types().empty()) << "nothing announced playing or recording";
  const fs::path takes = nusk_core::paths::song_recordings_dir("My Song");
  EXPECT_FALSE(fs::exists(takes) && !fs::is_empty(takes)) << "the refused take left files";

  lr_->tick();
  EXPECT_FALSE(lr_->loop->has_stream());
  std::vector<std::string> errors;
  for (const auto& e : logs.entries())
    if (e.rfind("ERROR nusk_kivo_lib", 0) == 0) errors.push_back(e);
  EXPECT_EQ(errors, std::vector<std::string>{"ERROR nusk_kivo_lib: " + lost});
  const auto told = texts(drain(*lr_->rx));
  EXPECT_NE(std::find(told.begin(), told.end(), R"({"type":"Error","message":")" + lost + R"("})"), told.end());
}

}  // namespace
}  // namespace nusk_test
