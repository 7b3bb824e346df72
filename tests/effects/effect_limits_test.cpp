// Effect settings reach the engine exactly as the formulas give them wherever the result is
// finite: only what would give a non-finite coefficient (and a frequency outside what the filter
// formula needs) is limited.
#include <gtest/gtest.h>

#include <cmath>

#include "effects/compressor.hpp"
#include "effects/eq.hpp"

using nusk_core::audio_types::CompressorConfig;
using nusk_core::audio_types::EqConfig;
using nusk_effects::eq::BiquadCoeffs;

namespace {

bool finite(const BiquadCoeffs& k) {
  return std::isfinite(k.b0) && std::isfinite(k.b1) && std::isfinite(k.b2) && std::isfinite(k.a1) &&
         std::isfinite(k.a2);
}

}  // namespace

TEST(EffectLimits, EqSettingsWithFiniteCoefficientsAreUsedExactly) {
  const float fs = 48000;
  struct Case {
    const char* name;
    float freq, gain, q;
  } cases[] = {
      {"small q", 1000, 6, 0.005f},
      {"tiny q", 1000, 6, 1e-6f},
      {"below 1 Hz", 0.5f, 6, 1},
      {"just below half the rate", 23990, 6, 1},
      {"gain above 120 dB", 1000, 150, 1},
      {"cut below -120 dB", 1000, -200, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EqConfig cfg{true, c.freq, c.gain, 1, c.freq, c.gain, c.q, c.freq, c.gain, 1};
    const auto p = nusk_effects::eq::eq_params(cfg, fs);
    const auto low = BiquadCoeffs::low_shelf(c.freq, c.gain, fs);
    const auto mid = BiquadCoeffs::peaking(c.freq, c.gain, c.q, fs);
    const auto high = BiquadCoeffs::high_shelf(c.freq, c.gain, fs);
    ASSERT_TRUE(finite(low) && finite(mid) && finite(high));
    EXPECT_EQ(p.low, low);
    EXPECT_EQ(p.mid, mid);
    EXPECT_EQ(p.high, high);
  }
  // The Q of 0.005 no longer reads as 0.01: the peak's b0 is the formula's own.
  EqConfig narrow{true, 200, 0, 1, 1000, 3, 0.005f, 5000, 0, 1};
  EXPECT_NE(nusk_effects::eq::eq_params(narrow, fs).mid, BiquadCoeffs::peaking(1000, 3, 0.01f, fs));
}

TEST(EffectLimits, EqLimitsOnlyWhatTheFormulaCannotTake) {
  const float fs = 48000;
  const float top = fs * nusk_effects::eq::kMaxFreqOfRate;
  // A gain whose linear amplitude overflows is limited; the Q and frequency stay as given.
  EqConfig loud{true, 200, 0, 1, 700, 3000, 0.005f, 5000, 0, 1};
  EXPECT_EQ(nusk_effects::eq::eq_params(loud, fs).mid, BiquadCoeffs::peaking(700, 120, 0.005f, fs));
  // A Q so small that the peak overflows even at the gain limit is raised to the least Q.
  EqConfig sharp{true, 200, 0, 1, 700, 120, 1e-37f, 5000, 0, 1};
  ASSERT_FALSE(finite(BiquadCoeffs::peaking(700, 120, 1e-37f, fs)));
  EXPECT_EQ(nusk_effects::eq::eq_params(sharp, fs).mid, BiquadCoeffs::peaking(700, 120, 0.01f, fs));
  // Frequencies the formula cannot take: 0 or less, half the rate or more.
  EqConfig edges{true, 0, 3, 1, fs / 2, 3, 1, 30000, 3, 1};
  const auto p = nusk_effects::eq::eq_params(edges, fs);
  EXPECT_EQ(p.low, BiquadCoeffs::low_shelf(1, 3, fs));
  EXPECT_EQ(p.mid, BiquadCoeffs::peaking(top, 3, 1, fs));
  EXPECT_EQ(p.high, BiquadCoeffs::high_shelf(top, 3, fs));
}

TEST(EffectLimits, CompressorSettingsWithFiniteValuesAreUsedExactly) {
  const float fs = 48000;
  const CompressorConfig ok{true, -20, 4, 0.005f, 0.002f, 0.001f, 200};  // attack, release, knee
  const auto p = nusk_effects::compressor::compressor_params(ok, fs);
  EXPECT_EQ(p.knee_db, 0.001f);
  EXPECT_EQ(p.attack_coef, nusk_effects::compressor::time_coef(0.005f, fs));
  EXPECT_EQ(p.release_coef, nusk_effects::compressor::time_coef(0.002f, fs));
  EXPECT_EQ(p.makeup_gain, std::pow(10.0f, 200 / 20.0f));
  CompressorConfig quiet = ok;
  quiet.makeup_db = -1000;  // the gain underflows to 0: finite, so kept
  EXPECT_EQ(nusk_effects::compressor::compressor_params(quiet, fs).makeup_gain, 0.0f);
  // Only a makeup whose gain overflows is limited.
  CompressorConfig loud = ok;
  loud.makeup_db = 800;
  EXPECT_EQ(nusk_effects::compressor::compressor_params(loud, fs).makeup_gain, std::pow(10.0f, 120 / 20.0f));
}
