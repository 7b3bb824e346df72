/*
 * Loads a MIDI file, builds a clock from its timing and tempo events, then walks the events once,
 * timing each and keeping the channel messages. The clock must be complete before the first
 * conversion, because a tempo change in one track affects the others too. Events arrive track by
 * track, so the result is sorted by time last.
 */
#include "show/midi/midi_parse.hpp"

#include <algorithm>
#include <limits>
#include <variant>
#include <vector>

#include "core/midi_file.hpp"

namespace nusk_ws_server::midi {

namespace {

namespace smf = nusk_core::midi_file;

constexpr uint64_t kDefaultTempo = 500000;  // microseconds per quarter note (120 bpm)

// Sticks at the maximum instead of wrapping, so a huge tick cannot come out earlier than a smaller
// one.
uint64_t saturate(unsigned __int128 v) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return v > kMax ? kMax : static_cast<uint64_t>(v);
}

// One tempo segment: from `tick` on, `tempo` microseconds per quarter note; `time_us` is the
// time of `tick`.
struct Segment {
  uint64_t tick = 0;
  uint64_t tempo = kDefaultTempo;
  uint64_t time_us = 0;
};

// Converts absolute ticks to microseconds for one file.
class Clock {
 public:
  explicit Clock(const smf::MidiFile& file) : division_(file.timing.quarter_ticks()) {
    timecode_ = file.timing.kind == smf::Timing::Kind::Timecode;
    if (timecode_) return;
    std::vector<std::pair<uint64_t, uint64_t>> changes;  // tick, tempo; events are in track order
    for (const auto& e : file.events)
      if (const auto* t = std::get_if<smf::SetTempo>(&e.body)) changes.emplace_back(e.tick, t->us_per_quarter);
    // Changes on the same tick keep their file order, and time_us then uses the last of them.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // A segment at tick 0 means upper_bound in time_us never returns begin(), so std::prev is
    // valid.
    segments_.push_back(Segment{});
    for (const auto& [tick, tempo] : changes) {
      // At 480 ticks per quarter, a change to 250000 at tick 960 starts at 960 * 500000 / 480 =
      // 1000000 us; tick 1440 is then 1000000 + 250000 = 1250000 us.
      const uint64_t at = time_in(segments_.back(), tick);
      segments_.push_back(Segment{tick, tempo, at});
    }
  }

  uint64_t time_us(uint64_t tick) const {
    if (timecode_) return saturate(static_cast<unsigned __int128>(tick) * 1000000u / division_);
    // The last segment starting at or before the tick (the first always starts at 0).
    auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                               [](uint64_t t, const Segment& s) { return t < s.tick; });
    return time_in(*std::prev(it), tick);
  }

 private:
  uint64_t time_in(const Segment& s, uint64_t tick) const {
    // Needs `tick` at or after the segment's start, as the subtraction is unsigned. Multiplying
    // first, in 128 bits, keeps precision without overflow.
    const unsigned __int128 offset =
        static_cast<unsigned __int128>(tick - s.tick) * s.tempo / division_;
    return saturate(offset + s.time_us);
  }

  uint64_t division_;
  bool timecode_ = false;
  std::vector<Segment> segments_;
};

std::vector<uint8_t> rebuild(const smf::ChannelMessage& m, uint8_t channel) {
  const uint8_t status = static_cast<uint8_t>(m.kind() | (channel & 0x0F));
  switch (m.kind()) {
    case 0xC0:  // Program Change
    case 0xD0:  // Channel Pressure
      // These messages carry one data byte, so data2 is left out.
      return {status, m.data1};
    default:
      return {status, m.data1, m.data2};
  }
}

}  // namespace

nusk_core::Result<ParsedMidiFile> parse_midi_file(const std::filesystem::path& path,
                                                  uint8_t channel, bool passthrough) {
  auto loaded = smf::load(path);
  if (!loaded.ok()) return loaded.take_error();
  const smf::MidiFile& file = loaded.value();
  const Clock clock(file);

  auto events = std::make_shared<std::vector<TimedMidiEvent>>();
  uint64_t duration = 0;
  for (const auto& e : file.events) {
    const uint64_t t = clock.time_us(e.tick);
    duration = std::max(duration, t);
    if (const auto* m = std::get_if<smf::ChannelMessage>(&e.body))
      events->push_back(TimedMidiEvent{rebuild(*m, passthrough ? m->channel() : channel), t});
  }
  // Messages at equal times keep their file order; playback's binary search relies on this
  // sorting.
  std::stable_sort(events->begin(), events->end(),
                   [](const TimedMidiEvent& a, const TimedMidiEvent& b) { return a.time_us < b.time_us; });
  return ParsedMidiFile{std::move(events), duration};
}

}  // namespace nusk_ws_server::midi
