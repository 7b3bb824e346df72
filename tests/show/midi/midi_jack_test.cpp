// MIDI playback through the real backend (RtMidi over JACK MIDI) to a MIDI input port of our own
// on a JACK server running its dummy driver; skipped when jackd cannot start.
#include <gmock/gmock.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "audio_engine/stream.hpp"
#include "jack_server.hpp"
#include "support/eventually.hpp"
#include "support/midi_file_bytes.hpp"
#include "support/run_command.hpp"
#include "support/temp_home.hpp"
#include "midi_support.hpp"
#include "platform/audio/virtual_device.hpp"
#include "platform/jack/answer.hpp"
#include "platform/jack/kept_clients.hpp"
#include "show/state_test_support.hpp"
#include "show/transport_commands.hpp"

namespace midi_test {
namespace {

// JACK's real-time cycles do not keep up with a client under ThreadSanitizer (messages are lost),
// and libjack's lock-free ring is reported as a race there: the real-server tests run in the other
// builds.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kNoRealJack = "JACK cannot keep real time under ThreadSanitizer";
#else
constexpr const char* kNoRealJack = nullptr;
#endif

// A JACK client "nusk-test-sink" with one MIDI input port "in" that keeps every message it gets,
// with the frame it arrived at, and one audio input port "audio" that notes the frame at which
// sound begins after a silent cycle.
class JackSink {
 public:
  explicit JackSink(const char* name = "nusk-test-sink") {
    client_ = jack_client_open(name, JackNoStartServer, nullptr);
    if (!client_) return;
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    audio_ = jack_port_register(client_, "audio", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &JackSink::process, this);
    jack_on_shutdown(client_, nusk_platform::jack::on_shutdown<&JackSink::life_of, &JackSink::on_shutdown>, this);
    if (!port_ || !audio_ || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~JackSink() {
    if (client_) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }
  // Leaves the client to libjack, for a server that shut down: libjack destroys such clients itself
  // when the next client opens.
  void forget() { client_ = nullptr; }
  std::string port_name() const { return jack_port_name(port_); }
  // Removes every connection to the MIDI input, as a patchbay would.
  void disconnect_all() const { jack_port_disconnect(client_, port_); }
  bool connected() const { return jack_port_connected(port_) > 0; }
  jack_nframes_t period() const { return jack_get_buffer_size(client_); }
  jack_nframes_t rate() const { return jack_get_sample_rate(client_); }

  // Waits (bounded) for `count` messages; returns everything received.
  std::vector<Bytes> wait_for(size_t count) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return got_.size() >= count; }))
        << "received " << got_.size() << " of " << count;
    return got_;
  }
  // The frame each message arrived at, in order.
  std::vector<jack_nframes_t> arrival_frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

