// Panic holds the MIDI outputs: a song plays with its MIDI track, a Panic silences it, then a Play
// or Record comes (another screen's, over this parameter's way) while Panic holds. The transport
// runs as asked and every screen hears it, but nothing but All Notes Off reaches the MIDI output
// until ClearPanic; then the MIDI goes on from where the transport has got to, nothing of what
// passed under Panic sent late. Captured on the in-memory MIDI backend.
#include <gtest/gtest.h>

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
    ws::close_midi_outputs();
    mem::reset();
    nusk_platform::midi::set_backend(nusk_platform::midi::Backend::Memory);
    mem::add_destination("Synth");
    // Notes 60 … 64 at 0, 0.5, 1, 1.5 and 2 s.
    *state().midi_tracks.lock_blocking() = {
        midi_test::track("Synth", {0, 500'000, 1'000'000, 1'500'000, 2'000'000})};
  }
  void TearDown() override {
    nusk_platform::midi::set_backend(nusk_platform::midi::Backend::Real);
    ws::close_midi_outputs();
    mem::reset();
    TransportRig::TearDown();
  }
  // The render cycle plays on.
  void advance(uint64_t frames) { playback->position.fetch_add(frames); }
};

TEST_P(PanicMidi, APlayOrRecordUnderPanicRunsTheTransportWithItsMidiSilentUntilClearPanic) {
  for (const char* start : {"play", "record"}) {
    SCOPED_TRACE(start);
    mem::reset();
    mem::add_destination("Synth");
    auto screens = state().broadcast_tx.subscribe();
    // Playing: the note at the start leaves; then Panic ends the playback with All Notes Off.
    command("play");
    engine_cycle();
    client_message(R"({"type":"Panic"})");
    engine_cycle();
    ASSERT_TRUE(state().panic_active.load());
    ASSERT_FALSE(playback->playing.load());

    // Another screen's start under Panic: the transport runs and every screen is told so.
    while (screens.try_recv().status == ws::BroadcastRx::Status::Ok) {
    }
    command(start);
    engine_cycle();
    EXPECT_TRUE(playback->playing.load());
    bool told_playing = false;
    for (auto r = screens.try_recv(); r.status == ws::BroadcastRx::Status::Ok; r = screens.try_recv())
      told_playing |= *r.value->as_text()->text == R"({"type":"TransportStateChanged","playing":true})";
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
