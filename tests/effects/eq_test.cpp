// Equaliser: coefficient makers checked against the filters' known frequency responses, the
// processing against a direct recursion, and the settings conversion with its clamping.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "effects/eq.hpp"

namespace {

using nusk_core::audio_types::EqConfig;
using nusk_effects::eq::BiquadCoeffs;
using nusk_effects::eq::BiquadState;
using nusk_effects::eq::EqParams;
using nusk_effects::eq::EqState;

// |H(e^jw)| of normalised coefficients at frequency f, evaluated in double.
double magnitude(const BiquadCoeffs& k, double f, double fs) {
  // z1 is a delay of one sample at frequency f. At DC it is 1 and at Nyquist -1, so there the
  // response reduces to plain or alternating sums of the coefficients.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * f / fs);
  const std::complex<double> z2 = z1 * z1;
  // The 1.0 in the denominator is a0, which the makers have already divided out of the other
  // coefficients.
  return std::abs((double(k.b0) + double(k.b1) * z1 + double(k.b2) * z2) /
                  (1.0 + double(k.a1) * z1 + double(k.a2) * z2));
}

// A magnitude of 2 reads as about 6.02 dB.
double db(double mag) { return 20.0 * std::log10(mag); }

bool all_finite(const BiquadCoeffs& k) {
  return std::isfinite(k.b0) && std::isfinite(k.b1) && std::isfinite(k.b2) && std::isfinite(k.a1) &&
         std::isfinite(k.a2);
}

// The shelves' and the peaking filter's defining gains: the full gain at the far end of a shelf
// (DC for the low shelf, Nyquist for the high shelf), half of it in dB at the corner, unity at the
// other end; the peaking filter's full gain at its centre and unity at DC and Nyquist.
struct ResponseCase {
  const char* name;
  int kind;  // 0 low shelf, 1 high shelf, 2 peaking
  float freq, gain_db, q, fs;
};

// Checks each maker only at the frequencies where its gain is known without computing the filter a
// second time, at three sample rates.
TEST(EqCoefficients, MatchTheFiltersDefiningGains) {
  const ResponseCase cases[] = {
      {"low +6 @48k", 0, 200, 6, 0, 48000},       {"low -12 @44.1k", 0, 80, -12, 0, 44100},
      {"low +3 @96k", 0, 500, 3, 0, 96000},       {"high +6 @48k", 1, 5000, 6, 0, 48000},
      {"high -9 @44.1k", 1, 8000, -9, 0, 44100},  {"high +4 @96k", 1, 12000, 4, 0, 96000},
      {"peak +6 q1 @48k", 2, 1000, 6, 1, 48000},  {"peak -10 q4 @44.1k", 2, 2500, -10, 4, 44100},
      {"peak +3 q0.5 @96k", 2, 300, 3, 0.5f, 96000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // q is used only for the peaking filter, which is why the shelf rows can leave it at 0.
    const BiquadCoeffs k = c.kind == 0   ? BiquadCoeffs::low_shelf(c.freq, c.gain_db, c.fs)
                           : c.kind == 1 ? BiquadCoeffs::high_shelf(c.freq, c.gain_db, c.fs)
                                         : BiquadCoeffs::peaking(c.freq, c.gain_db, c.q, c.fs);
    const double nyq = c.fs / 2.0;
    // Float coefficients of a low corner put the poles close to z = 1, so the response near DC
    // carries their rounding: a hundredth of a dB.
    const double tol = 0.01;
    switch (c.kind) {
      case 0:
        EXPECT_NEAR(db(magnitude(k, 0, c.fs)), c.gain_db, tol);
        // The corner sits halfway in decibels, not in amplitude: the +6 dB shelf must read +3 dB
        // at 200 Hz.
        EXPECT_NEAR(db(magnitude(k, c.freq, c.fs)), c.gain_db / 2, tol);
        EXPECT_NEAR(db(magnitude(k, nyq, c.fs)), 0.0, tol);
        break;
      case 1:
        EXPECT_NEAR(db(magnitude(k, nyq, c.fs)), c.gain_db, tol);
        EXPECT_NEAR(db(magnitude(k, c.freq, c.fs)), c.gain_db / 2, tol);
        EXPECT_NEAR(db(magnitude(k, 0, c.fs)), 0.0, tol);
        break;
      default:
        EXPECT_NEAR(db(magnitude(k, c.freq, c.fs)), c.gain_db, tol);
        EXPECT_NEAR(db(magnitude(k, 0, c.fs)), 0.0, tol);
        EXPECT_NEAR(db(magnitude(k, nyq, c.fs)), 0.0, tol);
    }
  }
}

// The cookbook's coefficients in double, as a second computation of the exact values.
TEST(EqCoefficients, AgreeWithDoublePrecisionCookbookValues) {
  const double fs = 48000, f = 200, g = 6;
  // Dividing by 40 rather than 20 makes a the square root of the linear gain: 6 dB gives about
  // 1.4125, and the shelf's full gain is a * a.
  const double a = std::pow(10.0, g / 40), w = 2 * M_PI * f / fs, s = std::sin(w), c = std::cos(w);
  // The factor sqrt(2) in al is the cookbook's shelf slope of 1, so no Q enters the shelf formula.
  const double al = s / 2 * std::sqrt(2.0), k = 2 * std::sqrt(a) * al;
  // Every coefficient below is divided by this, matching the makers' normalised form.
  const double a0 = (a + 1) + (a - 1) * c + k;
  const BiquadCoeffs low = BiquadCoeffs::low_shelf(200, 6, 48000);
  EXPECT_NEAR(low.b0, a * ((a + 1) - (a - 1) * c + k) / a0, 1e-6);
  EXPECT_NEAR(low.b1, 2 * a * ((a - 1) - (a + 1) * c) / a0, 1e-6);
  EXPECT_NEAR(low.b2, a * ((a + 1) - (a - 1) * c - k) / a0, 1e-6);
  EXPECT_NEAR(low.a1, -2 * ((a - 1) + (a + 1) * c) / a0, 1e-6);
  EXPECT_NEAR(low.a2, ((a + 1) + (a - 1) * c - k) / a0, 1e-6);

  const double q = 2, ap = std::pow(10.0, -4.0 / 40), wp = 2 * M_PI * 3000 / 44100;
  const double alp = std::sin(wp) / (2 * q), p0 = 1 + alp / ap;
  const BiquadCoeffs peak = BiquadCoeffs::peaking(3000, -4, 2, 44100);
  EXPECT_NEAR(peak.b0, (1 + alp * ap) / p0, 1e-6);
  EXPECT_NEAR(peak.b1, -2 * std::cos(wp) / p0, 1e-6);
  EXPECT_NEAR(peak.b2, (1 - alp * ap) / p0, 1e-6);
  // Exact equality holds because both coefficients come from the same term, -2 cos(w), over the
  // same divisor.
  EXPECT_EQ(peak.a1, peak.b1);
  EXPECT_NEAR(peak.a2, (1 - alp / ap) / p0, 1e-6);
}

TEST(EqCoefficients, ZeroGainBandsAreFlatButNotTrivial) {
  // At 0 dB the numerator and denominator must be the same to the bit, so they cancel in the
  // response. The recursion still runs with real feedback, as the last check requires.
  for (float fs : {44100.0f, 48000.0f, 96000.0f}) {
    SCOPED_TRACE(fs);
    for (const BiquadCoeffs& k : {BiquadCoeffs::low_shelf(200, 0, fs), BiquadCoeffs::high_shelf(5000, 0, fs),
                                  BiquadCoeffs::peaking(1000, 0, 1, fs)}) {
      EXPECT_EQ(k.b0, 1.0f);
      EXPECT_EQ(k.b1, k.a1);
      EXPECT_EQ(k.b2, k.a2);
      EXPECT_NE(k.a1, 0.0f);  // the full filter, not the identity
    }
  }
}

// A band applied by hand in double, to compare the processing with.
std::vector<double> reference(const BiquadCoeffs& k, const std::vector<float>& x) {
  // The history starts at zero, so a comparison is valid only for a band whose memories are clear.
  // There is no guard against non-finite values here, so inputs and coefficients must be finite.
  std::vector<double> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    y[i] = k.b0 * double(x[i]) + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
    // The older memories are moved first; setting x1 or y1 before x2 or y2 would lose the previous
    // value.
    x2 = x1, x1 = x[i], y2 = y1, y1 = y[i];
  }
  return y;
}

std::vector<float> impulse(size_t n) {
  std::vector<float> v(n, 0.0f);
  // Needs n of at least 1.
  v[0] = 1.0f;
  return v;
}

// Returns a state with clear memories in which only the low slot filters. The slot takes any
// coefficients, so a peaking filter can be tested through it as well.
EqState single_band(const BiquadCoeffs& low) {
  EqState s;
  s.low = low;
  s.enabled = true;  // mid and high stay the identity
  return s;
}

TEST(EqProcess, ImpulseResponseFollowsTheRecursion) {
  const BiquadCoeffs k = BiquadCoeffs::peaking(1000, 9, 0.7f, 48000);
  EqState s = single_band(k);
  std::vector<float> l = impulse(256), r(256, 0.0f);
  nusk_effects::eq::process(s, l.data(), r.data(), l.size());
  const auto ref = reference(k, impulse(256));
  // The tolerance covers float rounding, which the feedback carries on from sample to sample,
  // against the same recursion in double.
  for (size_t i = 0; i < l.size(); ++i) ASSERT_NEAR(l[i], ref[i], 1e-5) << i;
  for (float v : r) ASSERT_EQ(v, 0.0f);  // the right side has its own memories
  EXPECT_EQ(s.low_r, BiquadState{});
}

// Filters one signal as a single block of 512 and as four blocks of 128. The outputs must be equal
// exactly, so nothing may be reset or rounded differently at a block boundary.
TEST(EqProcess, MemoriesCarryOverBetweenCycles) {
  EqState whole = nusk_effects::eq::make_eq_state(48000);
  const EqParams p = nusk_effects::eq::eq_params(EqConfig{true, 150, 5, 0.7f, 900, -4, 2, 6000, 3, 0.7f}, 48000);
  whole.low = p.low, whole.mid = p.mid, whole.high = p.high, whole.enabled = true;
  // Copied after the coefficients are set and before any processing, so both states start alike.
  EqState split = whole;
  std::vector<float> l1(512), r1(512);
  for (size_t i = 0; i < l1.size(); ++i) l1[i] = std::sin(0.05f * i), r1[i] = std::cos(0.031f * i);
  std::vector<float> l2 = l1, r2 = r1;
  nusk_effects::eq::process(whole, l1.data(), r1.data(), 512);
  for (size_t off = 0; off < 512; off += 128) nusk_effects::eq::process(split, &l2[off], &r2[off], 128);
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(r1, r2);
}

// Steady-state amplitude of a sine after the band, measured over the second half of the run.
double sine_gain(const BiquadCoeffs& k, double f, double fs) {
  EqState s = single_band(k);
  const size_t n = static_cast<size_t>(fs);  // one second
  std::vector<float> l(n), r(n, 0.0f);
  for (size_t i = 0; i < n; ++i) l[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * i / fs));
  nusk_effects::eq::process(s, l.data(), r.data(), n);
  float peak = 0;
  // The first half is skipped because the filter's start-up transient would add to the peak there.
  for (size_t i = n / 2; i < n; ++i) peak = std::max(peak, std::fabs(l[i]));
  // Divides by the input amplitude of 0.5, so the result is a plain gain.
  return peak / 0.5;
}