  // Listens to the first audio output port whose name matches `pattern`.
  bool listen_to(const char* pattern) {
    const char** ports = jack_get_ports(client_, pattern, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    if (!ports) return false;
    const bool ok = jack_connect(client_, ports[0], jack_port_name(audio_)) == 0;
    jack_free(ports);
    return ok;
  }
  // Waits (bounded) until sound has begun `count` times; the frames it began at.
  std::vector<jack_nframes_t> wait_onsets(size_t count) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kWait, [&] { return onsets_.size() >= count; }))
        << "sound began " << onsets_.size() << " of " << count << " times";
    return onsets_;
  }
  // Waits (bounded) until a whole cycle was silent.
  bool wait_silence() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return silent_; });
  }

  // Whether the server has shut down under the sink, now.
  bool shut_down() {
    std::lock_guard lock(mu_);
    return server_gone_;
  }
  // Waits (bounded) until the server has shut down under the sink.
  bool wait_for_shutdown() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return server_gone_; });
  }

  // Names of the ports connected to ours.
  std::vector<std::string> connections() const {
    std::vector<std::string> out;
    if (const char** names = jack_port_get_all_connections(client_, port_)) {
      for (const char** n = names; *n; ++n) out.emplace_back(*n);
      jack_free(names);
    }
    return out;
  }

 private:
  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackSink*>(arg);
    const jack_nframes_t start = jack_last_frame_time(self->client_);
    void* buf = jack_port_get_buffer(self->port_, frames);
    const auto* audio = static_cast<const float*>(jack_port_get_buffer(self->audio_, frames));
    const uint32_t n = jack_midi_get_event_count(buf);
    {
      std::lock_guard lock(self->mu_);  // a test's sink: simplicity over real-time rules
      for (uint32_t i = 0; i < n; ++i) {
        jack_midi_event_t e;
        if (jack_midi_event_get(&e, buf, i) == 0) {
          self->got_.emplace_back(e.buffer, e.buffer + e.size);
          self->frames_.push_back(start + e.time);
        }
      }
      jack_nframes_t first = frames;
      for (jack_nframes_t i = 0; i < frames && first == frames; ++i)
        if (audio[i] != 0.0f) first = i;
      if (first < frames && self->silent_) self->onsets_.push_back(start + first);
      self->silent_ = first == frames;
    }
    self->cv_.notify_all();
    return 0;
  }

  // The sink is one of the test process's clients: its callback speaks for them all.
  static nusk_platform::jack::ClientLife& life_of(void* arg) { return static_cast<JackSink*>(arg)->life_; }
  static void on_shutdown(void* arg) {
    auto* self = static_cast<JackSink*>(arg);
    {
      std::lock_guard lock(self->mu_);
      self->server_gone_ = true;
    }
    self->cv_.notify_all();
  }

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  jack_port_t* audio_ = nullptr;
  bool server_gone_ = false;
  bool silent_ = true;

 public:
  // For a test that races the shutdown: the program's openings wait for the sink too.
  void watched_by_the_program() { nusk_platform::jack::watch(life_); }

 private:
  nusk_platform::jack::ClientLife life_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> got_;
  std::vector<jack_nframes_t> frames_;
  std::vector<jack_nframes_t> onsets_;
};

void silent(const char*) {}

class JackMidi : public ::testing::Test {
 protected:
  static inline std::unique_ptr<nusk_test::JackDummyServer> server_;

  static void SetUpTestSuite() {
    if (kNoRealJack) return;
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    server_ = std::make_unique<nusk_test::JackDummyServer>("nusk-midi-test-", nusk_test::jack_server_answers);
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (kNoRealJack) GTEST_SKIP() << kNoRealJack;
    if (!server_->skip_reason().empty()) NUSK_SKIP_WITHOUT_JACK(server_->skip_reason());
    close_midi_outputs();
    pmidi::set_backend(pmidi::Backend::Real);
    ASSERT_TRUE(sink.ok());
  }
  void TearDown() override { close_midi_outputs(); }

  JackSink sink;
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> engine =
      std::make_shared<nusk_audio_engine::playback::PlaybackState>();
  MidiPlayback handle;
};

TEST_F(JackMidi, PortListShowsJackPortsByClientAndPortName) {
  EXPECT_EQ(sink.port_name(), "nusk-test-sink:in");
  const auto ports = enumerate_midi_ports();
  EXPECT_THAT(ports,
              ::testing::Contains(::testing::Field(&MidiPortInfo::name, "nusk-test-sink:in")));
  for (size_t i = 1; i < ports.size(); ++i) EXPECT_LT(ports[i - 1].index, ports[i].index);
}

