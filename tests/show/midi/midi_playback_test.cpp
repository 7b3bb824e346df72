// MIDI playback against the in-memory MIDI backend: the engine's transport record is driven by
// hand and the messages each destination received are compared exactly.
#include <gmock/gmock.h>

#include <cstdint>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "midi_support.hpp"

namespace midi_test {
namespace {

using ::testing::ElementsAre;

const std::string kOpenedA = "INFO nusk_ws_server::midi: Opened MIDI output: A";
const std::string kFinished = "INFO nusk_ws_server::midi: MIDI playback thread finished";

// The events at the start go out at once, before the engine plays: the caller tells the engine to
// start just before, so they leave with its first cycle. Earlier events are skipped; the rest wait
// for the engine.
TEST_F(MemoryMidi, TheEventsAtTheStartGoFirstAndTheRestFollowTheEngine) {
  mem::add_destination("A");
  // 48000 frames at 48 kHz is 1,000,000 µs.
  start({track("A", {0, 949'999, 1'000'000, 1'000'000, 1'000'001, 1'020'000})}, 48000);
  EXPECT_EQ(wait_sent("A", 2), (std::vector<Bytes>{note_on(62), note_on(63)}));
  position(48960);  // 1,020,000 µs, but the engine does not play yet
  EXPECT_FALSE(handle_.wait_finished(std::chrono::milliseconds(20)));
  EXPECT_EQ(bytes_sent("A"), (std::vector<Bytes>{note_on(62), note_on(63)}));
  play();
  EXPECT_EQ(wait_sent("A", 4), (std::vector<Bytes>{note_on(62), note_on(63), note_on(64), note_on(65)}));
  engine->playing.store(false);
  expect_ends();
  EXPECT_EQ(bytes_sent("A"), concat({{note_on(62), note_on(63), note_on(64), note_on(65)}, all_notes_off()}));
  EXPECT_THAT(lines(), ElementsAre(kOpenedA, kFinished));
}

TEST_F(MemoryMidi, AStopBeforeTheEnginePlaysStillSilences) {
  mem::add_destination("A");
  start({track("A", {0, 10})});
  wait_sent("A", 1);
  handle_.stop();
  expect_ends();
  EXPECT_EQ(bytes_sent("A"), concat({{note_on(60)}, all_notes_off()}));
  EXPECT_THAT(lines(), ElementsAre(kOpenedA, kFinished));
}

// A Stop can be applied between the engine's start and the playback's launch (a second device's
// Stop): the thread then finds its start already over and ends at once, silencing the start's
// events, rather than holding them until some later start stops it.
TEST_F(MemoryMidi, AStartAlreadyStoppedWhenTheThreadLooksEndsItAtOnce) {
  mem::add_destination("A");
  const StartId id = next_start_id();
  engine->start_id.store(id.value());  // applied, then stopped: the flag is down
  engine->playing.store(false);
  start({track("A", {0, 10})}, 0, id);
  expect_ends();
  EXPECT_EQ(bytes_sent("A"), concat({{note_on(60)}, all_notes_off()}));
  EXPECT_THAT(lines(), ElementsAre(kOpenedA, kFinished));
}

// The playback follows only the start it was made for: another start of the engine (an earlier
// play still running, or a later one) is not its own.
TEST_F(MemoryMidi, APlaybackFollowsOnlyItsOwnStart) {
  mem::add_destination("A");
  const StartId earlier = next_start_id(), own = next_start_id(), later = next_start_id();
  engine->start_id.store(earlier.value());  // an earlier play, far into the song
  engine->position.store(480000);
  engine->playing.store(true);
  start({track("A", {0, 5'000'000, 5'000'000})}, 0, own);
  wait_sent("A", 1);
  EXPECT_FALSE(handle_.wait_finished(std::chrono::milliseconds(20)));
  EXPECT_EQ(bytes_sent("A"), std::vector<Bytes>{note_on(60)}) << "nothing of the other play's position";
  // The engine applies this start.
  engine->position.store(240000);
  engine->start_id.store(own.value());
  EXPECT_EQ(wait_sent("A", 3), (std::vector<Bytes>{note_on(60), note_on(61), note_on(62)}));
  // A later start: this playback is over.
  engine->start_id.store(later.value());
  expect_ends();
  EXPECT_EQ(bytes_sent("A"), concat({{note_on(60), note_on(61), note_on(62)}, all_notes_off()}));
}

TEST_F(MemoryMidi, TheBodyRunsOnTheCallersThreadAndPollsItsStopCheck) {
  mem::add_destination("A");
  const StartId id = new_start();
  play();
  int polls = 0;
  run_midi_playback_thread({{track("A", {0, 1'000'000})}, engine, 48000, [&] { return ++polls > 2; }, 0, id});
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(bytes_sent("A"), concat({{note_on(60)}, all_notes_off()}));
  EXPECT_THAT(lines(), ElementsAre(kOpenedA, kFinished));
  EXPECT_EQ(mem::open_connections(), 1u) << "the output stays open for the next play";
}

TEST_F(MemoryMidi, ASeekSilencesEveryOutputAndContinuesFromTheNewPosition) {
  mem::add_destination("A");
  mem::add_destination("B");
  // 4800 frames is 100,000 µs.
  start({track("A", {0, 100'000, 200'000}), track("B", {40'000}, 70)});
  play();
  EXPECT_EQ(wait_sent("A", 1), std::vector<Bytes>{note_on(60)});
  position(9600);
  EXPECT_EQ(wait_sent("A", 3), (std::vector<Bytes>{note_on(60), note_on(61), note_on(62)}));
  EXPECT_EQ(wait_sent("B", 1), std::vector<Bytes>{note_on(70)});

  // Backwards: the event at the new position is sent again, B's earlier event is not.
  seek(4800);
  wait_sent("A", 3 + 16 + 1);
  wait_sent("B", 1 + 16);
  // Forwards to just before A's last event, which follows once the position reaches it.
  seek(9599);
  wait_sent("A", 3 + 16 + 1 + 16);
  wait_sent("B", 1 + 16 + 16);
  position(9600);
  wait_sent("A", 3 + 16 + 1 + 16 + 1);
  engine->playing.store(false);
  expect_ends();

  EXPECT_EQ(bytes_sent("A"), concat({{note_on(60), note_on(61), note_on(62)},
                                     all_notes_off(),
                                     {note_on(61)},
                                     all_notes_off(),
                                     {note_on(62)},
                                     all_notes_off()}));
  EXPECT_EQ(bytes_sent("B"),
            concat({{note_on(70)}, all_notes_off(), all_notes_off(), all_notes_off()}));
}

TEST_F(MemoryMidi, TracksNamingOneDestinationShareOneConnection) {
  mem::add_destination("A");
  start({track("A", {0}, 60), track("Gone", {0}, 70), track("A", {0}, 80), track("Gone", {0})});
  play();
  EXPECT_EQ(wait_sent("A", 2), (std::vector<Bytes>{note_on(60), note_on(80)}));
  handle_.stop();
  expect_ends();

  EXPECT_EQ(bytes_sent("A"), concat({{note_on(60), note_on(80)}, all_notes_off()}));
  const auto conns = mem::connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].client, "nusk");
  EXPECT_EQ(conns[0].port, "nusk-midi-out");
  EXPECT_EQ(conns[0].destination, "A");
  // The absent destination is tried once; its events are consumed without a word.
  EXPECT_THAT(lines(), ElementsAre(kOpenedA,
                                   "ERROR nusk_ws_server::midi: Failed to open MIDI output 'Gone': "
                                   "MIDI output port 'Gone' not found",
                                   kFinished));
  EXPECT_EQ(mem::clients(), std::vector<std::string>({"nusk", "nusk"}));
}

TEST_F(MemoryMidi, TheEndOfTheSongEndsTheThreadByItself) {
  mem::add_destination("A");
  start({track("A", {0, 1'000, 5'000'000})});
  play();
  wait_sent("A", 1);  // sent at the start, before the thread need have seen the engine play
  position(48);       // 1,000 µs: only the running thread sends this one
  wait_sent("A", 2);
  // The render cycle at the song's end: playing cleared, position back to 0.
  engine->playing.store(false);
  engine->position.store(0);
  engine->ended.store(true);
  ASSERT_TRUE(handle_.wait_finished(kWait));
  EXPECT_EQ(bytes_sent("A"), concat({{note_on(60), note_on(61)}, all_notes_off()}));
  handle_.stop();  // a later stop only collects the thread
  handle_.join();
  EXPECT_THAT(lines(), ElementsAre(kOpenedA, kFinished));
}

// An output is opened once and serves every later play: no MIDI client is made or closed per play.
TEST_F(MemoryMidi, OutputsStayOpenAcrossPlays) {
  mem::add_destination("A");
  for (int i = 0; i < 3; ++i) {
    start({track("A", {0})});
    wait_sent("A", 1 + 17 * i);
    handle_.stop();
    expect_ends();
  }
  EXPECT_EQ(mem::connections().size(), 1u);
  EXPECT_EQ(mem::clients(), std::vector<std::string>{"nusk"});
  EXPECT_EQ(mem::open_connections(), 1u);
  EXPECT_THAT(lines(), ElementsAre(kOpenedA, kFinished, kFinished, kFinished));
}

// A destination that goes away is not sent to any more; its output is kept (never closed), and a
// new one is opened once the destination is back.
TEST_F(MemoryMidi, AnOutputWhoseDestinationWentAwayIsClosedAndOpenedAgainOnItsReturn) {
  mem::add_destination("A");
  start({track("A", {0})});
  wait_sent("A", 1);
  handle_.stop();
  expect_ends();
  mem::remove_destination("A");
  log.clear();
  start({track("A", {0})});
  handle_.stop();
  expect_ends();
  EXPECT_THAT(lines(), ElementsAre("ERROR nusk_ws_server::midi: Failed to open MIDI output 'A': "
                                   "MIDI output port 'A' not found",
                                   kFinished));
  EXPECT_EQ(mem::sent("A").size(), 1u + 16);
  EXPECT_EQ(mem::open_connections(), 0u);

  mem::add_destination("A");
  log.clear();
  start({track("A", {0})});
  wait_sent("A", 1 + 16 + 1);
  handle_.stop();
  expect_ends();
  EXPECT_THAT(lines(), ElementsAre(kOpenedA, kFinished));
  EXPECT_EQ(mem::open_connections(), 1u);
}

TEST_F(MemoryMidi, FailedSendsAreLoggedAndPlaybackGoesOn) {
  mem::add_destination("A");
  mem::add_destination("B");
  mem::set_send_fails("A", true);
  start({track("A", {0, 0}), track("B", {0})});
  play();
  wait_sent("B", 1);
  handle_.stop();
  expect_ends();
  EXPECT_TRUE(mem::sent("A").empty());
  EXPECT_EQ(bytes_sent("B"), concat({{note_on(60)}, all_notes_off()}));
  const std::string warn =
      "WARN nusk_ws_server::midi: Failed to send MIDI message: error sending MIDI message to port";
  EXPECT_THAT(lines(), ElementsAre(kOpenedA, "INFO nusk_ws_server::midi: Opened MIDI output: B",
                                   warn, warn, kFinished));
}

TEST_F(MemoryMidi, OpeningAnOutput) {
  struct Case {
    const char* name;
    bool available;
    bool connect_fails;
    std::string port;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"opens", true, false, "Synth", ""},
      {"no MIDI system", false, false, "Synth", "MIDI support could not be initialized"},
      {"names match exactly", true, false, "synth", "MIDI output port 'synth' not found"},
      {"port creation fails", true, true, "Synth",
       "Failed to connect to MIDI port 'Synth': error creating MIDI output port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mem::reset();
    mem::add_unreadable_destination();
    mem::add_destination("Synth");
    mem::add_destination("Synth");
    mem::set_available(c.available);
    mem::set_connect_fails("Synth", c.connect_fails);
    {
      auto conn = open_midi_output(c.port);
      if (c.error.empty()) {
        ASSERT_TRUE(conn.ok()) << conn.error().message;
        ASSERT_EQ(mem::connections().size(), 1u);
        EXPECT_EQ(mem::connections()[0].client, "nusk");
        EXPECT_EQ(mem::connections()[0].port, "nusk-midi-out");
        EXPECT_EQ(mem::open_connections(), 1u);
      } else {
        ASSERT_FALSE(conn.ok());
        EXPECT_EQ(conn.error().message, c.error);
        EXPECT_EQ(mem::open_connections(), 0u);
      }
    }
    EXPECT_EQ(mem::open_connections(), 0u);  // dropping the connection closes it
  }
}

TEST_F(MemoryMidi, PortListKeepsThePositionsOfUnreadableDestinations) {
  mem::add_destination("A");
  mem::add_unreadable_destination();
  mem::add_destination("C");
  const auto ports = enumerate_midi_ports();
  EXPECT_EQ(ports, (std::vector<MidiPortInfo>{{0, "A"}, {2, "C"}}));
  EXPECT_EQ(mem::clients(), std::vector<std::string>{"nusk-probe"});
  std::string out;
  nusk_core::json::TextWriter w(out);
  w.begin_array();
  for (const auto& p : ports) json_write(w, p);
  w.end_array();
  EXPECT_EQ(out, R"([{"index":0,"name":"A"},{"index":2,"name":"C"}])");
  EXPECT_TRUE(lines().empty());

  mem::set_available(false);
  EXPECT_TRUE(enumerate_midi_ports().empty());
  EXPECT_THAT(lines(), ElementsAre("WARN nusk_ws_server::midi: Failed to create MIDI output for "
                                   "enumeration: MIDI support could not be initialized"));
}

TEST(MidiPosition, FramesToMicroseconds) {
  struct Case {
    uint64_t frames;
    double rate;
    uint64_t us;
  };
  const Case cases[] = {
      {48000, 48000, 1'000'000},
      {1, 48000, 20},  // 20.83… truncated
      {1, 3, 333'333},
      {0, 48000, 0},
      {0, 0, 0},           // NaN
      {1, 0, UINT64_MAX},  // infinity saturates
      {UINT64_MAX, 1, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_to_us(c.frames, c.rate), c.us) << c.frames << " / " << c.rate;
  }
}

TEST(MidiPortNames, AlsaNumbersAreDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0"},
      {"USB Keys:USB Keys MIDI 1 128:10", "USB Keys:USB Keys MIDI 1"},
      {"system:midi_playback_1", "system:midi_playback_1"},
      {"Synth 14:", "Synth 14:"},
      {"Synth :0", "Synth :0"},
      {"14:0", "14:0"},
      {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(nusk_platform::midi::strip_alsa_port_numbers(in), want) << in;
}

}  // namespace
}  // namespace midi_test
