#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/tempo.hpp"
#include "support/midi_file_bytes.hpp"

namespace tempo = nusk_core::tempo;
using nusk_core::types::TempoSource;
using tempo::ParsedTempoMap;
using namespace smf_bytes;

namespace {

ParsedTempoMap map_of(const Bytes& bytes) {
  auto f = nusk_core::midi_file::parse(bytes);
  EXPECT_TRUE(f.ok()) << f.error().message;
  auto m = ParsedTempoMap::from_midi(*f);
  EXPECT_TRUE(m.ok()) << m.error().message;
  return std::move(*m);
}

struct Expect {
  uint32_t bar, beat;
  uint8_t num, den;
  double bpm;
};

void expect_info(const ParsedTempoMap& m, double secs, Expect e) {
  const auto t = m.transport_info_at_secs(secs);
  EXPECT_EQ(t.bar, e.bar) << "at " << secs;
  EXPECT_EQ(t.beat, e.beat) << "at " << secs;
  EXPECT_EQ(t.time_sig_num, e.num) << "at " << secs;
  EXPECT_EQ(t.time_sig_den, e.den) << "at " << secs;
  EXPECT_EQ(t.bpm, e.bpm) << "at " << secs;
}

TempoSource manual(double bpm, uint8_t num, uint8_t den) { return TempoSource{TempoSource::Manual{bpm, num, den}}; }

}  // namespace

TEST(TempoMap, DefaultsAre120BpmInFourFour) {
  const auto m = map_of(file(480, {end_of_track(960)}));
  EXPECT_EQ(m.ticks_per_quarter, 480u);
  EXPECT_TRUE(m.tempo_changes.empty());
  EXPECT_TRUE(m.time_signatures.empty());
  EXPECT_EQ(m.length_us, 1000000u);
  EXPECT_EQ(m.bar_beat_ticks_to_secs(2, 1, 0), 2.0);
  EXPECT_EQ(m.bar_beat_ticks_to_secs(1, 2.5, 0.25), 0.875);  // 2.5 beats + a quarter of a beat
  expect_info(m, 2.0, {2, 1, 4, 4, 120.0});
  expect_info(m, 0.0, {1, 1, 4, 4, 120.0});
  expect_info(m, -3.0, {1, 1, 4, 4, 120.0});
  // Positions before bar 1, beat 1 clamp to the start.
  EXPECT_EQ(m.bar_beat_ticks_to_secs(0, 1, 0), 0.0);
  EXPECT_EQ(m.bar_beat_ticks_to_secs(-4, -2, -0.5), 0.0);
  // A fractional bar is cut to its whole part.
  EXPECT_EQ(m.bar_beat_ticks_to_secs(2.9, 1, 0), 2.0);
}

TEST(TempoMap, SeveralTemposTimeTheTicks) {
  // 120 bpm, then 60 bpm at tick 960 (1.0 s), then 240 bpm at tick 1920 (3.0 s).
  const auto m = map_of(file(480, {cat({set_tempo(960, 1000000), set_tempo(960, 250000), end_of_track(480)})}));
  ASSERT_EQ(m.tempo_changes.size(), 2u);
  EXPECT_EQ(m.length_us, 3250000u);
  EXPECT_EQ(m.bar_beat_ticks_to_secs(1, 3, 0), 1.0);
  EXPECT_EQ(m.bar_beat_ticks_to_secs(2, 1, 0), 3.0);
  EXPECT_EQ(m.bar_beat_ticks_to_secs(2, 2, 0), 3.25);
  expect_info(m, 0.9, {1, 2, 4, 4, 120.0});
  expect_info(m, 2.0, {1, 4, 4, 4, 60.0});
  expect_info(m, 3.0, {2, 1, 4, 4, 240.0});  // a change whose time is reached already applies
  expect_info(m, 3.25, {2, 2, 4, 4, 240.0});
}

TEST(TempoMap, SetTempoAtTheStartChangesEveryPosition) {
  const auto m = map_of(file(480, {cat({set_tempo(0, 1000000), end_of_track(0)})}));
  EXPECT_EQ(m.bar_beat_ticks_to_secs(2, 1, 0), 4.0);
  expect_info(m, 4.0, {2, 1, 4, 4, 60.0});
}

