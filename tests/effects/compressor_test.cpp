// Compressor: envelope coefficients, the settings conversion with its clamping, and the gain
// computer below, inside and above the knee, driven with steady levels whose dB value is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "effects/compressor.hpp"

namespace {

using nusk_core::audio_types::CompressorConfig;
using nusk_effects::compressor::CompressorParams;
using nusk_effects::compressor::CompressorState;

// The gain the processor applies at envelope 0: its 2^0 polynomial gives 0.9999252, not 1.
constexpr float kUnityGain = 0.9999252f;

CompressorState state(float t, float r, float w, float attack, float release, float makeup = 1.0f) {
  CompressorState s;
  s.threshold_db = t, s.ratio = r, s.knee_db = w;
  s.attack_coef = attack, s.release_coef = release, s.makeup_gain = makeup;
  s.enabled = true;
  return s;
}

// Runs a steady signal of amplitude `amp` on the left (right silent) for n frames; returns the
// last frame's gain.
double run_steady(CompressorState& s, float amp, size_t n) {
  std::vector<float> l(n, amp), r(n, 0.0f);
  nusk_effects::compressor::process(s, l.data(), r.data(), n);
  return l.back() / amp;
}

TEST(CompressorCoefficients, TimeConstantsAtThreeRates) {
  EXPECT_EQ(nusk_effects::compressor::time_coef(10, 48000), 0.99791884f);
  EXPECT_EQ(nusk_effects::compressor::time_coef(100, 48000), 0.9997917f);
  for (float fs : {44100.0f, 48000.0f, 96000.0f}) {
    for (float ms : {0.5f, 10.0f, 250.0f}) {
      EXPECT_NEAR(nusk_effects::compressor::time_coef(ms, fs), std::exp(-1.0 / (ms * 0.001 * fs)), 2e-7)
          << fs << " " << ms;
    }
  }
}

TEST(CompressorSettings, AbsentAndPresentSlots) {
  const CompressorParams d = nusk_effects::compressor::compressor_params(std::nullopt, 48000);
  EXPECT_EQ(d, (CompressorParams{false, -20, 4, 6, 0.99791884f, 0.9997917f, 1.0f}));
  const CompressorState s = nusk_effects::compressor::make_compressor_state(48000);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.attack_coef, 0.99791884f);
  EXPECT_EQ(s.release_coef, 0.9997917f);
  EXPECT_EQ(s.envelope, 0.0f);

  const CompressorConfig cfg{false, -12, 3, 5, 200, 2, 6};
  const CompressorParams p = nusk_effects::compressor::compressor_params(cfg, 44100);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.threshold_db, -12.0f);
  EXPECT_EQ(p.ratio, 3.0f);
  EXPECT_EQ(p.knee_db, 2.0f);
  EXPECT_EQ(p.attack_coef, nusk_effects::compressor::time_coef(5, 44100));
  EXPECT_EQ(p.release_coef, nusk_effects::compressor::time_coef(200, 44100));
  EXPECT_NEAR(p.makeup_gain, 1.9952623f, 1e-6);
}

TEST(CompressorSettings, SettingsThatWouldGiveNonFiniteValuesAreClamped) {
  const CompressorConfig ok{true, -20, 4, 10, 100, 6, 0};
  auto with = [&](auto edit) {
    CompressorConfig c = ok;
    edit(c);
    return nusk_effects::compressor::compressor_params(c, 48000);
  };
  const float fastest = nusk_effects::compressor::time_coef(0.01f, 48000);
  EXPECT_EQ(with([](CompressorConfig& c) { c.ratio = 0; }).ratio, 1.0f);
  EXPECT_EQ(with([](CompressorConfig& c) { c.ratio = -3; }).ratio, 1.0f);
  EXPECT_EQ(with([](CompressorConfig& c) { c.ratio = 0.5f; }).ratio, 0.5f);  // finite: kept
  EXPECT_EQ(with([](CompressorConfig& c) { c.knee_db = 0; }).knee_db, 0.01f);
  EXPECT_EQ(with([](CompressorConfig& c) { c.knee_db = -4; }).knee_db, 0.01f);
  EXPECT_EQ(with([](CompressorConfig& c) { c.attack_ms = 0; }).attack_coef, fastest);
  EXPECT_EQ(with([](CompressorConfig& c) { c.attack_ms = -0.0f; }).attack_coef, fastest);
  EXPECT_EQ(with([](CompressorConfig& c) { c.release_ms = -50; }).release_coef, fastest);
  EXPECT_NEAR(with([](CompressorConfig& c) { c.makeup_db = 5000; }).makeup_gain, 1e6f, 1.0f);
  EXPECT_EQ(with([](CompressorConfig& c) { c.makeup_db = -5000; }).makeup_gain, 0.0f);  // finite: kept
  for (float fs : {0.0f, -1.0f, std::numeric_limits<float>::infinity()}) {
    const CompressorParams p = nusk_effects::compressor::compressor_params(ok, fs);
    EXPECT_EQ(p.attack_coef, 0.0f);
    EXPECT_EQ(p.release_coef, 0.0f);
  }
}

TEST(CompressorProcess, BelowThresholdOnlyMakeupIsApplied) {
  CompressorState s = state(-20, 4, 6, 0.99f, 0.999f, 2.0f);
  // 0.0625 = 2^-4: -24.08 dB, below T - W/2 = -23 dB.
  EXPECT_EQ(run_steady(s, 0.0625f, 1000), 2.0f * kUnityGain);
  EXPECT_EQ(s.envelope, 0.0f);
}

