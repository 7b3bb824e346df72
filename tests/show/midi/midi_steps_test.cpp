// MIDI playback driven pass by pass on the test's thread (PreparedMidiPlayback::poll), against a
// transport record written by the engine's own message code: a pass can fall between any two of
// the engine's stores, and the panic flag can change between any two passes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_engine/control.hpp"
#include "audio_engine/mixer.hpp"
#include "midi_support.hpp"

namespace midi_test {
namespace {

namespace stream = nusk_audio_engine::stream;
using CM = stream::ControlMessage;

// 0.5 s at 48 kHz.
constexpr uint64_t kHalf = 24000;

class SteppedMidi : public MemoryMidi {
 protected:
  void TearDown() override {
    playback.reset();
    MemoryMidi::TearDown();
  }

 public:  // for the cases' steps
  // A case of its own: no output open, nothing sent, the one destination "A", a new transport
  // record.
  void fresh() {
    close_midi_outputs();
    mem::reset();
    mem::add_destination("A");
    engine = std::make_shared<nusk_audio_engine::playback::PlaybackState>();
  }
  // A playback of notes 60 … 64 at 0, 0.5, 1, 1.5 and 2 s, from `start_frames`, its start's events
  // sent (as the server sends them right after the start).
  void prepare(uint64_t start_frames = 0) {
    id = new_start();
    playback.emplace(MidiPlaybackJob{{half_second_notes("A")}, engine, 48000, [] { return false; },
                                     start_frames, *id, panic});
    playback->send_start_events();
  }
  // The engine applies a message; `step` runs after each of its stores to the transport record.
  void apply(CM msg, const std::function<void()>& step = [] {}) {
    stream::apply_message_in_steps(msg, mixer, *engine, nullptr, step);
  }
  // The render cycle plays on.
  void advance(uint64_t frames) { engine->position.fetch_add(frames); }

  nusk_audio_engine::mixer::Mixer mixer{48000.0f, 0};
  std::shared_ptr<std::atomic<bool>> panic = std::make_shared<std::atomic<bool>>(false);
  std::optional<StartId> id;
  std::optional<PreparedMidiPlayback> playback;
};

// A seek applied while one pass of the playback falls after one of the engine's stores (each
// store in turn, a run each; then one run with a pass after every store), followed by a pass:
// the events the seek jumped over never leave; those from its target on do, once, after All
// Notes Off. A start with a count-in is no seek: its events were sent at launch, and nothing more.
TEST_F(SteppedMidi, ASeekSendsNothingItJumpsOverWhereverAPassFalls) {
  struct Case {
    const char* what;
    uint64_t start = 0;                   // the playback's start
    std::function<void(SteppedMidi&)> before;  // what happens before the message
    std::function<CM(SteppedMidi&)> message;   // applied store by store
    std::vector<Bytes> sent;              // on A, once everything is done
  };
  const std::vector<Case> cases = {
      {"forward, while the playback follows the start", 0,
       [](SteppedMidi& t) {
         t.apply(CM::Play{{}, *t.id});
         EXPECT_EQ(t.playback->poll(), MidiPass::Playing);
       },
       [](SteppedMidi&) { return CM::Seek{3 * kHalf}; },
       concat({{note_on(60)}, all_notes_off(), {note_on(63)}})},
      {"forward, before the playback first looked at its start", 0,
       [](SteppedMidi& t) { t.apply(CM::Play{{}, *t.id}); },
       [](SteppedMidi&) { return CM::Seek{3 * kHalf}; },
       concat({{note_on(60)}, all_notes_off(), {note_on(63)}})},
      {"backward, from the song's end", 0,
       [](SteppedMidi& t) {
         t.apply(CM::Play{{}, *t.id});
         t.advance(4 * kHalf);
         EXPECT_EQ(t.playback->poll(), MidiPass::AllSent);
       },
       [](SteppedMidi&) { return CM::Seek{kHalf}; },
       concat({{note_on(60), note_on(61), note_on(62), note_on(63), note_on(64)}, all_notes_off(),
               {note_on(61)}})},
      {"a start with a count-in", kHalf, [](SteppedMidi&) {},
       [](SteppedMidi& t) { return CM::Play{{true, kHalf, 3 * kHalf}, *t.id}; }, {note_on(61)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The store after which a pass runs; -1: after every store.
    for (int at = -1;; ++at) {
      SCOPED_TRACE(testing::Message() << "pass after store " << at);
      fresh();
      prepare(c.start);
      c.before(*this);
      int store = 0;
      apply(c.message(*this), [&] {
        if (at < 0 || store == at) {
          EXPECT_NE(playback->poll(), MidiPass::Over);
        }
        ++store;
      });
      EXPECT_NE(playback->poll(), MidiPass::Over);
      EXPECT_EQ(bytes_sent("A"), c.sent);
      playback.reset();
      if (at + 1 >= store) break;  // every store has had its run
    }
  }
}

// While Panic holds nothing leaves, the start's events included, though the playback follows the
// engine through a start and a seek; once it lets go the playback goes on from where the engine
// has got to (All Notes Off first, as after a seek there), nothing of what passed sent late.
TEST_F(SteppedMidi, UnderPanicNothingLeavesAndAfterItThePlaybackGoesOnFromTheEngine) {
  struct Case {
    const char* what;
    bool panic_at_start;
    std::vector<Bytes> sent;
  };
  const std::vector<Case> cases = {
      // Held from before the start: 60 (at the start), 61 and 62 pass under it; 63 follows.
      {"started under Panic", true, concat({all_notes_off(), {note_on(63)}})},
      // 60 and 61 leave, then Panic: 62 passes under it; 63 follows.
      {"Panic while playing", false, concat({{note_on(60), note_on(61)}, all_notes_off(), {note_on(63)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    panic->store(c.panic_at_start);
    prepare();
    apply(CM::Play{{}, *id});
    advance(kHalf + 1200);  // 0.525 s
    EXPECT_EQ(playback->poll(), MidiPass::Playing);
    panic->store(true);
    advance(kHalf);  // 1.025 s: 62 is due
    EXPECT_EQ(playback->poll(), MidiPass::Playing);
    // A seek back and on again under Panic changes nothing of that.
    apply(CM::Seek{0});
    EXPECT_EQ(playback->poll(), MidiPass::Playing);
    advance(2 * kHalf + 2400);  // 1.05 s
    EXPECT_EQ(playback->poll(), MidiPass::Playing);
    EXPECT_EQ(bytes_sent("A").size(), c.panic_at_start ? 0u : 2u) << "nothing under Panic";
    panic->store(false);
    EXPECT_EQ(playback->poll(), MidiPass::Playing);
    advance(kHalf);  // 1.55 s
    EXPECT_EQ(playback->poll(), MidiPass::Playing);
    EXPECT_EQ(bytes_sent("A"), c.sent);
    playback.reset();
  }
}

}  // namespace
}  // namespace midi_test