TEST(TempoMap, TimeSignaturesSetBarLengthAndAChangeMidBarStartsANewBar) {
  const auto three_four = map_of(file(480, {cat({time_sig(0, 3, 2), end_of_track(0)})}));
  EXPECT_EQ(three_four.bar_beat_ticks_to_secs(3, 2, 0), 3.5);  // tick 2 * 1440 + 480 = 3360
  expect_info(three_four, 3.5, {3, 2, 3, 4, 120.0});

  // 4/4 at 0, 3/4 at tick 2880 (six quarters): the half bar before the change is dropped.
  const auto m = map_of(file(480, {cat({time_sig(0, 4, 2), time_sig(2880, 3, 2), end_of_track(0)})}));
  expect_info(m, 2.5, {2, 2, 4, 4, 120.0});
  expect_info(m, 2.99, {2, 2, 4, 4, 120.0});
  expect_info(m, 3.0, {2, 1, 3, 4, 120.0});
  expect_info(m, 4.5, {3, 1, 3, 4, 120.0});
  // Counting bars to a position, the bar count at the change is the number of whole bars before it
  // (one), so bar 2 is the first bar of the new metre and bar 3 begins at 2880 + 1440.
  EXPECT_EQ(m.bar_beat_ticks_to_secs(2, 1, 0), 3.0);
  EXPECT_EQ(m.bar_beat_ticks_to_secs(3, 1, 0), 4.5);
  EXPECT_EQ(m.bar_beat_ticks_to_secs(3, 3, 0), 5.5);

  // Eighth-note beats: 6/8 gives beats of 240 ticks; a denominator power of 8 reads as 4.
  const auto six_eight = map_of(file(480, {cat({time_sig(0, 6, 3), end_of_track(0)})}));
  expect_info(six_eight, 1.5, {2, 1, 6, 8, 120.0});
  EXPECT_EQ(six_eight.bar_beat_ticks_to_secs(2, 4, 0), 2.25);
  const auto power8 = map_of(file(4096, {cat({time_sig(0, 2, 8), end_of_track(0)})}));
  EXPECT_EQ(power8.transport_info_at_secs(0).time_sig_den, 4);
}

TEST(TempoMap, TimecodeDivisionCountsAsTicksPerQuarter) {
  // 25 frames per second, 40 ticks per frame: 1000 ticks per quarter note.
  const auto m = map_of(file(0xE7'28, {cat({ev(4000, {0x90, 0x3C, 0x40}), end_of_track(1000)})}));
  EXPECT_EQ(m.ticks_per_quarter, 1000u);
  EXPECT_EQ(m.length_us, 2500000u);
  EXPECT_EQ(m.bar_beat_ticks_to_secs(2, 1, 0), 2.0);
  expect_info(m, 2.5, {2, 2, 4, 4, 120.0});
}

TEST(TempoMap, TracksAreTimedAloneButTheirChangesAreMergedByTick) {
  const auto m = map_of(file(480, {
      // Track 0: 4/4 at 0, 60 bpm from tick 480; it ends at 0.5 s + 2.0 s.
      cat({time_sig(0, 4, 2), set_tempo(480, 1000000), end_of_track(960)}),
      // Track 1: 3/4 at 0, 240 bpm from tick 960. Timed with its own tempo only, it ends at
      // 1.0 s + 6720 ticks at 240 bpm = 4.5 s (with track 0's tempo it would be 5.0 s).
      cat({time_sig(0, 3, 2), ev(960, {0x90, 0x3C, 0x40}), set_tempo(0, 250000), end_of_track(6720)}),
  }));
  ASSERT_EQ(m.tempo_changes.size(), 2u);
  EXPECT_EQ(m.tempo_changes[0].tick, 480u);
  EXPECT_EQ(m.tempo_changes[1].tick, 960u);
  EXPECT_EQ(m.tempo_changes[1].us_per_quarter, 250000u);
  EXPECT_EQ(m.length_us, 4500000u);
  // Equal ticks keep file order (track 0 first), so the later entry, 3/4, is in force.
  ASSERT_EQ(m.time_signatures.size(), 2u);
  EXPECT_EQ(m.time_signatures[0].numerator, 4);
  EXPECT_EQ(m.time_signatures[1].numerator, 3);
  expect_info(m, 0.0, {1, 1, 3, 4, 120.0});
  // The merged map: 480 ticks at 120 bpm (0.5 s), 480 at 60 bpm (1.0 s), then 240 bpm.
  EXPECT_EQ(m.bar_beat_ticks_to_secs(2, 1, 0), 1.75);  // tick 1440
  expect_info(m, 1.75, {2, 1, 3, 4, 240.0});
  expect_info(m, 1.0, {1, 2, 3, 4, 60.0});
}

TEST(TempoMap, ExtremeAndInvalidInputsSaturateInsteadOfOverflowing) {
  const auto m = map_of(file(480, {cat({set_tempo(0, 0xFFFFFF), time_sig(0, 255, 0), end_of_track(0)})}));
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {1e300, inf, std::nan("")}) {
    const double secs = m.bar_beat_ticks_to_secs(x, x, x);
    EXPECT_FALSE(std::isnan(secs)) << x;
    (void)m.transport_info_at_secs(x);
  }
  EXPECT_EQ(m.bar_beat_ticks_to_secs(1e300, 1, 0), static_cast<double>(std::numeric_limits<uint64_t>::max()) / 1e6);
  EXPECT_EQ(map_of(file(480, {end_of_track(0)})).transport_info_at_secs(1e300).bar,
            std::numeric_limits<uint32_t>::max());

  // A hand-made map with no time base, a zero tempo and zero-length bars gives numbers, not a crash.
  ParsedTempoMap broken;
  broken.tempo_changes = {{0, 0}, {10, 500000}};
  broken.time_signatures = {{0, 0, 2}, {5, 4, 200}};
  (void)broken.bar_beat_ticks_to_secs(3, 2, 0.5);
  (void)broken.transport_info_at_secs(12.0);
  EXPECT_EQ(broken.transport_info_at_secs(0).bpm, 120.0);
}

TEST(TempoMap, RefusesTimeSignaturesWithoutLength) {
  struct Case {
    uint8_t num, power;
    const char* error;
  } cases[] = {
      {0, 2, "Unusable time signature in MIDI file at tick 96: numerator 0, denominator 2^2"},
      {4, 11, "Unusable time signature in MIDI file at tick 96: numerator 4, denominator 2^11"},
      {4, 255, "Unusable time signature in MIDI file at tick 96: numerator 4, denominator 2^255"},
  };
  for (const auto& c : cases) {
    auto f = nusk_core::midi_file::parse(file(480, {cat({time_sig(96, c.num, c.power)})}));
    ASSERT_TRUE(f.ok());
    auto m = ParsedTempoMap::from_midi(*f);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message, c.error);
  }
  // At 480 ticks per quarter, 2^10 still leaves a beat of 1 tick.
  auto f = nusk_core::midi_file::parse(file(480, {cat({time_sig(0, 4, 10)})}));
  EXPECT_TRUE(ParsedTempoMap::from_midi(*f).ok());
}

