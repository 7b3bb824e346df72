// The one conversion of a channel's effect settings into the engine's four effect messages.
// Every number is computed in 32-bit float. The EQ bands and the compressor's threshold, ratio,
// knee and makeup come from the effects module's conversions, which clamp settings that would
// give non-finite values; the compressor's time coefficients are computed here as
// exp(-1 / (rate * ms * 0.001)), in that order, from the same clamped times.
#include <cmath>

#include "audio_engine/control.hpp"
#include "effects/clamp.hpp"
#include "effects/compressor.hpp"
#include "effects/reverb.hpp"

namespace nusk_audio_engine::stream {

namespace {

namespace comp = nusk_effects::compressor;

// A time of 0 or less (or NaN) takes the effects module's minimum, as its own conversion does;
// every other time is used exactly, with the minimum again only if the result is not finite.
float time_coefficient(float sample_rate, float time_ms) {
  auto coef = [&](float ms) { return std::exp(-1.0f / (sample_rate * ms * 0.001f)); };
  const float c = coef(time_ms > 0.0f ? time_ms : comp::kMinTimeMs);
  return std::isfinite(c) ? c : coef(comp::kMinTimeMs);
}

}  // namespace

std::array<ControlMessage, 4> effect_messages(uint64_t channel,
                                              const nusk_core::audio_types::EffectsConfig& fx,
                                              float sample_rate) {
  using CM = ControlMessage;
  const auto eq = nusk_effects::eq::eq_params(fx.eq, sample_rate);
  auto c = comp::compressor_params(fx.compressor, sample_rate);
  if (nusk_effects::usable_rate(sample_rate)) {
    const float attack_ms = fx.compressor ? fx.compressor->attack_ms : comp::kDefaultAttackMs;
    const float release_ms = fx.compressor ? fx.compressor->release_ms : comp::kDefaultReleaseMs;
    c.attack_coef = time_coefficient(sample_rate, attack_ms);
    c.release_coef = time_coefficient(sample_rate, release_ms);
  }
  const auto r = nusk_effects::reverb::reverb_params(fx.reverb);
  return {CM{CM::EqLowMid{channel, eq.enabled, eq.low, eq.mid}}, CM{CM::EqHigh{channel, eq.high}},
          CM{CM::Compressor{channel, c.enabled, c.threshold_db, c.ratio, c.knee_db, c.attack_coef,
                            c.release_coef, c.makeup_gain}},
          CM{CM::Reverb{channel, r.enabled, r.room_size, r.damping, r.wet, r.dry, r.width}}};
}

}  // namespace nusk_audio_engine::stream
