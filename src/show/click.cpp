/*
 * Turns a tempo into click positions in frames and renders the two sounds played at them. A
 * ClickPlan holds what the positions depend on, so click_events gives the same beats for the same
 * frames whichever window is asked for. build_click_generator asks for the first window and
 * creates the feed; extend_click later compares the playing position with the range that feed
 * covers and offers a fresh window when it is left or nearly used up.
 */
#include "show/click.hpp"

#include <cmath>
#include <limits>
#include <memory>

namespace nusk_ws_server::audio {

namespace {

using nusk_audio_engine::click::ClickEvent;
using nusk_core::types::ClickSound;

constexpr float kTwoPi = 6.2831855f;

// Float to unsigned integer, the fraction dropped; negative values and NaN give 0, values beyond
// the range the largest value.
template <class U, class F>
U cut(F x) {
  // The largest 64-bit value already rounds up to 2^64 in a double, and for 32 bits the added 1
  // gives 2^32. Comparing with >= therefore catches every value the cast could not represent,
  // which would be undefined behaviour.
  constexpr F kLimit = static_cast<F>(std::numeric_limits<U>::max()) + F(1);  // a power of two
  if (!(x > 0)) return 0;
  if (x >= kLimit) return std::numeric_limits<U>::max();
  return static_cast<U>(x);
}

// Clamps instead of wrapping, so a position near the end of the range never turns into a small
// one.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

void manual_events(std::vector<ClickEvent>& out, double bpm, uint8_t time_sig_num, double rate, uint64_t from,
                   uint64_t until) {
  // 120 bpm at 48000 Hz gives 0.5 * 48000 = 24000 frames. A negative tempo or a rate of 0 ends as
  // 0 here and yields no clicks.
  const uint64_t interval = cut<uint64_t>((60.0 / bpm) * rate);
  if (interval == 0) return;
  // Every beat is as far from the one before as the interval: keeping every m-th beat, with m
  // the fewest beats that span the shortest gap, is what leaving out beats too close gives.
  const double gap = kMinClickGapSecs * rate;
  uint64_t m = 1;
  // 1500 bpm at 48000 Hz has 1920 frames per beat against a gap of 2880, so m is ceil(1.5) = 2 and
  // clicks fall 3840 frames apart. The loop below makes up for a quotient that rounding left too
  // small.
  if (static_cast<double>(interval) < gap) m = cut<uint64_t>(std::ceil(gap / static_cast<double>(interval)));
  while (static_cast<double>(m) * static_cast<double>(interval) < gap) ++m;
  if (interval > std::numeric_limits<uint64_t>::max() / m) {  // only the beat at 0 fits the timeline
    if (from == 0 && until > 0) out.push_back({0, true});
    return;
  }
  const uint64_t step = m * interval;
  // Rounds up by remainder, since adding step - 1 to `from` could overflow. With m = 1, step 24000
  // and `from` 50000, k becomes 3 and the first click lies at 72000.
  uint64_t k = (from / step + (from % step != 0 ? 1 : 0)) * m;  // the first kept beat at or after `from`
  if (k / m > std::numeric_limits<uint64_t>::max() / step) return;
  for (uint64_t pos = (k / m) * step; pos < until; k += m) {
    // k counts the original beats, including those left out, so accents keep their place in the
    // bar: with m = 2 and three beats to the bar, beats 0, 2, 4, 6 are kept and 0 and 6 are
    // accented.
    out.push_back({pos, time_sig_num != 0 ? k % time_sig_num == 0 : k == 0});
    if (pos > std::numeric_limits<uint64_t>::max() - step) break;
    pos += step;
  }
}

void tempo_map_events(std::vector<ClickEvent>& out, const nusk_core::tempo::ParsedTempoMap& map, double rate,
                      uint64_t from, uint64_t until) {
  const double until_s = static_cast<double>(until) / rate;
  // Without a finite end (a rate of 0) the bars would never run out.
  if (!std::isfinite(until_s)) return;
  bool have_last = false;
  double last = 0;
  double bar = 1;
  unsigned beat = 1;
  for (;;) {
    const double bar_start = map.bar_beat_ticks_to_secs(bar, 1, 0);
    if (!(bar_start < until_s)) return;
    const unsigned num = map.transport_info_at_secs(bar_start).time_sig_num;
    // The time signature is the one in force at the bar's start. A bar with no beats is passed
    // over without a click.
    if (num == 0 || beat > num) {
      bar += 1;
      beat = 1;
      continue;
    }
    const double t = map.bar_beat_ticks_to_secs(bar, beat, 0);
    if (!(t < until_s)) return;
    if (have_last && t - last < kMinClickGapSecs) {
      // Too close: go on from the beat under way one gap after the last click, never backwards,
      // so that a very fast tempo costs one step per click rather than one per beat.
      const auto at = map.transport_info_at_secs(last + kMinClickGapSecs);
      if (at.bar > bar || (at.bar == bar && at.beat > beat)) {
        bar = at.bar;
        beat = at.beat;
      } else {
        ++beat;
      }
      continue;
    }
    const uint64_t pos = cut<uint64_t>(t * rate);
    // The walk begins at bar 1 even for a late window, and `last` moves on for clicks before
    // `from` too. Which beats are left out thus depends on the map alone, and neighbouring windows
    // agree.
    if (pos >= from) out.push_back({pos, beat == 1});
    last = t;
    have_last = true;
    ++beat;
  }
}

uint64_t secs_to_frames(double secs, double rate) { return cut<uint64_t>(secs * rate); }

}  // namespace

ClickTones click_tones(ClickSound sound) {
  switch (sound) {
    case ClickSound::Woodblock:
      return {{25, 1500}, {18, 1200}};
    case ClickSound::Rim:
      return {{15, 2000}, {12, 1600}};
    case ClickSound::Digital:
    default:
      return {{30, 1000}, {20, 800}};
  }
}

std::vector<float> click_sound(float sample_rate, const ClickTone& tone, float amplitude) {
  // 25 ms at 48000 Hz is 1200 samples. A rate of 0 gives an empty sound, so the division by the
  // rate below is never reached.
  const uint32_t n = cut<uint32_t>(sample_rate * tone.length_ms / 1000.0f);
  const float w = kTwoPi * tone.freq_hz;
  std::vector<float> s(n);
  for (uint32_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / sample_rate;
    s[i] = amplitude * std::exp(-40.0f * t) * std::sin(w * t);
  }
  return s;
}

ClickPlan click_plan(const nusk_core::types::ServerConfig& config,
                     const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map) {
  ClickPlan plan;
  plan.tempo_source = config.tempo_source;
  // A manual tempo needs no map, so the plan leaves it empty.
  if (config.tempo_source && !config.tempo_source->manual()) plan.tempo_map = tempo_map;
  plan.rate = static_cast<double>(cut<uint32_t>(config.stream_config.sample_rate));
  return plan;
}

std::vector<ClickEvent> click_events(const ClickPlan& plan, uint64_t from, uint64_t until) {
  std::vector<ClickEvent> events;
  if (from >= until || !plan.tempo_source) return events;
  if (const auto* m = plan.tempo_source->manual())
    manual_events(events, m->bpm, m->time_sig_num, plan.rate, from, until);
  else if (plan.tempo_map)
    tempo_map_events(events, *plan.tempo_map, plan.rate, from, until);
  return events;
}

std::optional<nusk_audio_engine::click::ClickGenerator> build_click_generator(
    const nusk_core::types::ServerConfig& config,
    const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map, uint64_t song_length) {
  if (!config.click_enabled || !config.tempo_source) return std::nullopt;
  const ClickPlan plan = click_plan(config, tempo_map);
  const uint64_t until = song_length != 0 ? song_length : secs_to_frames(kClickSpanSecs, plan.rate);
  nusk_audio_engine::click::ClickGenerator gen;
  gen.events = std::make_shared<const std::vector<ClickEvent>>(click_events(plan, 0, until));
  // The feed gets the same end as the event list, because extend_click reads it to tell when the
  // events run out.
  gen.feed = std::make_shared<nusk_audio_engine::click::ClickFeed>(until);
  const float rate = static_cast<float>(config.stream_config.sample_rate);
  const ClickTones tones = click_tones(config.click_sound);
  gen.accent = click_sound(rate, tones.accent, kAccentAmplitude);
  gen.normal = click_sound(rate, tones.normal, kNormalAmplitude);
  return gen;
}

bool extend_click(nusk_audio_engine::click::ClickFeed& feed, const ClickPlan& plan, uint64_t position,
                  uint64_t song_length) {
  if (!feed.reclaim()) return false;
  const uint64_t lead = secs_to_frames(kClickLeadSecs, plan.rate);
  const uint64_t until = feed.until();
  const bool behind = position < feed.from();
  // At 48000 Hz the first list of a song without a length ends at frame 1440000 and the lead is
  // 480000, so this turns true from position 960001. A list that already reaches the song's end is
  // not extended.
  const bool running_out = add_saturating(position, lead) > until && (song_length == 0 || until < song_length);
  if (!behind && !running_out) return false;
  auto list = std::make_unique<nusk_audio_engine::click::ClickEventList>();
  const uint64_t back = secs_to_frames(kClickBackSecs, plan.rate);
  list->from = position > back ? position - back : 0;
  list->until = add_saturating(position, secs_to_frames(kClickSpanSecs, plan.rate));
  // A position well past the song's end can put `from` beyond song_length; taking the larger keeps
  // the range from being reversed and leaves it empty.
  if (song_length != 0 && list->until > song_length) list->until = std::max(song_length, list->from);
  list->events = click_events(plan, list->from, list->until);
  feed.offer(std::move(list));
  return true;
}

}  // namespace nusk_ws_server::audio