TEST(TempoMap, ComputeBarBeatForEachKindOfSource) {
  struct Case {
    double bpm;
    uint8_t num, den;
    double secs;
    uint32_t bar, beat;
  } cases[] = {
      {120, 4, 4, 0.0, 1, 1},   {120, 4, 4, 2.0, 2, 1},     {120, 4, 4, 1.75, 1, 4},
      {90, 3, 4, -1.0, 1, 1},   {90, 3, 8, 4.0, 3, 1},      {100, 7, 8, 8.39, 2, 7},
      {120, 4, 4, 1e300, std::numeric_limits<uint32_t>::max(), 1},
  };
  for (const auto& c : cases) {
    const auto b = tempo::compute_bar_beat(manual(c.bpm, c.num, c.den), nullptr, c.secs);
    ASSERT_TRUE(b.bar && b.beat && b.bpm && b.time_sig_num && b.time_sig_den) << c.secs;
    EXPECT_EQ(*b.bar, c.bar) << c.bpm << " " << c.secs;
    EXPECT_EQ(*b.beat, c.beat) << c.bpm << " " << c.secs;
    EXPECT_EQ(*b.bpm, c.bpm);
    EXPECT_EQ(*b.time_sig_num, c.num);
    EXPECT_EQ(*b.time_sig_den, c.den);
  }

  const auto m = map_of(file(480, {cat({set_tempo(0, 1000000), time_sig(0, 3, 2), end_of_track(0)})}));
  const TempoSource midi{TempoSource::MidiFile{"t.mid"}};
  const auto from_map = tempo::compute_bar_beat(midi, &m, 3.0);
  ASSERT_TRUE(from_map.bar.has_value());
  EXPECT_EQ(*from_map.bar, 2u);
  EXPECT_EQ(*from_map.beat, 1u);
  EXPECT_EQ(*from_map.time_sig_num, 3);
  EXPECT_EQ(*from_map.time_sig_den, 4);
  EXPECT_EQ(*from_map.bpm, 60.0);

  const auto absent = [](const tempo::BarBeatInfo& b) {
    return !b.bar && !b.beat && !b.bpm && !b.time_sig_num && !b.time_sig_den;
  };
  EXPECT_TRUE(absent(tempo::compute_bar_beat(manual(0, 4, 4), &m, 1.0)));
  EXPECT_TRUE(absent(tempo::compute_bar_beat(manual(-5, 4, 4), nullptr, 1.0)));
  EXPECT_TRUE(absent(tempo::compute_bar_beat(manual(std::nan(""), 4, 4), nullptr, 1.0)));
  EXPECT_TRUE(absent(tempo::compute_bar_beat(manual(120, 0, 4), nullptr, 1.0)));
  EXPECT_TRUE(absent(tempo::compute_bar_beat(midi, nullptr, 1.0)));
  EXPECT_TRUE(absent(tempo::compute_bar_beat(std::nullopt, &m, 1.0)));
}
