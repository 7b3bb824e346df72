#include "effects/compressor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <climits>
#include <cstdint>

#include "effects/clamp.hpp"
#include "effects/simd.hpp"

namespace nusk_effects::compressor {
namespace {

// Level in dB of a linear peak, with log2 approximated from the float's exponent and a cubic in
// its mantissa.
inline float level_db(float peak) noexcept {
  if (peak <= 1e-10f) return -200.0f;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
  const int e = static_cast<int>((bits >> 23) & 0xFFu) - 127;
  const float f = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u) - 1.0f;
  const float log2 = static_cast<float>(e) + f * (f * (f * 0.16538379f - 0.5892067f) + 1.4245939f);
  return 6.0206003f * log2;
}

// 2^x for x in [-126, 126]: the integer part built as the float's exponent, the fraction as a cubic.
inline float exp2_approx(float x) noexcept {
  const float i = std::floor(x);
  const float f = x - i;
  const float p = f * (f * (f * 0.07802452f + 0.22606716f) + 0.69583356f) + 0.9999252f;
  const std::uint32_t exponent = static_cast<std::uint32_t>(static_cast<int>(i) + 127) << 23;
  return std::bit_cast<float>(exponent) * p;
}

}  // namespace

float time_coef(float time_ms, float sample_rate) {
  return std::exp(-1.0f / (time_ms * 0.001f * sample_rate));
}

CompressorParams compressor_params(const std::optional<nusk_core::audio_types::CompressorConfig>& c,
                                   float sample_rate) {
  nusk_core::audio_types::CompressorConfig cfg;
  if (c) {
    cfg = *c;
  } else {
    cfg.enabled = false;
    cfg.threshold_db = kDefaultThresholdDb;
    cfg.ratio = kDefaultRatio;
    cfg.knee_db = kDefaultKneeDb;
    cfg.attack_ms = kDefaultAttackMs;
    cfg.release_ms = kDefaultReleaseMs;
    cfg.makeup_db = kDefaultMakeupDb;
  }
  CompressorParams p;
  p.enabled = cfg.enabled;
  p.threshold_db = cfg.threshold_db;
  p.ratio = cfg.ratio > 0.0f ? cfg.ratio : 1.0f;
  p.knee_db = cfg.knee_db > 0.0f ? cfg.knee_db : kMinKneeDb;
  // An unusable rate gives instant envelopes (coefficient 0) rather than non-finite ones.
  const bool rate_ok = usable_rate(sample_rate);
  auto coef = [&](float ms) {
    if (!rate_ok) return 0.0f;
    const float c = time_coef(ms > 0.0f ? ms : kMinTimeMs, sample_rate);
    return std::isfinite(c) ? c : time_coef(kMinTimeMs, sample_rate);
  };
  p.attack_coef = coef(cfg.attack_ms);
  p.release_coef = coef(cfg.release_ms);
  p.makeup_gain = std::pow(10.0f, cfg.makeup_db / 20.0f);
  if (!std::isfinite(p.makeup_gain))
    p.makeup_gain = std::pow(10.0f, clamp_to(cfg.makeup_db, -kMaxMakeupDb, kMaxMakeupDb) / 20.0f);
  return p;
}

CompressorState make_compressor_state(float sample_rate) {
  const CompressorParams p = compressor_params(std::nullopt, sample_rate);
  CompressorState s;
  s.threshold_db = p.threshold_db;
  s.ratio = p.ratio;
  s.knee_db = p.knee_db;
  s.attack_coef = p.attack_coef;
  s.release_coef = p.release_coef;
  s.makeup_gain = p.makeup_gain;
  s.envelope = 0.0f;
  s.enabled = false;
  return s;
}

