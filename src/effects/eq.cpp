#include "effects/eq.hpp"

#include <cmath>

#include "effects/clamp.hpp"

namespace nusk_effects::eq {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kSqrt2 = 1.4142135f;

struct Trig {
  float a, s, c;
};

Trig prepare(float freq_hz, float gain_db, float sample_rate) {
  float a = std::pow(10.0f, gain_db / 40.0f);
  float w = kTwoPi * freq_hz / sample_rate;
  return {a, std::sin(w), std::cos(w)};
}

BiquadCoeffs normalise(float b0, float b1, float b2, float a0, float a1, float a2) {
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

void run_band(const BiquadCoeffs& k, BiquadState& m, float* buf, std::size_t frames) noexcept {
  const float b0 = k.b0, b1 = k.b1, b2 = k.b2, a1 = k.a1, a2 = k.a2;
  float x1 = m.x1, x2 = m.x2, y1 = m.y1, y2 = m.y2;
  for (std::size_t i = 0; i < frames; ++i) {
    const float x = buf[i];
    float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    if (!std::isfinite(y)) {
      // A bad coefficient or input: drop the sample and the memory rather than feed it back.
      y = 0.0f;
      x1 = x2 = y1 = y2 = 0.0f;
    } else {
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
    }
    buf[i] = y;
  }
  m = {x1, x2, y1, y2};
}

}  // namespace

BiquadCoeffs BiquadCoeffs::low_shelf(float freq_hz, float gain_db, float sample_rate) {
  const auto [a, s, c] = prepare(freq_hz, gain_db, sample_rate);
  const float alpha = s * 0.5f * kSqrt2;
  const float k = 2.0f * std::sqrt(a) * alpha;
  const float a0 = (a + 1.0f) + (a - 1.0f) * c + k;
  const float b0 = a * ((a + 1.0f) - (a - 1.0f) * c + k);
  const float b1 = 2.0f * a * ((a - 1.0f) - (a + 1.0f) * c);
  const float b2 = a * ((a + 1.0f) - (a - 1.0f) * c - k);
  const float a1 = -2.0f * ((a - 1.0f) + (a + 1.0f) * c);
  const float a2 = (a + 1.0f) + (a - 1.0f) * c - k;
  return normalise(b0, b1, b2, a0, a1, a2);
}

BiquadCoeffs BiquadCoeffs::high_shelf(float freq_hz, float gain_db, float sample_rate) {
  const auto [a, s, c] = prepare(freq_hz, gain_db, sample_rate);
  const float alpha = s * 0.5f * kSqrt2;
  const float k = 2.0f * std::sqrt(a) * alpha;
  const float a0 = (a + 1.0f) - (a - 1.0f) * c + k;
  const float b0 = a * ((a + 1.0f) + (a - 1.0f) * c + k);
  const float b1 = -2.0f * a * ((a - 1.0f) + (a + 1.0f) * c);
  const float b2 = a * ((a + 1.0f) + (a - 1.0f) * c - k);
  const float a1 = 2.0f * ((a - 1.0f) - (a + 1.0f) * c);
  const float a2 = (a + 1.0f) - (a - 1.0f) * c - k;
  return normalise(b0, b1, b2, a0, a1, a2);
}

BiquadCoeffs BiquadCoeffs::peaking(float freq_hz, float gain_db, float q, float sample_rate) {
  const auto [a, s, c] = prepare(freq_hz, gain_db, sample_rate);
  const float alpha = s / (2.0f * q);
  const float a0 = 1.0f + alpha / a;
  const float b0 = 1.0f + alpha * a;
  const float b1 = -2.0f * c;
  const float b2 = 1.0f - alpha * a;
  const float a1 = -2.0f * c;
  const float a2 = 1.0f - alpha / a;
  return normalise(b0, b1, b2, a0, a1, a2);
}

EqParams eq_params(const std::optional<nusk_core::audio_types::EqConfig>& eq, float sample_rate) {
  nusk_core::audio_types::EqConfig cfg;
  if (eq) {
    cfg = *eq;
  } else {
    cfg.enabled = false;
    cfg.low_freq = kDefaultLowFreq;
    cfg.mid_freq = kDefaultMidFreq;
    cfg.mid_q = kDefaultMidQ;
    cfg.high_freq = kDefaultHighFreq;
  }
  EqParams p;
  p.enabled = cfg.enabled;
  if (!usable_rate(sample_rate)) return p;  // pass-through bands

  const float max_freq = sample_rate * kMaxFreqOfRate;
  auto freq = [&](float f) { return clamp_to(f, kMinFreqHz, max_freq); };
  auto gain = [](float g) { return clamp_to(g, -kMaxGainDb, kMaxGainDb); };
  p.low = BiquadCoeffs::low_shelf(freq(cfg.low_freq), gain(cfg.low_gain_db), sample_rate);
  p.mid = BiquadCoeffs::peaking(freq(cfg.mid_freq), gain(cfg.mid_gain_db),
                                clamp_to(cfg.mid_q, kMinQ, INFINITY), sample_rate);
  p.high = BiquadCoeffs::high_shelf(freq(cfg.high_freq), gain(cfg.high_gain_db), sample_rate);
  return p;
}

EqState make_eq_state(float sample_rate) {
  EqState s;
  const EqParams p = eq_params(std::nullopt, sample_rate);
  s.low = p.low;
  s.mid = p.mid;
  s.high = p.high;
  s.enabled = false;
  return s;
}

void process(EqState& s, float* left, float* right, std::size_t frames) noexcept {
  if (!s.enabled) return;
  run_band(s.low, s.low_l, left, frames);
  run_band(s.mid, s.mid_l, left, frames);
  run_band(s.high, s.high_l, left, frames);
  run_band(s.low, s.low_r, right, frames);
  run_band(s.mid, s.mid_r, right, frames);
  run_band(s.high, s.high_r, right, frames);
}

}  // namespace nusk_effects::eq