TEST_F(JackMidi, PlaybackReachesAJackMidiInput) {
  nusk_core::LogCapture log;
  // The engine applies the start before the thread looks.
  const StartId id = next_start_id();
  engine->playing.store(true);
  engine->start_id.store(id.value());
  handle = MidiPlayback::start({{track("nusk-test-sink:in", {0, 100'000})}, engine, 48000.0, {}, 0, id});
  EXPECT_EQ(sink.wait_for(1), std::vector<Bytes>{note_on(60)});
  // Our output port is connected to the sink while the thread plays.
  EXPECT_THAT(sink.connections(), ::testing::ElementsAre(::testing::EndsWith(":nusk-midi-out")));
  engine->position.store(4800);
  EXPECT_EQ(sink.wait_for(2), (std::vector<Bytes>{note_on(60), note_on(61)}));
  engine->playing.store(false);
  ASSERT_TRUE(handle.wait_finished(kWait));
  handle.join();
  // All Notes Off leaves before the port closes.
  EXPECT_EQ(sink.wait_for(18), concat({{note_on(60), note_on(61)}, all_notes_off()}));
  std::vector<std::string> entries = log.entries();
  for (auto& e : entries) e.erase(0, e.find_first_not_of(' '));
  EXPECT_THAT(entries, ::testing::Contains(
                           "INFO nusk_ws_server::midi: Opened MIDI output: nusk-test-sink:in"));
}

TEST_F(JackMidi, MessagesRightAfterOpeningAndRightBeforeClosingArrive) {
  constexpr int kRounds = 20;
  auto held = open_midi_output("nusk-test-sink:in");  // other connections stay open meanwhile
  ASSERT_TRUE(held.ok()) << held.error().message;
  for (int i = 0; i < kRounds; ++i) {
    auto conn = open_midi_output("nusk-test-sink:in");
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    ASSERT_TRUE(conn->send(note_on(static_cast<uint8_t>(i))).ok());
  }
  const auto got = sink.wait_for(kRounds);
  std::string notes;  // which went missing
  for (const auto& m : got) notes += std::to_string(m.size() > 1 ? m[1] : -1) + " ";
  ASSERT_EQ(got.size(), size_t(kRounds)) << notes;
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(got[i], note_on(static_cast<uint8_t>(i)));
}

TEST_F(JackMidi, AbsentPortIsNotFound) {
  auto conn = open_midi_output("nusk-test-sink:nothing");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message, "MIDI output port 'nusk-test-sink:nothing' not found");
}

namespace pjack = nusk_platform::jack;

// The program's JACK clients that have ports on the server (the test's own are named "nusk-test…").
std::set<std::string> our_clients() {
  std::set<std::string> out;
  jack_client_t* c = jack_client_open("look", JackNoStartServer, nullptr);
  if (!c) return out;
  if (const char** ports = jack_get_ports(c, "^nusk", nullptr, 0)) {
    for (const char** p = ports; *p; ++p) {
      const std::string name = *p;
      const std::string client = name.substr(0, name.find(':'));
      if (client.rfind("nusk-test", 0) != 0) out.insert(client);
    }
    jack_free(ports);
  }
  jack_client_close(c);
  return out;
}

TEST_F(JackMidi, AnOutputWhoseDestinationWentAwayIsClosed) {
  std::optional<JackSink> synth(std::in_place, "nusk-test-synth");
  ASSERT_TRUE(synth->ok());
  ASSERT_TRUE(acquire_midi_output("nusk-test-synth:in").ok());
  EXPECT_EQ(our_clients(), std::set<std::string>{"nusk"});
  synth.reset();
  // The next play finds the destination gone: the output's client goes with it.
  EXPECT_FALSE(acquire_midi_output("nusk-test-synth:in").ok());
  EXPECT_EQ(our_clients(), std::set<std::string>{});
  synth.emplace("nusk-test-synth");
  ASSERT_TRUE(acquire_midi_output("nusk-test-synth:in").ok());
  EXPECT_EQ(our_clients(), std::set<std::string>{"nusk"});
}

// An output closed while the server stalls is not waited for: its client is kept, and closed
// once the server runs it again, before the next output opens under the same name.
TEST_F(JackMidi, AnOutputClosedWhileItsServerStallsIsClosedOnceTheServerRunsAgain) {
  const size_t kept_before = pjack::kept_count();
  std::optional<pmidi::Connection> out;
  {
    auto opened = open_midi_output("nusk-test-sink:in");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    out.emplace(std::move(*opened));
  }
  EXPECT_EQ(our_clients(), std::set<std::string>{"nusk"});
  server_->pause();
  const auto t0 = std::chrono::steady_clock::now();
  out.reset();
  const auto took = std::chrono::steady_clock::now() - t0;
  server_->resume();
  EXPECT_LT(took, std::chrono::seconds(3)) << "the close waited for the stalled server";
  EXPECT_EQ(pjack::kept_count(), kept_before + 1);
  EXPECT_EQ(our_clients(), std::set<std::string>{"nusk"});

  auto again = open_midi_output("nusk-test-sink:in");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(pjack::kept_count(), kept_before);
  EXPECT_EQ(our_clients(), std::set<std::string>{"nusk"});
  ASSERT_TRUE(again->send(note_on(60)).ok());
  EXPECT_EQ(sink.wait_for(1), std::vector<Bytes>{note_on(60)});
}

// Silencing the outputs (a Panic, the show's stop for a lost device) never waits for an output
// that a Play is opening meanwhile on a stalled server: the opening waits up to the JACK answer
// bound, which is longer than the loss of the device may take to be told.
TEST_F(JackMidi, SilencingTheOutputsDoesNotWaitForAnOpeningOnAStalledServer) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(acquire_midi_output("nusk-test-sink:in").ok());
  pjack::set_answer_bound(2s);
  server_->pause();
  std::atomic<bool> acquired{false};
  std::thread play([&] {
    (void)acquire_midi_output("nusk-test-other:in");
    acquired = true;
  });
  // The opening holds the client lock from the moment it asks the stalled server.
  const bool opening = nusk_test::eventually([] { return !pjack::ClientUse(10ms).held(); }, 2s);
  silence_midi_outputs();
  const bool waited = acquired;
  play.join();
  server_->resume();
  pjack::set_answer_bound(pjack::kAnswerBound);
  ASSERT_TRUE(opening) << "no opening asked the stalled server";
  EXPECT_FALSE(waited) << "silencing the outputs waited for the opening";
  ASSERT_TRUE(nusk_test::eventually([] { return pjack::server_answers() == pjack::ServerAnswer::Answers; }, 10s));
}

// An output whose connection went (a patchbay) while its server stalls is not connected again
// then: making a connection waits for the server without a bound. The output counts as not
// usable and a new one is opened, which ends as the server not answering.
TEST_F(JackMidi, AnOutputDisconnectedWhileItsServerStallsIsNotWaitedFor) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(acquire_midi_output("nusk-test-sink:in").ok());
  sink.disconnect_all();
  ASSERT_TRUE(nusk_test::eventually([&] { return !sink.connected(); }, 5s));
  pjack::set_answer_bound(1s);
  server_->pause();
  std::atomic<bool> acquired{false};
  std::thread play([&] {
    (void)acquire_midi_output("nusk-test-sink:in");
    acquired = true;
  });
  const bool answered = nusk_test::eventually([&] { return acquired.load(); }, 10s);
  server_->resume();
  play.join();
  pjack::set_answer_bound(pjack::kAnswerBound);
  EXPECT_TRUE(answered) << "the output's check waited for the stalled server";
  ASSERT_TRUE(nusk_test::eventually([] { return pjack::server_answers() == pjack::ServerAnswer::Answers; }, 10s));
}

// What the program's end closes leaves no client of ours on the server: the outputs kept for
// playback, and a client kept while the server stalled once the server runs again, without a new
// output opening first.
TEST_F(JackMidi, AtTheEndNoClientOfOursIsLeftOnTheServer) {
  ASSERT_TRUE(acquire_midi_output("nusk-test-sink:in").ok());
  std::optional<pmidi::Connection> stalled;
  {
    auto opened = open_midi_output("nusk-test-sink:in");
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    stalled.emplace(std::move(*opened));
  }
  EXPECT_EQ(our_clients().size(), 2u);
  const size_t kept_before = pjack::kept_count();
  server_->pause();
  stalled.reset();
  server_->resume();
  EXPECT_EQ(pjack::kept_count(), kept_before + 1);
  EXPECT_EQ(our_clients().size(), 2u);
  close_midi_outputs();
  pjack::close_resumed();
  EXPECT_EQ(pjack::kept_count(), kept_before);
  EXPECT_EQ(our_clients(), std::set<std::string>{});
}

// The nusk-play example of docs/tools.md, run as a user runs it: the tool plays a Standard MIDI
// File to the sink's port in time with its engine on the same JACK server, every message at its
// time (the later ones too, measured in the server's frames), then All Notes Off on every channel.
TEST_F(JackMidi, NuskPlaySendsEveryMessageOfTheFileInTimeThenAllNotesOff) {
  using namespace smf_bytes;
  // 120 bpm (no tempo event), 480 ticks a beat: a note at 0, its note-off at 0.25 s, notes at
  // 0.5 s and 1 s.
  const Bytes smf = file(480, {cat({ev(0, {0x90, 60, 100}), ev(240, {0x80, 60, 0}), ev(240, {0x90, 62, 100}),
                                    ev(480, {0x90, 64, 100}), end_of_track(480)})});
  const auto path = std::filesystem::temp_directory_path() / ("nusk-play-" + std::to_string(::getpid()) + ".mid");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(smf.data()), static_cast<std::streamsize>(smf.size()));
  }
  int status = 0;
  const std::string printed = nusk_test::run_command(std::string(NUSK_BINARY_DIR) + "/tools/nusk-play --seconds 1.5 --midi " +
                                                         path.string() + " --midi-port " + sink.port_name() + " 2>&1",
                                                     status);
  EXPECT_EQ(status, 0) << printed;
  const std::vector<Bytes> got = sink.wait_for(4 + 16);
  EXPECT_EQ(got, concat({{{0x90, 60, 100}, {0x80, 60, 0}, {0x90, 62, 100}, {0x90, 64, 100}}, all_notes_off()}))
      << printed;
  const auto frames = sink.arrival_frames();
  ASSERT_GE(frames.size(), 4u);
  // Each message leaves when the engine reaches its time: within a tenth of a second of it,
  // counted from the first message (which leaves as the engine starts).
  const double rate = sink.rate();
  const double expected[] = {0.25, 0.5, 1.0};
  for (size_t i = 1; i < 4; ++i) {
    const double at = static_cast<double>(frames[i] - frames[0]) / rate;
    EXPECT_NEAR(at, expected[i - 1], 0.1) << "message " << i;
  }
  std::filesystem::remove(path);
}