// Uses sines a decade below the corner and far above it, where the shelf has nearly reached its
// full gain and unity.
TEST(EqProcess, LowShelfRaisesLowSineAndLeavesHighSine) {
  const BiquadCoeffs k = BiquadCoeffs::low_shelf(200, 6, 48000);
  EXPECT_NEAR(db(sine_gain(k, 20, 48000)), 6.0, 0.2);
  EXPECT_NEAR(db(sine_gain(k, 5000, 48000)), 0.0, 0.1);
}

TEST(EqProcess, DefaultChannelEqPassesTheSignal) {
  for (float fs : {44100.0f, 48000.0f, 96000.0f}) {
    EqState s = nusk_effects::eq::make_eq_state(fs);
    EXPECT_FALSE(s.enabled);
    // The default state is created disabled; without this line process would return at once and
    // the check would pass without filtering anything.
    s.enabled = true;
    std::vector<float> l(1024), r(1024);
    for (size_t i = 0; i < l.size(); ++i) l[i] = std::sin(0.1f * i), r[i] = 0.3f * std::sin(0.01f * i);
    const auto l0 = l, r0 = r;
    nusk_effects::eq::process(s, l.data(), r.data(), l.size());
    for (size_t i = 0; i < l.size(); ++i) {
      // Flat bands still run their recursion, so rounding leaves a small error and exact equality
      // cannot be asked for.
      ASSERT_NEAR(l[i], l0[i], 1e-4) << fs << " " << i;
      ASSERT_NEAR(r[i], r0[i], 1e-4) << fs << " " << i;
    }
  }
}

