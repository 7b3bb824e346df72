#include "effects/eq.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/clamp.hpp"
#include "effects/simd.hpp"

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

namespace {

enum class Band { LowShelf, Peaking, HighShelf };

bool all_finite(const BiquadCoeffs& k) {
  return std::isfinite(k.b0) && std::isfinite(k.b1) && std::isfinite(k.b2) && std::isfinite(k.a1) &&
         std::isfinite(k.a2);
}

// One band's coefficients: exactly the formula's result wherever that is finite. The formulas need
// a frequency above 0 and below half the rate and a Q above 0, so those are brought inside first;
// when the result is still not finite, the gain, then the Q, then the frequency are limited in
// turn, and the first finite result is taken (the last step always gives one).
BiquadCoeffs band_coeffs(Band band, float freq, float gain_db, float q, float rate) {
  auto make = [&](float f, float g, float bq) {
    switch (band) {
      case Band::LowShelf: return BiquadCoeffs::low_shelf(f, g, rate);
      case Band::Peaking: return BiquadCoeffs::peaking(f, g, bq, rate);
      case Band::HighShelf: break;
    }
    return BiquadCoeffs::high_shelf(f, g, rate);
  };
  const float top = rate * kMaxFreqOfRate;
  if (!(freq > 0.0f)) freq = kMinFreqHz;
  else if (freq >= rate * 0.5f) freq = top;
  if (!(q > 0.0f)) q = kMinQ;
  BiquadCoeffs k = make(freq, gain_db, q);
  if (all_finite(k)) return k;
  gain_db = clamp_to(gain_db, -kMaxGainDb, kMaxGainDb);
  k = make(freq, gain_db, q);
  if (all_finite(k)) return k;
  q = clamp_to(q, kMinQ, INFINITY);
  k = make(freq, gain_db, q);
  if (all_finite(k)) return k;
  return make(clamp_to(freq, kMinFreqHz, top), gain_db, q);
}

}  // namespace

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

  p.low = band_coeffs(Band::LowShelf, cfg.low_freq, cfg.low_gain_db, 1.0f, sample_rate);
  p.mid = band_coeffs(Band::Peaking, cfg.mid_freq, cfg.mid_gain_db, cfg.mid_q, sample_rate);
  p.high = band_coeffs(Band::HighShelf, cfg.high_freq, cfg.high_gain_db, 1.0f, sample_rate);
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

namespace {

using simd::v4f;

constexpr std::size_t kChunk = 64;  // frames per fast pass (and per copy kept for a rerun)

// One band on both sides at once: lane 0 left, lane 1 right (lanes 2 and 3 stay zero).
struct Band2 {
  v4f b0, b1, b2, a1, a2;
  v4f x1, x2, y1, y2;

  Band2(const BiquadCoeffs& k, const BiquadState& l, const BiquadState& r)
      : b0(simd::splat(k.b0)),
        b1(simd::splat(k.b1)),
        b2(simd::splat(k.b2)),
        a1(simd::splat(k.a1)),
        a2(simd::splat(k.a2)),
        x1{l.x1, r.x1, 0.0f, 0.0f},
        x2{l.x2, r.x2, 0.0f, 0.0f},
        y1{l.y1, r.y1, 0.0f, 0.0f},
        y2{l.y2, r.y2, 0.0f, 0.0f} {}

  // The band's arithmetic without the non-finite guard (see `process`).
  v4f step(v4f x) noexcept {
    const v4f y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }

  void save(BiquadState& l, BiquadState& r) const noexcept {
    l = {x1[0], x2[0], y1[0], y2[0]};
    r = {x1[1], x2[1], y1[1], y2[1]};
  }
};

}  // namespace

// Frame by frame through low, mid and high with both sides in one vector, which gives the same
// results as running each band over the whole buffer: a band's output depends only on its own
// input sequence and memory. The guard against non-finite outputs is checked once per chunk
// instead of per sample: any non-finite value inside the cascade makes that frame's final output
// non-finite too (a non-finite operand of +, - or * always gives a non-finite result), so a chunk
// whose outputs are all finite never needed the guard. Otherwise the chunk is run again from its
// saved input and memories with the guarded per-band loops.
void process(EqState& s, float* left, float* right, std::size_t frames) noexcept {
  if (!s.enabled) return;
  float saved_l[kChunk], saved_r[kChunk];
  for (std::size_t base = 0; base < frames; base += kChunk) {
    const std::size_t n = std::min(kChunk, frames - base);
    float* l = left + base;
    float* r = right + base;
    std::memcpy(saved_l, l, n * sizeof(float));
    std::memcpy(saved_r, r, n * sizeof(float));

    Band2 low(s.low, s.low_l, s.low_r), mid(s.mid, s.mid_l, s.mid_r), high(s.high, s.high_l, s.high_r);
    simd::v4i finite = simd::finite_mask(simd::splat(0.0f));
    for (std::size_t k = 0; k < n; ++k) {
      const v4f y = high.step(mid.step(low.step(v4f{l[k], r[k], 0.0f, 0.0f})));
      finite &= simd::finite_mask(y);
      l[k] = y[0];
      r[k] = y[1];
    }
    if ((finite[0] & finite[1]) != 0) {
      low.save(s.low_l, s.low_r);
      mid.save(s.mid_l, s.mid_r);
      high.save(s.high_l, s.high_r);
      continue;
    }
    std::memcpy(l, saved_l, n * sizeof(float));
    std::memcpy(r, saved_r, n * sizeof(float));
    run_band(s.low, s.low_l, l, n);
    run_band(s.mid, s.mid_l, l, n);
    run_band(s.high, s.high_l, l, n);
    run_band(s.low, s.low_r, r, n);
    run_band(s.mid, s.mid_r, r, n);
    run_band(s.high, s.high_r, r, n);
  }
}

}  // namespace nusk_effects::eq