// The show's round of a song, many times over: play, the first audio, stop. The engine runs on the
// JACK server through the real audio backend, the song has a MIDI track whose program change is
// at 0 s. At every start the program change arrives within one JACK period of the first audio,
// and no play or stop harms the process (no MIDI client is made or closed per play).
TEST_F(JackMidi, PlayStopCyclesSendTheProgramChangeWithTheFirstAudio) {
  namespace vd = nusk_platform::audio::virtual_device;
  namespace engine = nusk_audio_engine;
  constexpr int kCycles = 200;
  struct Home : nusk_test::TempHome {
    Home() { SetUp(); }
    ~Home() override { TearDown(); }
    void TestBody() override {}
  } home;
  vd::reset();
  vd::set_real_devices_enabled(true);  // the JACK server is the default device

  // No inputs; one track channel of steady sound on the first bus, on outputs 0 and 1.
  nusk_core::audio_types::StreamConfig cfg;
  cfg.sample_rate = 48000;
  cfg.buffer_size = 256;
  cfg.input_channels = 2;
  cfg.output_channels = 2;
  cfg.output_mapping = {{0, true}};
  engine::mixer::Mixer mixer(48000.0f, 256);
  mixer.add_bus("FOH");
  mixer.add_channel("Track");
  engine::playback::FileTrackBuffer track_buf;
  track_buf.left = std::make_shared<const std::vector<float>>(96000, 0.5f);
  track_buf.trim_end = 96000;
  auto pb = std::make_shared<engine::playback::PlaybackState>();
  auto rec = std::make_shared<engine::recording::RecordingState>();
  const auto mix = mixer.state();
  auto started = engine::stream::AudioStream::start(cfg, std::move(mixer), {track_buf}, pb, rec, std::nullopt,
                                                    std::nullopt);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  ASSERT_TRUE(sink.listen_to("nusk.*:outport 0$"));
  auto server_cfg = nusk_core::types::ServerConfig::default_config();
  server_cfg.stream_config = cfg;
  auto state = std::make_shared<ServerState>(
      std::move(started->control), mix, server_cfg, pb, rec, std::nullopt, 96000,
      std::make_shared<auth::AuthConfig>(auth::AuthConfig::Secret{}));
  auto events = std::make_shared<std::vector<TimedMidiEvent>>();
  events->push_back({{0xC0, 5}, 0});                 // program change at 0 s
  events->push_back({{0x90, 60, 100}, 1'500'000});  // a note the stops come before
  ParsedMidiTrackData midi;
  midi.output_port_name = "nusk-test-sink:in";
  midi.events = events;
  *state->midi_tracks.lock_blocking() = {midi};

  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(nusk_test::run_task(transport_play(*state, TransportLog::Quiet)).ok());
    ASSERT_EQ(sink.wait_onsets(i + 1).size(), size_t(i + 1));
    ASSERT_GE(sink.wait_for(size_t(i) * 17 + 1).size(), size_t(i) * 17 + 1);  // the program change
    EXPECT_TRUE(nusk_test::run_task(transport_stop(*state, TransportLog::Quiet)).ok());
    ASSERT_TRUE(sink.wait_for((size_t(i) + 1) * 17).size() >= (size_t(i) + 1) * 17);  // and All Notes Off
    ASSERT_TRUE(sink.wait_silence());
  }
  const auto onsets = sink.wait_onsets(kCycles);
  const auto got = sink.wait_for(kCycles * 17);
  const auto frames = sink.arrival_frames();
  std::vector<jack_nframes_t> changes;
  for (size_t k = 0; k < got.size(); ++k)
    if (got[k] == Bytes{0xC0, 5}) changes.push_back(frames[k]);
  ASSERT_EQ(changes.size(), size_t(kCycles));
  ASSERT_EQ(onsets.size(), size_t(kCycles));
  const int64_t period = sink.period();
  for (int i = 0; i < kCycles; ++i) {
    const int64_t delta = int64_t(changes[i]) - int64_t(onsets[i]);
    EXPECT_LE(std::abs(delta), period) << "start " << i << ": the program change came " << delta
                                       << " frames after the first audio";
  }
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Bytes& b) { return b.size() == 3 && b[0] == 0x90; }), 0);
  started->stream.reset();
  vd::reset();
}

