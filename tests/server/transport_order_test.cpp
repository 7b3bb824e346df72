// Transport commands from one client, one right after the other, while the engine has not run a
// cycle since the first: each sees the position the commands before it leave (a Play after a Seek
// counts in to the sought place; one after a Stop starts from 0). Over a WebSocket connection's
// message dispatch and over POST /api/transport.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "show/midi/midi_support.hpp"
#include "show/transport_commands.hpp"
#include "transport_rig.hpp"

namespace {

using namespace transport_test;

class TransportOrder : public TransportRig {};

TEST_P(TransportOrder, EachCommandSeesThePositionTheOnesBeforeItLeave) {
  struct Step {
    const char* action;
    double secs = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    CountIn count_in;  // of the Play or Record that ends the steps
  };
  const std::vector<Case> cases = {
      {"Seek then Play", {{"seek", 20}, {"play"}}, {true, 20 * kRate - kCountIn, 20 * kRate}},
      {"Seek then Record", {{"seek", 20}, {"record"}}, {true, 20 * kRate - kCountIn, 20 * kRate}},
      {"Seek, Stop, Play", {{"seek", 20}, {"stop"}, {"play"}}, {}},
      {"two Seeks, then Play", {{"seek", 20}, {"seek", 3}, {"play"}}, {true, 0, 3 * kRate}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    playback->position.store(0);
    for (const auto& s : c.steps) command(s.action, s.secs);
    const auto applied = engine_cycle();
    ASSERT_FALSE(applied.empty());
    const CountIn* got = nullptr;
    if (const auto* p = std::get_if<CM::Play>(&applied.back().body)) got = &p->count_in;
    if (const auto* r = std::get_if<CM::Record>(&applied.back().body)) got = &r->count_in;
    ASSERT_NE(got, nullptr) << "the last message is the Play or Record";
    EXPECT_EQ(got->enabled, c.count_in.enabled);
    EXPECT_EQ(got->start, c.count_in.start);
    EXPECT_EQ(got->target, c.count_in.target);
    // The engine runs from the count-in's start towards the sought place, or from 0.
    EXPECT_TRUE(playback->playing.load());
    EXPECT_EQ(playback->position.load(), c.count_in.enabled ? c.count_in.start : 0u);
    EXPECT_EQ(playback->preroll.load(), c.count_in.enabled);
    if (c.count_in.enabled) {
      EXPECT_EQ(playback->preroll_target.load(), c.count_in.target);
    }
    stop_again();
  }
}

// Two screens at once: a Play or Record (over this parameter's way) is taken first and is still
// being prepared (held at its last step before the engine is told) when another screen's Seek or
// Stop goes in. The start is not sent from the position it counted in to before: it counts in
// again, MIDI start and all, as if it had come after the other command; every screen was told what
// the engine does. Without the hold, the start goes in first and the Seek then moves it, as ever.
TEST_P(TransportOrder, AStartPreparedWhileAnotherScreenMovesThePositionFollowsThatMove) {
  // One note at the song's start, one where a count-in to 20 s begins.
  const uint64_t count_in_start_us = (20 * kRate - kCountIn) * 1'000'000 / kRate;
  *state().midi_tracks.lock_blocking() = {midi_test::track("Synth", {0, count_in_start_us})};
  auto screens = state().broadcast_tx.subscribe();
  const std::string seek20 = R"({"type":"TransportSeek","position_secs":20})";
  const std::string stop = R"({"type":"TransportStop"})";
  const std::string kPosition20 = R"({"type":"TransportPosition","position_secs":20.0)";
  const std::string kPlaying = R"({"type":"TransportStateChanged","playing":true})";
  const std::string kStopped = R"({"type":"TransportStateChanged","playing":false})";
  const std::string kRecording = R"({"type":"RecordingStateChanged","recording":true})";

  struct Case {
    const char* what;
    const char* first;            // the start this screen takes first
    std::string held_for;         // the other screen's command while the start is held ("": none)
    std::string after;            // the other screen's command once the start is done ("": none)
    CountIn count_in;             // of the start the engine takes
    uint64_t position;            // where the engine is once it has taken everything
    std::vector<uint8_t> midi;    // the notes the MIDI start sent at once
    std::vector<std::string> screens;  // what every screen was told, in order (prefixes)
  };
  const CountIn to20{true, 20 * kRate - kCountIn, 20 * kRate};
  const std::vector<Case> cases = {
      {"Record held, Seek lands", "record", seek20, "", to20, to20.start, {61},
       {kPosition20, kPlaying, kRecording}},
      {"Play held, Seek lands", "play", seek20, "", to20, to20.start, {61}, {kPosition20, kPlaying}},
      {"Play held, Stop lands", "play", stop, "", {}, 0, {60}, {kStopped, kPlaying}},
      {"Play first, Seek after it", "play", "", seek20, {}, 20 * kRate, {60}, {kPlaying, kPosition20}},
      {"Record first, Seek after it", "record", "", seek20, {}, 20 * kRate, {60},
       {kPlaying, kRecording, kPosition20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    playback->position.store(0);
    fresh_midi();
    int held = 0;
    ws::set_start_hook_for_tests([&](ws::StartStep) -> ws::kit::Task<void> {
      if (held++ == 0 && !c.held_for.empty()) co_await client_task(c.held_for);
    });
    (void)told(screens);
    command(c.first);
    ws::set_start_hook_for_tests({});
    EXPECT_EQ(held, 1) << "the hook holds the prepared start once";
    if (!c.after.empty()) client_message(c.after);

    const auto applied = engine_cycle();
    const CountIn* got = nullptr;
    for (const auto& m : applied) {
      if (const auto* p = std::get_if<CM::Play>(&m.body)) got = &p->count_in;
      if (const auto* r = std::get_if<CM::Record>(&m.body)) got = &r->count_in;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->enabled, c.count_in.enabled);
    EXPECT_EQ(got->start, c.count_in.start);
    EXPECT_EQ(got->target, c.count_in.target);
    EXPECT_TRUE(playback->playing.load());
    EXPECT_EQ(playback->position.load(), c.position);
    EXPECT_EQ(playback->preroll.load(), c.count_in.enabled);

    std::vector<uint8_t> notes;
    for (const auto& m : midi_test::mem::sent("Synth"))
      if (m.bytes.size() == 3 && (m.bytes[0] & 0xF0) == 0x90) notes.push_back(m.bytes[1]);
    EXPECT_EQ(notes, c.midi) << "the MIDI start goes with the engine's start";

    const auto texts = told(screens);
    std::vector<std::string> seen;
    for (const auto& t : texts)
      for (const auto& want : c.screens)
        if (t.rfind(want, 0) == 0) seen.push_back(want);
    EXPECT_EQ(seen, c.screens) << testing::PrintToString(texts);

    stop_again();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, TransportOrder, testing::Values(Way::WebSocket, Way::Rest), way_name);

}  // namespace
