/*
 * Works out at which frames the song's click falls and what it sounds like, as plain data for the
 * engine. Beat positions come from a fixed tempo or from the tempo map, and the sounds are two
 * short decaying sine tones. build_click_generator joins both halves, using the configured stream
 * rate for positions and tones alike. Nothing is kept between calls, so a change of tempo, rate or
 * song length needs a new generator.
 */
#include "ws_server/click.hpp"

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
  // Converting a floating value outside the target's range is undefined in C++, so the limits are
  // tested before the cast.
  constexpr F kLimit = static_cast<F>(std::numeric_limits<U>::max()) + F(1);  // a power of two
  if (!(x > 0)) return 0;
  if (x >= kLimit) return std::numeric_limits<U>::max();
  return static_cast<U>(x);
}

void manual_events(std::vector<ClickEvent>& out, double bpm, uint8_t time_sig_num, double rate,
                   uint64_t song_length) {
  // 120 bpm at 48000 gives 0.5 * 48000 = 24000 frames; in 4/4 the accents then fall on 0, 96000,
  // 192000. A negative tempo or a rate of 0 gives 0, which would never advance the loop.
  const uint64_t interval = cut<uint64_t>((60.0 / bpm) * rate);
  if (interval == 0) return;
  uint64_t k = 0;
  for (uint64_t pos = 0; pos < song_length; ++k) {
    out.push_back({pos, time_sig_num != 0 ? k % time_sig_num == 0 : k == 0});
    // Stops before the unsigned addition can wrap round to a small position and keep the loop
    // running.
    if (pos > std::numeric_limits<uint64_t>::max() - interval) break;
    pos += interval;
  }
}

void tempo_map_events(std::vector<ClickEvent>& out, const nusk_core::tempo::ParsedTempoMap& map,
                      double rate, uint64_t song_length) {
  const double length_s = static_cast<double>(song_length) / rate;
  // Without a finite end (a rate of 0) the bars would never run out.
  if (!std::isfinite(length_s)) return;
  for (double bar = 1;; ++bar) {
    const double bar_start = map.bar_beat_ticks_to_secs(bar, 1, 0);
    // Written as a negation so that a NaN time ends the loop too.
    if (!(bar_start < length_s)) return;
    // The beat count is looked up afresh at each bar's start, so a change of time signature takes
    // effect there.
    const unsigned num = map.transport_info_at_secs(bar_start).time_sig_num;
    for (unsigned beat = 1; beat <= num; ++beat) {
      const double t = map.bar_beat_ticks_to_secs(bar, beat, 0);
      if (!(t < length_s)) return;
      out.push_back({cut<uint64_t>(t * rate), beat == 1});
    }
  }
}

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
  // 30 ms at 48000 gives 1440 samples. A rate of 0 gives none, so the division by the rate below
  // is not reached.
  const uint32_t n = cut<uint32_t>(sample_rate * tone.length_ms / 1000.0f);
  const float w = kTwoPi * tone.freq_hz;
  std::vector<float> s(n);
  for (uint32_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / sample_rate;
    s[i] = amplitude * std::exp(-40.0f * t) * std::sin(w * t);
  }
  return s;
}

std::vector<ClickEvent> click_events(const nusk_core::types::ServerConfig& config,
                                     const nusk_core::tempo::ParsedTempoMap* tempo_map,
                                     uint64_t song_length) {
  std::vector<ClickEvent> events;
  if (song_length == 0 || !config.tempo_source) return events;
  const double rate = static_cast<double>(cut<uint32_t>(config.stream_config.sample_rate));
  if (const auto* m = config.tempo_source->manual())
    manual_events(events, m->bpm, m->time_sig_num, rate, song_length);
  else if (tempo_map != nullptr)
    tempo_map_events(events, *tempo_map, rate, song_length);
  return events;
}

std::optional<nusk_audio_engine::click::ClickGenerator> build_click_generator(
    const nusk_core::types::ServerConfig& config,
    const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map, uint64_t song_length) {
  if (!config.click_enabled || !config.tempo_source) return std::nullopt;
  nusk_audio_engine::click::ClickGenerator gen;
  // With the click on but no map for a tempo that needs one, the generator still exists, with an
  // empty event list.
  gen.events = std::make_shared<const std::vector<ClickEvent>>(
      click_events(config, tempo_map ? &*tempo_map : nullptr, song_length));
  const float rate = static_cast<float>(config.stream_config.sample_rate);
  const ClickTones tones = click_tones(config.click_sound);
  gen.accent = click_sound(rate, tones.accent, kAccentAmplitude);
  gen.normal = click_sound(rate, tones.normal, kNormalAmplitude);
  return gen;
}

}  // namespace nusk_ws_server::audio
