/*
 * Builds a tempo map from a MIDI file and converts between seconds and bar/beat positions.
 * resolve_tempo_map picks the file, load_tempo_map reads it, and from_midi collects its tempo and
 * metre changes; compute_bar_beat then asks the map for a position, or works one out directly for
 * a manual source. Both conversions walk the change lists one segment at a time, carrying the
 * segment's start and the total reached so far, so they need the lists sorted by tick, as
 * from_midi leaves them. The small arithmetic helpers saturate rather than wrap and give division
 * by zero a defined result.
 */
#include "core/tempo.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "core/json/record.hpp"
#include "core/paths.hpp"

namespace nusk_core::tempo {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kDefaultTempo = 500000;  // microseconds per quarter note: 120 bpm

using u128 = unsigned __int128;

uint64_t sat(u128 v) { return v > kMax ? kMax : static_cast<uint64_t>(v); }
// The test is made against kMax - b because a + b would already have wrapped by the time it could
// be compared.
uint64_t add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t mul(uint64_t a, uint64_t b) { return sat(u128{a} * b); }
// a / b with a zero divisor counting as an infinitely small unit: 0 for 0, else the largest value.
uint64_t div(uint64_t a, uint64_t b) { return b != 0 ? a / b : (a == 0 ? 0 : kMax); }
uint64_t rem(uint64_t a, uint64_t b) { return b != 0 ? a % b : 0; }
// a * b / c in full width, truncating, saturated.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  const u128 p = u128{a} * b;
  // Same convention as div: a zero divisor gives 0 for a zero product and the largest value
  // otherwise.
  if (c == 0) return p == 0 ? 0 : kMax;
  return sat(p / c);
}

// A float to an unsigned 64-bit integer, rounding toward zero; negative values and NaN give 0,
// values beyond the range give the largest value.
uint64_t trunc_u64(double x) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // returns 0.
  if (!(x > 0)) return 0;
  // The bound is 2^64, which a double holds exactly. kMax itself is not representable as a double,
  // and casting a value at or above the bound would be undefined.
  if (x >= 18446744073709551616.0) return kMax;
  return static_cast<uint64_t>(x);
}

uint32_t floor_u32(double x) {
  x = std::floor(x);
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(x);
}

uint32_t add1_u32(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

// Ticks of one beat: a whole note (4 quarters) divided by 2 to the denominator power.
uint64_t beat_len(uint64_t q, uint8_t power) {
  // Shifting a 128-bit value by 128 or more is undefined, so such powers return 0 here. With q =
  // 480, power 2 gives 1920 >> 2 = 480 ticks and power 3 gives 240.
  if (power >= 128) return 0;
  return sat((u128{q} * 4) >> power);
}

const auto kTransportInfo = json::record<TransportInfo>(
    "struct TransportInfo", "struct TransportInfo with 5 elements", json::field("bar", &TransportInfo::bar),
    json::field("beat", &TransportInfo::beat), json::field("time_sig_num", &TransportInfo::time_sig_num),
    json::field("time_sig_den", &TransportInfo::time_sig_den), json::field("bpm", &TransportInfo::bpm));

}  // namespace

bool json_read(json::Source& s, TransportInfo& v) { return json::read_record(s, v, kTransportInfo); }
void json_write(json::Writer& w, const TransportInfo& v) { json::write_record(w, v, kTransportInfo); }

