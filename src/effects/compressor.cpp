#include "effects/compressor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "effects/clamp.hpp"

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
  p.knee_db = clamp_to(cfg.knee_db, kMinKneeDb, INFINITY);
  // An unusable rate gives instant envelopes (coefficient 0) rather than non-finite ones.
  const bool rate_ok = usable_rate(sample_rate);
  p.attack_coef = rate_ok ? time_coef(clamp_to(cfg.attack_ms, kMinTimeMs, INFINITY), sample_rate) : 0.0f;
  p.release_coef = rate_ok ? time_coef(clamp_to(cfg.release_ms, kMinTimeMs, INFINITY), sample_rate) : 0.0f;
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

void process(CompressorState& s, float* left, float* right, std::size_t frames) noexcept {
  if (!s.enabled) return;
  const float t = s.threshold_db;
  const float r = s.ratio;
  const float w = s.knee_db;
  const float h = w * 0.5f;
  const float attack = s.attack_coef;
  const float release = s.release_coef;
  const float makeup = s.makeup_gain;
  float env = s.envelope;
  for (std::size_t k = 0; k < frames; ++k) {
    const float peak = std::max(std::fabs(left[k]), std::fabs(right[k]));
    const float level = level_db(peak);

    float g;
    if (level < t - h) {
      g = 0.0f;
    } else if (level > t + h) {
      g = t + (level - t) / r - level;
    } else if (w > 0.0f) {
      const float d = level - t + h;
      g = (1.0f / r - 1.0f) * (d * d) / (2.0f * w);
    } else {
      // No knee: only a level exactly at the threshold gets here, where both sides give 0 dB.
      g = 0.0f;
    }

    const float coef = env < -g ? attack : release;
    env = coef * env - (1.0f - coef) * g;
    if (!std::isfinite(env)) env = 0.0f;

    float x = env * -0.1660964f;
    if (x < -126.0f) x = -126.0f;
    if (x > 126.0f) x = 126.0f;
    const float gain = makeup * exp2_approx(x);

    float l = left[k] * gain;
    float rr = right[k] * gain;
    left[k] = std::isfinite(l) ? l : 0.0f;
    right[k] = std::isfinite(rr) ? rr : 0.0f;
  }
  s.envelope = env;
}

}  // namespace nusk_effects::compressor