// The JACK server goes away during a song: sends fail and are logged instead of waiting for a
// process cycle that never comes, and the thread still ends when told to.
void play_through_server_loss(nusk_test::JackDummyServer& server) {
  nusk_core::LogCapture log;
  JackSink sink;
  ASSERT_TRUE(sink.ok());
  auto engine = std::make_shared<nusk_audio_engine::playback::PlaybackState>();
  // Far more messages than a JACK MIDI queue holds, all due at 1 s.
  std::vector<uint64_t> times(6000, 1'000'000);
  times.front() = 0;
  // The engine applies the start before the thread looks.
  const StartId id = next_start_id();
  engine->playing.store(true);
  engine->start_id.store(id.value());
  auto playback = MidiPlayback::start({{track("nusk-test-sink:in", times)}, engine, 48000.0, {}, 0, id});
  ASSERT_EQ(sink.wait_for(1).size(), 1u);

  server.terminate();
  ASSERT_TRUE(sink.wait_for_shutdown());
  engine->position.store(48000);
  const std::string warn =
      "WARN nusk_ws_server::midi: Failed to send MIDI message: error sending MIDI message to port";
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  auto warnings = [&] {
    auto e = log.entries();
    return std::count_if(e.begin(), e.end(), [&](std::string s) {
      s.erase(0, s.find_first_not_of(' '));
      return s == warn;
    });
  };
  while (warnings() < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(warnings(), 100);
  playback.stop();
  EXPECT_TRUE(playback.wait_finished(kWait));
}

// A server of the test's own, which the test ends.
class JackMidiServerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kNoRealJack) GTEST_SKIP() << kNoRealJack;
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    server_.emplace("nusk-midi-loss-", nusk_test::jack_server_answers);
    if (!server_->skip_reason().empty()) NUSK_SKIP_WITHOUT_JACK(server_->skip_reason());
    pmidi::set_backend(pmidi::Backend::Real);
  }
  void TearDown() override {
    nusk_platform::jack::set_answer_bound(nusk_platform::jack::kAnswerBound);
    if (server_) server_->remove_leftovers();
  }
  std::optional<nusk_test::JackDummyServer> server_;
};