double ParsedTempoMap::bar_beat_ticks_to_secs(double bar, double beat, double fraction) const {
  const uint64_t q = ticks_per_quarter;
  // Bars count from 1 and the fraction of a bar is dropped: bar 3.7 means 2 whole bars come before
  // it. Anything below bar 1 is treated as bar 1.
  const uint64_t whole_bars = trunc_u64(std::max(bar - 1.0, 0.0));

  // Tick at which bar `whole_bars + 1` starts. A partial bar before a time-signature change is
  // dropped: each change starts a new bar.
  uint8_t n = 4, p = 2;
  uint64_t seg_start = 0, bars_before = 0;
  uint64_t bar_tick = 0, L = 0;
  bool found = false;
  for (const auto& ts : time_signatures) {
    // A change at the tick where the segment starts closes no segment; it only replaces the metre,
    // so the last of several changes at one tick wins.
    if (ts.tick > seg_start) {
      L = beat_len(q, p);
      const uint64_t T = mul(n, L);
      // With q = 480 in 4/4, T is 1920, so a change at tick 4000 has 4000 / 1920 = 2 whole bars
      // before it, and bar 3 starts at tick 4000 rather than 3840.
      const uint64_t u = add(bars_before, div(ts.tick - seg_start, T));
      if (u > whole_bars) {
        // The subtraction cannot wrap: bars_before only takes values of u that were not above
        // whole_bars.
        bar_tick = add(seg_start, mul(T, whole_bars - bars_before));
        found = true;
        break;
      }
      bars_before = u;
    }
    n = ts.numerator;
    p = ts.denominator_power;
    seg_start = ts.tick;
  }
  // The bar lies in the last segment, which has no end. The beat length is computed again because
  // the loop may have changed the metre since it last set L.
  if (!found) {
    L = beat_len(q, p);
    bar_tick = add(seg_start, mul(mul(n, L), whole_bars - bars_before));
  }

  const double beat_ticks = static_cast<double>(L);
  // A beat is the unit of the metre in force at that bar, not always a quarter note. It is not
  // limited to the bar, so a beat beyond the numerator runs on into later ticks.
  uint64_t tick = add(bar_tick, trunc_u64(std::max(beat - 1.0, 0.0) * beat_ticks));
  tick = add(tick, trunc_u64(fraction * beat_ticks));

  uint64_t tempo = kDefaultTempo, seg_tick = 0, us = 0;
  for (const auto& tc : tempo_changes) {
    if (tc.tick >= tick) break;
    // Time is ticks times microseconds per quarter over ticks per quarter: 960 ticks at 500000
    // with q = 480 add 1000000 us.
    us = add(us, mul_div(sub0(tc.tick, seg_tick), tempo, q));
    tempo = tc.us_per_quarter;
    seg_tick = tc.tick;
  }
  us = add(us, mul_div(sub0(tick, seg_tick), tempo, q));
  return static_cast<double>(us) / 1000000.0;
}

TransportInfo ParsedTempoMap::transport_info_at_secs(double secs) const {
  const uint64_t q = ticks_per_quarter;

  uint64_t pos = 0;
  if (!(secs <= 0)) {
    const uint64_t us = trunc_u64(secs * 1000000.0);
    uint64_t tempo = kDefaultTempo, seg_tick = 0, seg_time = 0;
    for (const auto& tc : tempo_changes) {
      const uint64_t time = add(seg_time, mul_div(sub0(tc.tick, seg_tick), tempo, q));
      // A change that falls exactly on the requested time is already in force, so only a later one
      // ends the walk.
      if (time > us) break;
      tempo = tc.us_per_quarter;
      seg_tick = tc.tick;
      seg_time = time;
    }
    // The inverse of the time formula, counted from the last change passed: 1.5 s at the default
    // tempo with q = 480 is 480 * 1500000 / 500000 = 1440 ticks.
    pos = add(seg_tick, mul_div(q, sub0(us, seg_time), tempo));
  }

  TransportInfo info;
  uint8_t n = 4, p = 2;
  uint64_t seg_start = 0, bar = 1;
  for (const auto& ts : time_signatures) {
    if (ts.tick > seg_start) {
      if (pos < ts.tick) break;
      // Adds only the whole bars of the finished segment, the same count bar_beat_ticks_to_secs
      // uses.
      bar = add(bar, div(ts.tick - seg_start, mul(n, beat_len(q, p))));
    }
    n = ts.numerator;
    p = ts.denominator_power;
    seg_start = ts.tick;
  }
  // For tick 2500 in 4/4 with q = 480, L is 480 and T is 1920: 2500 / 1920 = 1 gives bar 2, and
  // the remaining 580 / 480 = 1 gives beat 2.
  const uint64_t L = beat_len(q, p), T = mul(n, L);
  const uint64_t d = sub0(pos, seg_start);
  bar = add(bar, div(d, T));
  info.bar = bar > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(bar);
  // (d mod T) / L is below the numerator, so the beat fits; a zero-length beat reads as beat 1.
  info.beat = static_cast<uint32_t>(L != 0 ? rem(d, T) / L : 0) + 1;

  for (const auto& ts : time_signatures) {
    if (ts.tick > pos) continue;
    info.time_sig_num = ts.numerator;
    // Power 7, a denominator of 128, is the largest that fits the 8-bit field; higher powers are
    // reported as 4.
    info.time_sig_den = ts.denominator_power < 8 ? static_cast<uint8_t>(1u << ts.denominator_power) : 4;
  }
  for (const auto& tc : tempo_changes) {
    if (tc.tick > pos) continue;
    // A minute has 60000000 us, so 500000 us per quarter gives 120 bpm. A zero tempo has no finite
    // rate and reads as 120.
    info.bpm = tc.us_per_quarter != 0 ? 60000000.0 / static_cast<double>(tc.us_per_quarter) : 120.0;
  }
  return info;
}