TEST(EqProcess, DisabledTouchesNeitherSignalNorMemory) {
  EqState s = single_band(BiquadCoeffs::low_shelf(200, 6, 48000));
  // Distinct non-zero memories make a reset, a shift or an update visible.
  s.low_l = {0.1f, 0.2f, 0.3f, 0.4f};
  s.enabled = false;
  std::vector<float> l = impulse(64), r = impulse(64);
  nusk_effects::eq::process(s, l.data(), r.data(), 64);
  EXPECT_EQ(l, impulse(64));
  EXPECT_EQ(r, impulse(64));
  EXPECT_EQ(s.low_l, (BiquadState{0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST(EqProcess, NonFiniteCoefficientOrInputNeverReachesTheOutput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A coefficient that slipped through non-finite: silence, then normal work once it is mended.
  EqState s = single_band({1.0f, inf, 0.0f, 0.0f, 0.0f});
  std::vector<float> l(64, 0.5f), r(64, 0.5f);
  nusk_effects::eq::process(s, l.data(), r.data(), 64);
  // The infinite b1 times a memory of 0 is NaN, so every sample trips the guard and the memories
  // are cleared again each time.
  for (float v : l) ASSERT_TRUE(std::isfinite(v));
  s.low = BiquadCoeffs::low_shelf(200, 6, 48000);
  std::vector<float> l2 = impulse(64), r2(64, 0.0f);
  nusk_effects::eq::process(s, l2.data(), r2.data(), 64);
  // Matching the response of a fresh filter shows that the bad stretch left nothing behind in the
  // memories.
  const auto ref = reference(s.low, impulse(64));
  for (size_t i = 0; i < 64; ++i) ASSERT_NEAR(l2[i], ref[i], 1e-5) << i;

  // A non-finite input sample becomes 0 and does not poison the memories.
  EqState t = single_band(BiquadCoeffs::low_shelf(200, 6, 48000));
  std::vector<float> l3 = {nan, 1.0f, 0.0f, 0.0f, inf, 0.0f}, r3(6, 0.0f);
  nusk_effects::eq::process(t, l3.data(), r3.data(), 6);
  // The NaN gives 0 and clears the memories, so the 1.0 that follows acts as an impulse on a fresh
  // filter. Its first output is b0, and the next is the second term of the impulse response.
  EXPECT_EQ(l3[0], 0.0f);
  EXPECT_NEAR(l3[1], t.low.b0, 1e-7);
  EXPECT_NEAR(l3[2], reference(t.low, impulse(2))[1], 1e-6);
  // The infinity at index 4 is handled alike: that sample is 0 and the one after it is finite.
  EXPECT_EQ(l3[4], 0.0f);
  for (float v : l3) EXPECT_TRUE(std::isfinite(v));
}

// An absent slot yields real flat filters at 200, 1000 and 5000 Hz rather than identity
// coefficients, and make_eq_state must start from the same ones.
TEST(EqSettings, AbsentSlotGivesDisabledDefaultBands) {
  const EqParams p = nusk_effects::eq::eq_params(std::nullopt, 48000);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.low, BiquadCoeffs::low_shelf(200, 0, 48000));
  EXPECT_EQ(p.mid, BiquadCoeffs::peaking(1000, 0, 1, 48000));
  EXPECT_EQ(p.high, BiquadCoeffs::high_shelf(5000, 0, 48000));
  const EqState s = nusk_effects::eq::make_eq_state(48000);
  EXPECT_EQ(s.low, p.low);
  EXPECT_EQ(s.mid, p.mid);
  EXPECT_EQ(s.high, p.high);
}

TEST(EqSettings, PresentSlotUsesItsOwnValuesAndIgnoresShelfQ) {
  const EqConfig cfg{false, 120, 4, 0.707f, 800, -3, 2, 7000, 2.5f, 0.707f};
  const EqParams p = nusk_effects::eq::eq_params(cfg, 44100);
  EXPECT_FALSE(p.enabled);  // disabled, but its own settings, not the defaults
  EXPECT_EQ(p.low, BiquadCoeffs::low_shelf(120, 4, 44100));
  EXPECT_EQ(p.mid, BiquadCoeffs::peaking(800, -3, 2, 44100));
  EXPECT_EQ(p.high, BiquadCoeffs::high_shelf(7000, 2.5f, 44100));

  // Changing both shelf Qs must leave the whole result equal, while a change of mid_q may alter
  // only the middle band.
  EqConfig other_q = cfg;
  other_q.low_q = 5, other_q.high_q = 0.1f;
  EXPECT_EQ(nusk_effects::eq::eq_params(other_q, 44100), p);
  EqConfig other_mid_q = cfg;
  other_mid_q.mid_q = 0.5f;
  const EqParams m = nusk_effects::eq::eq_params(other_mid_q, 44100);
  EXPECT_EQ(m.low, p.low);
  EXPECT_EQ(m.high, p.high);
  EXPECT_NE(m.mid, p.mid);
}

TEST(EqSettings, SettingsThatWouldGiveNonFiniteCoefficientsAreClamped) {
  const float fs = 48000;
  // The highest frequency the conversion lets through, a fixed fraction of the rate below one
  // half.
  const float top = fs * nusk_effects::eq::kMaxFreqOfRate;
  struct Case {
    const char* name;
    EqConfig bad;
    EqConfig clamped;
  };
  const EqConfig ok{true, 200, 3, 0.7f, 1000, -3, 1, 5000, 2, 0.7f};
  // Edits a copy of ok, so each case differs from the good settings in one field and a mismatch
  // points to that field's limit.
  auto with = [&](auto edit) {
    EqConfig c = ok;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"mid q 0", with([](EqConfig& c) { c.mid_q = 0; }), with([](EqConfig& c) { c.mid_q = 0.01f; })},
      {"mid q negative", with([](EqConfig& c) { c.mid_q = -2; }), with([](EqConfig& c) { c.mid_q = 0.01f; })},
      {"freq 0", with([](EqConfig& c) { c.low_freq = 0; }), with([](EqConfig& c) { c.low_freq = 1; })},
      {"freq negative", with([](EqConfig& c) { c.mid_freq = -100; }), with([](EqConfig& c) { c.mid_freq = 1; })},
      {"freq at half rate", with([&](EqConfig& c) { c.high_freq = fs / 2; }),
       with([&](EqConfig& c) { c.high_freq = top; })},
      {"freq above half rate", with([&](EqConfig& c) { c.mid_freq = 30000; }),
       with([&](EqConfig& c) { c.mid_freq = top; })},
      {"huge gain", with([](EqConfig& c) { c.low_gain_db = 3000; }), with([](EqConfig& c) { c.low_gain_db = 120; })},
      {"huge cut", with([](EqConfig& c) { c.mid_gain_db = -3000; }),
       with([](EqConfig& c) { c.mid_gain_db = -120; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EqParams p = nusk_effects::eq::eq_params(c.bad, fs);
    // A gain of 3000 dB would need a = 10^75, beyond the float range, and -3000 dB would underflow
    // a to 0, by which the peaking formula divides.
    EXPECT_TRUE(all_finite(p.low) && all_finite(p.mid) && all_finite(p.high));
    // Comparing with the conversion of the limit itself pins the exact values: a Q of 0.01, 1 Hz
    // at the bottom, top at the upper end and 120 dB either way.
    EXPECT_EQ(p, nusk_effects::eq::eq_params(c.clamped, fs));
  }
  // Values inside the limits are used exactly as given.
  EXPECT_EQ(nusk_effects::eq::eq_params(ok, fs).mid, BiquadCoeffs::peaking(1000, -3, 1, fs));

  // A rate that cannot carry a filter gives pass-through bands.
  for (float rate : {0.0f, -48000.0f, std::numeric_limits<float>::quiet_NaN()}) {
    const EqParams p = nusk_effects::eq::eq_params(ok, rate);
    // The enabled flag is still taken from the settings; only the coefficients fall back to the
    // identity, so an enabled EQ then passes finite samples unchanged.
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.low, BiquadCoeffs{});
    EXPECT_EQ(p.mid, BiquadCoeffs{});
    EXPECT_EQ(p.high, BiquadCoeffs{});
  }
}

}  // namespace
