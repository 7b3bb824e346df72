#pragma once
// Stereo-linked feed-forward compressor with a soft knee. The level detector and the gain use
// third-order polynomial approximations of log2 and exp2 instead of the library functions, so the
// per-sample cost is a handful of multiplies.
#include <cstddef>
#include <optional>

#include "core/audio_types.hpp"

namespace nusk_effects::compressor {

struct CompressorState {
  float threshold_db = -20.0f;
  float ratio = 4.0f;
  float knee_db = 6.0f;
  float attack_coef = 0.0f;
  float release_coef = 0.0f;
  float makeup_gain = 1.0f;  // linear
  float envelope = 0.0f;     // smoothed gain reduction in dB
  bool enabled = false;
};

// What the engine needs to set a channel's compressor.
struct CompressorParams {
  bool enabled = false;
  float threshold_db = -20.0f;
  float ratio = 4.0f;
  float knee_db = 6.0f;
  float attack_coef = 0.0f;
  float release_coef = 0.0f;
  float makeup_gain = 1.0f;
  bool operator==(const CompressorParams&) const = default;
};

// Settings used when a channel has no compressor settings.
inline constexpr float kDefaultThresholdDb = -20.0f;
inline constexpr float kDefaultRatio = 4.0f;
inline constexpr float kDefaultKneeDb = 6.0f;
inline constexpr float kDefaultAttackMs = 10.0f;
inline constexpr float kDefaultReleaseMs = 100.0f;
inline constexpr float kDefaultMakeupDb = 0.0f;

// Limits the settings conversion falls back on so that every value is finite; the stored settings
// are never altered. A knee, attack or release of 0 or less (or NaN) becomes the minimum below; a
// makeup whose gain would not be finite is limited to ±kMaxMakeupDb. Every other setting is used
// exactly as given.
inline constexpr float kMinKneeDb = 0.01f;
inline constexpr float kMinTimeMs = 0.01f;
inline constexpr float kMaxMakeupDb = 120.0f;  // and -120 below
// A ratio of zero or less is taken as 1:1 (no compression).

// One-pole smoothing coefficient for a time constant: exp(-1 / (time_ms * 0.001 * sample_rate)).
float time_coef(float time_ms, float sample_rate);

// Settings to engine values at `sample_rate`; no settings: disabled with the defaults above.
CompressorParams compressor_params(const std::optional<nusk_core::audio_types::CompressorConfig>& c,
                                   float sample_rate);

// A new channel's compressor: disabled, the defaults, envelope 0.
CompressorState make_compressor_state(float sample_rate);

// Compresses both buffers in place, frame by frame. Does nothing when disabled. A non-finite
// envelope restarts from 0; a non-finite output sample becomes 0.
void process(CompressorState& s, float* left, float* right, std::size_t frames) noexcept;

}  // namespace nusk_effects::compressor