TEST_F(JackMidiServerLoss, SendsFailAndTheThreadStillEnds) { play_through_server_loss(*server_); }

// When the server shuts down, every output learns of it, and a client the program opens as soon
// as the first of its clients has seen the server go (as a restart of the audio engine does) waits
// until the others are done with it: opened earlier, it made libjack destroy them while their
// threads still read the server's last messages, and a thread cut off while holding libjack's
// lock (or the C library's) left the opening, or the process's exit, waiting for ever. Before the
// outputs learnt of it through one callback speaking for all, one that did not used its destroyed
// client at the next play's check, and the program crashed.
TEST_F(JackMidiServerLoss, EveryOutputLearnsOfTheShutdownWhenAClientOpensAtOnce) {
  nusk_test::JackDummyServer& server = *server_;
  constexpr int kRounds = 4;
  constexpr size_t kOutputs = 16;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      ASSERT_TRUE(server.start()) << server.skip_reason();
    }
    JackSink sink;
    ASSERT_TRUE(sink.ok());
    sink.watched_by_the_program();
    std::vector<pmidi::Connection> outputs;
    for (size_t i = 0; i < kOutputs; ++i) {
      auto out = open_midi_output("nusk-test-sink:in");
      ASSERT_TRUE(out.ok()) << out.error().message;
      outputs.push_back(std::move(*out));
    }
    const auto told = [&] {
      size_t n = 0;
      for (auto& o : outputs) {
        const auto sent = o.send(note_on(60));
        n += !sent.ok() && sent.error().cause && sent.error().cause->message == "the JACK server is gone";
      }
      return n;
    };
    // As soon as the first client of ours has seen the server go (here the sink), a client opens
    // as the program opens them. There is no server to open on.
    jack_client_t* fresh = nullptr;
    std::thread opener([&] {
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (!sink.shut_down() && std::chrono::steady_clock::now() < deadline) {
      }
      fresh = nusk_platform::jack::open_client("nusk-test-fresh");
    });
    server.terminate();
    opener.join();
    EXPECT_EQ(fresh, nullptr);
    sink.forget();
    EXPECT_EQ(told(), kOutputs) << "round " << round;
    for (auto& o : outputs) EXPECT_FALSE(o.alive());
  }
}