Result<ParsedTempoMap> ParsedTempoMap::from_midi(const midi_file::MidiFile& file) {
  ParsedTempoMap map;
  const uint64_t q = file.timing.quarter_ticks();
  map.ticks_per_quarter = q;

  // Each track is timed with its own tempo events only.
  uint32_t track = 0;
  // last_tick and last_time mark the track's last tempo change, not its last event, so truncation
  // happens once per tempo segment instead of building up with each event.
  uint64_t tempo = kDefaultTempo, last_tick = 0, last_time = 0;
  for (const auto& ev : file.events) {
    // Relies on the events of a track standing together: each switch of track number starts the
    // clock again from tick 0.
    if (ev.track != track) {
      track = ev.track;
      tempo = kDefaultTempo;
      last_tick = 0;
      last_time = 0;
    }
    const uint64_t time = add(last_time, mul_div(sub0(ev.tick, last_tick), tempo, q));
    if (const auto* st = std::get_if<midi_file::SetTempo>(&ev.body)) {
      map.tempo_changes.push_back({ev.tick, st->us_per_quarter});
      tempo = st->us_per_quarter;
      last_tick = ev.tick;
      last_time = time;
    } else if (const auto* ts = std::get_if<midi_file::TimeSignature>(&ev.body)) {
      // A zero numerator makes the bar empty, and a large power makes the beat empty: with q =
      // 480, power 10 still leaves 1920 >> 10 = 1 tick, while power 11 leaves 0.
      if (ts->numerator == 0 || beat_len(q, ts->denominator_power) == 0)
        return Error(fmt::format("Unusable time signature in MIDI file at tick {}: numerator {}, denominator 2^{}",
                                 ev.tick, ts->numerator, ts->denominator_power));
      map.time_signatures.push_back({ev.tick, ts->numerator, ts->denominator_power});
    }
    map.length_us = std::max(map.length_us, time);
  }
  // The sort merges the changes of all tracks. Being stable, it keeps events of one tick in file
  // order, so the later one takes effect in the walks above.
  std::stable_sort(map.tempo_changes.begin(), map.tempo_changes.end(),
                   [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
  std::stable_sort(map.time_signatures.begin(), map.time_signatures.end(),
                   [](const TimeSignatureChange& a, const TimeSignatureChange& b) { return a.tick < b.tick; });
  return map;
}

Result<ParsedTempoMap> load_tempo_map(const std::filesystem::path& path) {
  auto file = midi_file::load(path);
  if (!file) return file.take_error();
  return ParsedTempoMap::from_midi(*file);
}

std::optional<std::filesystem::path> tempo_map_file(const std::optional<types::TempoSource>& source,
                                                    std::string_view song_name) {
  if (!source) return std::nullopt;
  const auto* mf = source->midi_file();
  if (!mf || mf->file_path.empty()) return std::nullopt;
  // An absolute file path stands for itself; a relative one leading out of the song folder
  // resolves to the empty path, which reads as a missing file.
  return paths::resolve_song_path(song_name, std::filesystem::path("midi") / mf->file_path);
}

Result<std::optional<ParsedTempoMap>> resolve_tempo_map(const std::optional<types::TempoSource>& source,
                                                        std::string_view song_name) {
  const auto file = tempo_map_file(source, song_name);
  if (!file) return std::optional<ParsedTempoMap>{};
  auto map = load_tempo_map(*file);
  if (!map) return map.take_error();
  return std::optional<ParsedTempoMap>(std::move(*map));
}

BarBeatInfo compute_bar_beat(const std::optional<types::TempoSource>& source, const ParsedTempoMap* map,
                             double secs) {
  BarBeatInfo out;
  if (!source) return out;
  if (const auto* m = source->manual()) {
    // The negated test rejects a NaN bpm as well as zero and negative ones; a zero numerator would
    // divide by zero below.
    if (!(m->bpm > 0) || m->time_sig_num == 0) return out;
    const double beats = secs * (m->bpm / 60.0);
    const double num = m->time_sig_num;
    out.bpm = m->bpm;
    // At 120 bpm in 4/4, 5 s is 10 beats: 10 / 4 floors to 2, giving bar 3, and 10 mod 4 is 2,
    // giving beat 3. Negative times floor to 0 and so read as bar 1, beat 1.
    out.bar = add1_u32(floor_u32(beats / num));
    out.beat = add1_u32(floor_u32(std::fmod(beats, num)));
    out.time_sig_num = m->time_sig_num;
    out.time_sig_den = m->time_sig_den;
    return out;
  }
  // A MIDI source without a map reports nothing, rather than falling back to default values.
  if (!map) return out;
  const TransportInfo t = map->transport_info_at_secs(secs);
  out.bpm = t.bpm;
  out.bar = t.bar;
  out.beat = t.beat;
  out.time_sig_num = t.time_sig_num;
  out.time_sig_den = t.time_sig_den;
  return out;
}

}  // namespace nusk_core::tempo
