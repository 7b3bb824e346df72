// Panic holds the MIDI outputs: a song plays with its MIDI track, a Panic silences it, then a Play
// or Record comes (another screen's, over this parameter's way) while Panic holds. The transport
// runs as asked and every screen hears it, but nothing but All Notes Off reaches the MIDI output
// until ClearPanic; then the MIDI goes on from where the transport has got to, nothing of what
// passed under Panic sent late. Captured on the in-memory MIDI backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "show/midi/midi_support.hpp"
#include "transport_rig.hpp"

namespace {

using namespace transport_test;
namespace mem = midi_test::mem;
using midi_test::Bytes;

class PanicMidi : public TransportRig {
 protected:
  void SetUp() override {
    TransportRig::SetUp();
    // Notes 60 … 64 at 0, 0.5, 1, 1.5 and 2 s.
    *state().midi_tracks.lock_blocking() = {midi_test::half_second_notes("Synth")};
  }
  // The render cycle plays on.
  void advance(uint64_t frames) { playback->position.fetch_add(frames); }
};

TEST_P(PanicMidi, APlayOrRecordUnderPanicRunsTheTransportWithItsMidiSilentUntilClearPanic) {
  for (const char* start : {"play", "record"}) {
    SCOPED_TRACE(start);
    fresh_midi();
    auto screens = state().broadcast_tx.subscribe();
    // Playing: the note at the start leaves; then Panic ends the playback with All Notes Off.
    command("play");
    engine_cycle();
    client_message(R"({"type":"Panic"})");
    engine_cycle();
    ASSERT_TRUE(state().panic_active.load());
    ASSERT_FALSE(playback->playing.load());

    // Another screen's start under Panic: the transport runs and every screen is told so.
    (void)told(screens);
    command(start);
    engine_cycle();
    EXPECT_TRUE(playback->playing.load());
    const auto texts = told(screens);
    const std::string playing = R"({"type":"TransportStateChanged","playing":true})";
    const bool told_playing = std::find(texts.begin(), texts.end(), playing) != texts.end();
    EXPECT_TRUE(told_playing);
    advance(3 * kRate / 2 - 2400);  // 1.45 s: 60, 61 and 62 pass under Panic

    client_message(R"({"type":"ClearPanic"})");
    engine_cycle();
    // All Notes Off, as after a seek to 1.45 s; then the note at 1.5 s once the engine is there.
    EXPECT_TRUE(mem::wait_for_sent("Synth", 1 + 2 * 16, midi_test::kWait));
    advance(2400);
    EXPECT_TRUE(mem::wait_for_sent("Synth", 1 + 2 * 16 + 1, midi_test::kWait));
    std::vector<Bytes> sent;
    for (const auto& m : mem::sent("Synth")) sent.push_back(m.bytes);
    EXPECT_EQ(sent, midi_test::concat({{midi_test::note_on(60)}, midi_test::all_notes_off(),
                                       midi_test::all_notes_off(), {midi_test::note_on(63)}}));

    stop_again();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, PanicMidi, testing::Values(Way::WebSocket, Way::Rest), way_name);

}  // namespace