// One client told that its server went is enough for libjack to free every client of the process
// at the next opening, while the server runs on: here a client without a callback of ours (as a
// device listing's are) that the server dropped. A MIDI output opened before then counts as gone:
// the next play's check opens a new output instead of asking the freed client (which crashed the
// program).
TEST_F(JackMidiServerLoss, AnOutputThatLibjackFreedIsNeverAskedAgain) {
  std::optional<JackSink> sink(std::in_place);
  ASSERT_TRUE(sink->ok());
  ASSERT_TRUE(acquire_midi_output("nusk-test-sink:in").ok());

  ASSERT_TRUE(nusk_test::drop_a_listing_client());

  // The program opens a client (an engine restart does): libjack frees the others, the test's
  // sink among them. The server then takes seconds to remove the freed clients, answering nothing
  // meanwhile: the openings here wait for it as long as it takes.
  pjack::set_answer_bound(std::chrono::seconds(60));
  const uint64_t cleanups = pjack::libjack_cleanups();
  jack_client_t* fresh = pjack::open_client("nusk-test-fresh");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(pjack::libjack_cleanups(), cleanups + 1);
  sink->forget();
  sink.emplace();
  ASSERT_TRUE(sink->ok());

  auto output = acquire_midi_output("nusk-test-sink:in");
  ASSERT_TRUE(output.ok()) << output.error().message;
  ASSERT_TRUE((*output)->send(note_on(64)).ok());
  EXPECT_EQ(sink->wait_for(1), std::vector<Bytes>{note_on(64)});
  close_midi_outputs();
  jack_client_close(fresh);
}

// Without a JACK server (and without an ALSA sequencer) there is no MIDI system.
TEST(RealMidi, NoMidiSystemCannotBeInitialised) {
  struct stat st;
  if (stat("/dev/snd/seq", &st) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
  jack_set_error_function(silent);
  jack_set_info_function(silent);
  const char* old = getenv("JACK_DEFAULT_SERVER");
  const std::string saved = old ? old : "";
  setenv("JACK_DEFAULT_SERVER", ("nusk-no-server-" + std::to_string(getpid())).c_str(), 1);
  pmidi::set_backend(pmidi::Backend::Real);
  auto client = pmidi::Client::create("nusk");
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message, "MIDI support could not be initialized");
  nusk_core::LogCapture log;
  EXPECT_TRUE(enumerate_midi_ports().empty());
  if (old)
    setenv("JACK_DEFAULT_SERVER", saved.c_str(), 1);
  else
    unsetenv("JACK_DEFAULT_SERVER");
}

}  // namespace
}  // namespace midi_test