namespace {

using simd::v4f;
using simd::v4i;

constexpr std::size_t kChunk = 64;  // frames per pass of the three stages below

// The per-frame values the running envelope needs, from the input alone: -g for the attack/release
// choice and (1 - coef) * g for either coefficient, g being the static gain reduction in dB.
struct Curve {
  float t, h, w, inv_r_minus_1, two_w, one_minus_attack, one_minus_release, r;
};

inline float reduction(const Curve& c, float level) noexcept {
  if (level < c.t - c.h) return 0.0f;
  if (level > c.t + c.h) return c.t + (level - c.t) / c.r - level;
  if (c.w > 0.0f) {
    const float d = level - c.t + c.h;
    return c.inv_r_minus_1 * (d * d) / c.two_w;
  }
  // No knee: only a level exactly at the threshold gets here, where both sides give 0 dB.
  return 0.0f;
}

inline v4f select(v4i mask, v4f yes, v4f no) noexcept { return (v4f)(((v4i)yes & mask) | ((v4i)no & ~mask)); }

// level_db and reduction for four frames at once.
inline v4f reduction4(const Curve& c, v4f l, v4f r) noexcept {
  const v4i abs_mask = simd::v4i{0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  const v4f a = (v4f)((v4i)l & abs_mask), b = (v4f)((v4i)r & abs_mask);
  const v4f peak = select(a < b, b, a);  // std::max(a, b)
  const v4i bits = (v4i)peak;
  const v4i e = ((bits >> 23) & 0xFF) - 127;
  const v4f f = (v4f)((bits & 0x007FFFFF) | 0x3F800000) - 1.0f;
  const v4f log2 = __builtin_convertvector(e, v4f) + f * (f * (f * 0.16538379f - 0.5892067f) + 1.4245939f);
  const v4f level = select(peak <= 1e-10f, simd::splat(-200.0f), 6.0206003f * log2);

  const v4f above = c.t + (level - c.t) / c.r - level;
  v4f knee = simd::splat(0.0f);
  if (c.w > 0.0f) {
    const v4f d = level - c.t + c.h;
    knee = c.inv_r_minus_1 * (d * d) / c.two_w;
  }
  const v4f g = select(level > c.t + c.h, above, knee);
  return select(level < c.t - c.h, simd::splat(0.0f), g);
}

// makeup * 2^(-env / 6.02) for four envelopes; floor done with a truncating conversion (exact for
// the clamped range, sign of zero kept).
inline v4f gain4(v4f env, float makeup) noexcept {
  v4f x = env * -0.1660964f;
  x = select(x < -126.0f, simd::splat(-126.0f), x);
  x = select(x > 126.0f, simd::splat(126.0f), x);
  const v4i sign = simd::v4i{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  v4f i = (v4f)((v4i)__builtin_convertvector(__builtin_convertvector(x, v4i), v4f) | ((v4i)x & sign));
  i = select(i > x, i - 1.0f, i);
  const v4f f = x - i;
  const v4f p = f * (f * (f * 0.07802452f + 0.22606716f) + 0.69583356f) + 0.9999252f;
  const v4i exponent = (__builtin_convertvector(i, v4i) + 127) << 23;
  return makeup * ((v4f)exponent * p);
}

}  // namespace

// Three stages per chunk: the static curve for every frame (four at a time), the envelope (the one
// running dependency, frame by frame), then the gain and the output (four at a time).
void process(CompressorState& s, float* left, float* right, std::size_t frames) noexcept {
  if (!s.enabled) return;
  const float w = s.knee_db;
  const float attack = s.attack_coef;
  const float release = s.release_coef;
  const float makeup = s.makeup_gain;
  const Curve c{s.threshold_db,     w * 0.5f,         w, 1.0f / s.ratio - 1.0f, 2.0f * w, 1.0f - attack,
                1.0f - release, s.ratio};
  float env = s.envelope;
  alignas(16) float neg_g[kChunk], g_attack[kChunk], g_release[kChunk], envs[kChunk];
  for (std::size_t base = 0; base < frames; base += kChunk) {
    const std::size_t n = std::min(kChunk, frames - base);
    float* l = left + base;
    float* r = right + base;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const v4f g = reduction4(c, simd::load(l + k), simd::load(r + k));
      simd::store(neg_g + k, -g);
      simd::store(g_attack + k, c.one_minus_attack * g);
      simd::store(g_release + k, c.one_minus_release * g);
    }
    for (; k < n; ++k) {
      const float g = reduction(c, level_db(std::max(std::fabs(l[k]), std::fabs(r[k]))));
      neg_g[k] = -g;
      g_attack[k] = c.one_minus_attack * g;
      g_release[k] = c.one_minus_release * g;
    }

    for (k = 0; k < n; ++k) {
      env = env < neg_g[k] ? attack * env - g_attack[k] : release * env - g_release[k];
      if (!std::isfinite(env)) env = 0.0f;
      envs[k] = env;
    }

    for (k = 0; k + 4 <= n; k += 4) {
      const v4f gain = gain4(simd::load(envs + k), makeup);
      const v4f lv = simd::load(l + k) * gain, rv = simd::load(r + k) * gain;
      simd::store(l + k, simd::keep(lv, simd::finite_mask(lv)));
      simd::store(r + k, simd::keep(rv, simd::finite_mask(rv)));
    }
    for (; k < n; ++k) {
      float x = envs[k] * -0.1660964f;
      if (x < -126.0f) x = -126.0f;
      if (x > 126.0f) x = 126.0f;
      const float gain = makeup * exp2_approx(x);
      const float lv = l[k] * gain, rv = r[k] * gain;
      l[k] = std::isfinite(lv) ? lv : 0.0f;
      r[k] = std::isfinite(rv) ? rv : 0.0f;
    }
  }
  s.envelope = env;
}

}  // namespace nusk_effects::compressor