TEST(CompressorProcess, FullScaleApproachesFifteenDbReductionWithTheAttack) {
  const float attack = 0.99791884f;
  CompressorState s = state(-20, 4, 6, attack, 0.9997917f);
  // Level 0 dB: g = -20 + 20/4 - 0 = -15 dB; the envelope follows 15 (1 - a^n).
  for (size_t n : {1u, 100u, 1000u}) {
    CompressorState t = s;
    run_steady(t, 1.0f, n);
    EXPECT_NEAR(t.envelope, 15.0 * (1.0 - std::pow(double(attack), double(n))), 1e-3) << n;
  }
  const double g = run_steady(s, 1.0f, 48000);
  EXPECT_NEAR(s.envelope, 15.0, 1e-3);
  EXPECT_NEAR(g, std::pow(10.0, -15.0 / 20.0), 2e-4);  // about 0.178
}

TEST(CompressorProcess, KneeRegionAndItsEdges) {
  struct Case {
    const char* name;
    float t, r, w, amp;
    double expected_reduction;  // steady envelope in dB
  };
  // Amplitudes are powers of two, so their dB level is exact: 2^-1 gives -6.0206003 dB.
  const double half = -6.0206003;
  const Case cases[] = {
      // Inside the knee: (1/R - 1) (level - T + h)^2 / (2W), sign flipped.
      {"inside", -6, 4, 6, 0.5f, 0.75 * (half + 6 + 3) * (half + 6 + 3) / 12},
      // Exactly at T - h: the knee formula gives 0.
      {"lower edge", 3, 4, 6, 1.0f, 0.0},
      // Exactly at T + h: both formulas give 3 (1/R - 1) = -2.25.
      {"upper edge", -3, 4, 6, 1.0f, 2.25},
      // Above the knee with another ratio: T + (L - T)/R - L, L = -6.0206003.
      {"above", -30, 2, 4, 0.5f, -(-30 + (half + 30) / 2 - half)},
      // No knee and a level exactly at the threshold: 0, not 0/0.
      {"no knee at threshold", 0, 4, 0, 1.0f, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompressorState s = state(c.t, c.r, c.w, 0.9f, 0.9f);
    const double g = run_steady(s, c.amp, 2000);
    EXPECT_NEAR(s.envelope, c.expected_reduction, 1e-4);
    EXPECT_NEAR(g, kUnityGain * std::pow(10.0, -c.expected_reduction / 20.0), 2e-4);
  }
}

TEST(CompressorProcess, SidesAreLinked) {
  CompressorState s = state(-20, 4, 6, 0.5f, 0.5f);
  std::vector<float> l(200, 1.0f), r(200, 0.01f);
  nusk_effects::compressor::process(s, l.data(), r.data(), 200);
  EXPECT_NEAR(l.back(), std::pow(10.0, -15.0 / 20.0), 2e-4);
  EXPECT_FLOAT_EQ(r.back(), 0.01f * l.back());
}

TEST(CompressorProcess, SilenceReleasesTheEnvelope) {
  const float release = 0.999f;
  CompressorState s = state(-20, 4, 6, 0.9f, release);
  s.envelope = 12.0f;
  std::vector<float> l(500, 0.0f), r(500, 0.0f);
  nusk_effects::compressor::process(s, l.data(), r.data(), 500);
  EXPECT_NEAR(s.envelope, 12.0 * std::pow(double(release), 500.0), 1e-4);
  // The envelope carries into the next cycle: a quiet sound now still gets the remaining reduction.
  const double g = run_steady(s, 0.0625f, 1);
  EXPECT_NEAR(g, kUnityGain * std::pow(10.0, -s.envelope / 20.0), 1e-4);
}

TEST(CompressorProcess, DisabledKeepsSignalAndEnvelope) {
  CompressorState s = state(-20, 4, 6, 0.9f, 0.9f);
  s.enabled = false;
  s.envelope = 7.0f;
  std::vector<float> l(64, 1.0f), r(64, -1.0f);
  nusk_effects::compressor::process(s, l.data(), r.data(), 64);
  EXPECT_EQ(l, std::vector<float>(64, 1.0f));
  EXPECT_EQ(r, std::vector<float>(64, -1.0f));
  EXPECT_EQ(s.envelope, 7.0f);
}

TEST(CompressorProcess, BadValuesThatSlipThroughNeverGiveNonFiniteOutput) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const CompressorState cases[] = {
      state(-20, 0, 6, 0.9f, 0.9f),           // ratio 0: division by zero above the knee
      state(-20, 1e-30f, 6, 0.9f, 0.9f),      // an envelope that overflows
      state(-20, 0.01f, 6, 0.9f, 0.9f),       // upward gain beyond the float range
      state(-20, 4, 6, 1.5f, 1.5f),           // coefficients above 1: a diverging envelope
      state(-20, 4, 6, nan, nan),
      state(-20, 4, 6, 0.9f, 0.9f, inf),      // infinite makeup
      state(nan, 4, nan, 0.9f, 0.9f),
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    CompressorState s = cases[i];
    std::vector<float> l(4096), r(4096);
    for (size_t k = 0; k < l.size(); ++k) l[k] = k % 7 == 0 ? 3e38f : 0.8f, r[k] = k == 100 ? nan : -0.5f;
    nusk_effects::compressor::process(s, l.data(), r.data(), l.size());
    for (size_t k = 0; k < l.size(); ++k) {
      ASSERT_TRUE(std::isfinite(l[k]) && std::isfinite(r[k])) << "case " << i << " frame " << k;
    }
    EXPECT_TRUE(std::isfinite(s.envelope)) << "case " << i;
  }
}

}  // namespace
