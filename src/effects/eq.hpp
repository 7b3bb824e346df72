#pragma once
// Three-band channel equaliser: a low shelf, a peaking mid band and a high shelf, each a biquad in
// direct form I with 32-bit float arithmetic. The coefficient makers are pure and run on any thread;
// `process` runs on the render thread and allocates nothing.
#include <cstddef>
#include <optional>

#include "core/audio_types.hpp"

namespace nusk_effects::eq {

// Normalised coefficients of one biquad band (a0 divided out).
struct BiquadCoeffs {
  float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;

  // Shelves with a fixed slope of 1; `q` plays no part in them.
  static BiquadCoeffs low_shelf(float freq_hz, float gain_db, float sample_rate);
  static BiquadCoeffs high_shelf(float freq_hz, float gain_db, float sample_rate);
  static BiquadCoeffs peaking(float freq_hz, float gain_db, float q, float sample_rate);

  bool operator==(const BiquadCoeffs&) const = default;
};

// Filter memory of one band on one side: the last two inputs and outputs.
struct BiquadState {
  float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
  bool operator==(const BiquadState&) const = default;
};

struct EqState {
  BiquadState low_l, low_r, mid_l, mid_r, high_l, high_r;
  BiquadCoeffs low, mid, high;
  bool enabled = false;
};

// What the engine needs to set a channel's EQ: the enabled flag and the three bands.
struct EqParams {
  bool enabled = false;
  BiquadCoeffs low, mid, high;
  bool operator==(const EqParams&) const = default;
};

// Band settings used when a channel has no EQ settings (and for a new channel).
inline constexpr float kDefaultLowFreq = 200.0f;
inline constexpr float kDefaultMidFreq = 1000.0f;
inline constexpr float kDefaultMidQ = 1.0f;
inline constexpr float kDefaultHighFreq = 5000.0f;

// Limits the settings conversion falls back on so that every coefficient is finite; the stored
// settings are never altered. A frequency of 0 or less becomes kMinFreqHz and one at or above half
// the rate kMaxFreqOfRate × rate; a Q of 0 or less becomes kMinQ. Every other setting is used as
// it is wherever the band's formula gives finite coefficients; only where it does not are the
// gain (to ±kMaxGainDb), then the Q (to at least kMinQ), then the frequency (to kMinFreqHz …
// kMaxFreqOfRate × rate) limited, until the result is finite.
inline constexpr float kMinFreqHz = 1.0f;
inline constexpr float kMaxFreqOfRate = 0.499f;  // just below half the sample rate
inline constexpr float kMinQ = 0.01f;
inline constexpr float kMaxGainDb = 120.0f;  // and -120 below

// Settings to engine values at `sample_rate`. No settings: disabled and flat at the default
// frequencies. `low_q` and `high_q` are not used. Settings are limited only as above; an unusable
// rate (not finite or below 1 Hz) gives pass-through bands.
EqParams eq_params(const std::optional<nusk_core::audio_types::EqConfig>& eq, float sample_rate);

// A new channel's EQ: disabled, memories zero, flat bands at `sample_rate`.
EqState make_eq_state(float sample_rate);

// Runs both buffers through low, mid and high; the result is exactly that of running each band
// over all frames before the next, left then right. Does nothing when disabled. A band whose output goes non-finite outputs 0
// for that sample and restarts from zero memory.
void process(EqState& s, float* left, float* right, std::size_t frames) noexcept;

}  // namespace nusk_effects::eq
