#pragma once
// Limits shared by the effects' settings conversions.
#include <cmath>

namespace nusk_effects {

// Below lo, and NaN, becomes lo; above hi becomes hi. (std::clamp would let a NaN through.)
inline float clamp_to(float v, float lo, float hi) noexcept {
  if (!(v >= lo)) return lo;
  if (v > hi) return hi;
  return v;
}

// A sample rate that filters and time constants can be computed at.
inline bool usable_rate(float sample_rate) noexcept {
  return std::isfinite(sample_rate) && sample_rate >= 1.0f;
}

}  // namespace nusk_effects
