// The processors against plain reference loops kept here: every output sample and every piece of
// state must match bit for bit over a long pseudo-random signal (loud and quiet passages, silence,
// tiny and huge values, NaN and infinities), for several settings, cycle sizes and settings changes
// between cycles, with and without flush-to-zero. The processors may be restructured for speed;
// their arithmetic may not change.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "effects/compressor.hpp"
#include "effects/eq.hpp"
#include "effects/reverb.hpp"

namespace {

namespace eq = nusk_effects::eq;
namespace comp = nusk_effects::compressor;
namespace rv = nusk_effects::reverb;
using nusk_core::audio_types::CompressorConfig;
using nusk_core::audio_types::EqConfig;

// Runs each processor and a reference loop on identical copies of a signal and of the state, then
// compares samples and state bit by bit. compare_runs drives both sides: make_signal fills the
// buffers, a change callback installs settings in both states, and expect_same checks the states
// left at the end. State carries over from block to block within a run, so both sides must see the
// same blocks and the same changes at the same positions. The settings tables are indexed by
// change number plus block size, so the block size shifts where a run starts in its table.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- Reference implementations: the straightforward loops, operation for operation. ----

void ref_band(const eq::BiquadCoeffs& k, eq::BiquadState& m, float* buf, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    const float x = buf[i];
    // The sum is evaluated left to right, and that grouping decides the rounding: adding the two
    // feedback terms first, for example, could already change the last bit.
    float y = k.b0 * x + k.b1 * m.x1 + k.b2 * m.x2 - k.a1 * m.y1 - k.a2 * m.y2;
    // All four memories are cleared, not just the output, because a NaN kept in y1 or y2 would
    // come back through the feedback in the following samples. The offending input is dropped from
    // the history too.
    if (!std::isfinite(y)) {
      y = 0.0f;
      m = {};
    } else {
      // The braces read the old memories before the assignment takes place, so the former x1 and
      // y1 move one step back without temporaries.
      m = {x, m.x1, y, m.y1};
    }
    buf[i] = y;
  }
}

// The bands run in series and in place, so mid filters what low produced and high what mid
// produced. Both sides share the coefficients but have their own memories.
void ref_eq(eq::EqState& s, float* l, float* r, std::size_t n) {
  if (!s.enabled) return;
  ref_band(s.low, s.low_l, l, n);
  ref_band(s.mid, s.mid_l, l, n);
  ref_band(s.high, s.high_l, l, n);
  ref_band(s.low, s.low_r, r, n);
  ref_band(s.mid, s.mid_r, r, n);
  ref_band(s.high, s.high_r, r, n);
}

// Approximates 20 log10(peak) by splitting the float into 2^e (1 + f) and using a polynomial for
// log2(1 + f). For 0.5 the split gives e = -1 and f = 0, hence -6.0206003 dB; powers of two skip
// the polynomial's error.
float ref_level_db(float peak) {
  // The floor also catches zero and subnormals, whose exponent field of 0 would break the split.
  // NaN fails the comparison and goes on: like infinity it has e = 128 and so gets a large finite
  // level, about 770.6 dB for infinity.
  if (peak <= 1e-10f) return -200.0f;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
  const int e = static_cast<int>((bits >> 23) & 0xFFu) - 127;
  // Putting the exponent field of 1.0 over the mantissa bits gives a value in [1, 2), so f lies in
  // [0, 1).
  const float f = std::bit_cast<float>((bits & 0x007FFFFFu) | 0x3F800000u) - 1.0f;
  const float log2 = static_cast<float>(e) + f * (f * (f * 0.16538379f - 0.5892067f) + 1.4245939f);
  return 6.0206003f * log2;
}

// Splits x into a whole part, written straight into a float's exponent field, and a fraction
// handled by a polynomial. For -1.5, i = -2 and f = 0.5 give 0.25 * 1.41411, about 0.3535.
float ref_exp2(float x) {
  const float i = std::floor(x);
  const float f = x - i;
  const float p = f * (f * (f * 0.07802452f + 0.22606716f) + 0.69583356f) + 0.9999252f;
  // Valid only while i + 127 stays within 1 to 254. The compressor clamps x to [-126, 126] first,
  // which gives fields from 1 to 253.
  const std::uint32_t exponent = static_cast<std::uint32_t>(static_cast<int>(i) + 127) << 23;
  return std::bit_cast<float>(exponent) * p;
}

// The louder side sets the level, the level gives a gain change g in dB (negative for a
// reduction), and the envelope follows -g. One envelope drives both sides, so they get the same
// gain.
void ref_compressor(comp::CompressorState& s, float* left, float* right, std::size_t n) {
  if (!s.enabled) return;
  const float t = s.threshold_db, r = s.ratio, w = s.knee_db, h = w * 0.5f;
  for (std::size_t k = 0; k < n; ++k) {
    // The argument order matters for NaN: std::max returns its first argument when the comparison
    // is false. A NaN on the right is therefore ignored, while one on the left is passed on to
    // ref_level_db.
    const float level = ref_level_db(std::max(std::fabs(left[k]), std::fabs(right[k])));
    float g = 0.0f;
    // Both comparisons are strict, so a level exactly on an edge, or a NaN threshold, falls
    // through to the knee branch. There a width of 0 leaves g at 0 instead of dividing by zero.
    if (level < t - h) {
      g = 0.0f;
    } else if (level > t + h) {
      // With t = -20, r = 4 and a level of 0 dB this is -20 + 5 - 0 = -15 dB.
      g = t + (level - t) / r - level;
    } else if (w > 0.0f) {
      // d is the distance above the knee's lower edge. At d = 0 the curve gives 0, and at d = w it
      // gives (1/r - 1) * w / 2, the same as the straight line there, so the branches join without
      // a step.
      const float d = level - t + h;
      g = (1.0f / r - 1.0f) * (d * d) / (2.0f * w);
    }
    // Attack applies while the wanted reduction is larger than the current one; otherwise, and
    // when g is NaN, release applies.
    const float coef = s.envelope < -g ? s.attack_coef : s.release_coef;
    // Subtracting a negative g raises the envelope towards -g. From 0, with a coefficient of 0.9
    // and g = -15, one frame gives 1.5.
    s.envelope = coef * s.envelope - (1.0f - coef) * g;
    // Must come before the gain is computed and before the next frame: a NaN envelope would
    // otherwise feed itself from then on.
    if (!std::isfinite(s.envelope)) s.envelope = 0.0f;
    // Turns decibels of reduction into a power of two: 15 dB becomes about -2.4914, a gain near
    // 0.178. The clamp keeps ref_exp2 within its valid exponents.
    const float x = std::clamp(s.envelope * -0.1660964f, -126.0f, 126.0f);
    const float gain = s.makeup_gain * ref_exp2(x);
    const float l = left[k] * gain, rr = right[k] * gain;
    // Each side is checked on its own, so a NaN on one side silences that sample there and leaves
    // the other side's output.
    left[k] = std::isfinite(l) ? l : 0.0f;
    right[k] = std::isfinite(rr) ? rr : 0.0f;
  }
}

// The mono sum feeds two banks of combs, each bank's total passes through its own all-passes, and
// the result is mixed with the dry signal. The inputs are overwritten only in the last loop, since
// the dry part still needs them.
void ref_reverb(rv::ReverbState& s, float* left, float* right, std::size_t n) {
  if (!s.enabled) return;
  std::vector<float> in(n), ol(n, 0.0f), orr(n, 0.0f);
  for (std::size_t k = 0; k < n; ++k) {
    // Bad input is replaced here so that it does not enter the delay lines. The dry path still
    // carries it, so the mix below sees it and clears the lines at the end of the block.
    const float v = (left[k] + right[k]) * 0.015f;
    in[k] = std::isfinite(v) ? v : 0.0f;
  }
  // The combs work in parallel: each one reads the same input and adds to out. Their order in the
  // vector is part of the result, because float additions in another order round differently.
  auto combs = [&](std::vector<rv::CombFilter>& cs, std::vector<float>& out) {
    for (rv::CombFilter& c : cs) {
      for (std::size_t k = 0; k < n; ++k) {
        // The slot is read before it is overwritten, which makes the buffer's length the delay.
        // The buffer must not be empty.
        const float y = c.buffer[c.index];
        // A one-pole filter inside the feedback path; its store has to be updated before the next
        // line writes it back into the delay.
        c.filter_store = y * c.damp2 + c.filter_store * c.damp1;
        c.buffer[c.index] = in[k] + c.filter_store * c.feedback;
        out[k] += y;
        if (++c.index == c.buffer.size()) c.index = 0;
      }
    }
  };
  // The all-passes work in series, each rewriting io for the next one, so their order counts.
  auto allpasses = [&](std::vector<rv::AllpassFilter>& as, std::vector<float>& io) {
    for (rv::AllpassFilter& a : as) {
      for (std::size_t k = 0; k < n; ++k) {
        // x keeps the input because io[k] is overwritten before the delay line is fed.
        const float x = io[k], b = a.buffer[a.index];
        io[k] = b - x;
        a.buffer[a.index] = x + b * a.feedback;
        if (++a.index == a.buffer.size()) a.index = 0;
      }
    }
  };
  combs(s.combs_l, ol);
  combs(s.combs_r, orr);
  allpasses(s.allpasses_l, ol);
  allpasses(s.allpasses_r, orr);
  // A width of 1 gives wet1 = wet and wet2 = 0, a width of 0 gives both half of wet, and -1 swaps
  // the sides.
  const float wet1 = s.wet * (s.width * 0.5f + 0.5f), wet2 = s.wet * ((1.0f - s.width) * 0.5f);
  bool bad = false;
  for (std::size_t k = 0; k < n; ++k) {
    float l = left[k] * s.dry + ol[k] * wet1 + orr[k] * wet2;
    float r = right[k] * s.dry + orr[k] * wet1 + ol[k] * wet2;
    if (!std::isfinite(l)) l = 0.0f, bad = true;
    if (!std::isfinite(r)) r = 0.0f, bad = true;
    left[k] = l;
    right[k] = r;
  }
  // Clearing waits until the whole block is mixed, so the block length affects what later blocks
  // hear. Cursors stay where they are; only the lines and the combs' filter stores return to zero.
  if (bad) {
    for (auto* cs : {&s.combs_l, &s.combs_r}) {
      for (rv::CombFilter& c : *cs) std::fill(c.buffer.begin(), c.buffer.end(), 0.0f), c.filter_store = 0.0f;
    }
    for (auto* as : {&s.allpasses_l, &s.allpasses_r}) {
      for (rv::AllpassFilter& a : *as) std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
    }
  }
}

// ---- Signal and comparison helpers. ----

struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    // An xorshift step; a state of 0 would stay 0 for good, so the seed must not produce it.
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return static_cast<std::uint32_t>(s >> 16);
  }
  float uniform() { return static_cast<float>(next() % 2000001u) / 1000000.0f - 1.0f; }  // [-1, 1]
};

// Stereo noise in passages of varying level: swells through the compressor's threshold, loud and
// very quiet stretches, exact silence, values near the smallest normals, and now and then a huge
// value, a NaN or an infinity on one side.
void make_signal(std::uint64_t seed, std::size_t frames, std::vector<float>& l, std::vector<float>& r) {
  Rng rng{seed * 0x9E3779B97F4A7C15ull + 1};
  l.resize(frames);
  r.resize(frames);
  float level = 0.3f;
  int kind = 0;
  for (std::size_t k = 0; k < frames; ++k) {
    // Frame 0 draws too, so the initial level is replaced at once. Kinds 7 to 9 match no case
    // below and leave plain noise; the level ranges from 1 down to about 3.5e-5.
    if (k % 700 == 0) {
      kind = static_cast<int>(rng.next() % 10);
      level = std::pow(10.0f, -static_cast<float>(rng.next() % 90) / 20.0f);
    }
    const float swell = 0.5f + 0.5f * std::sin(static_cast<float>(k) * 0.0011f);
    // The draws happen in a fixed order and the extra ones below only in their own passage, so a
    // seed reproduces its signal exactly.
    float a = rng.uniform() * level * swell, b = rng.uniform() * level;
    if (kind == 0) a = b = 0.0f;                               // silence
    if (kind == 1) a *= 1e-36f, b *= 1e-38f;                  // tiny, partly subnormal
    if (kind == 2) a *= 4.0f, b = -a;                         // loud, mono sum zero
    if (kind == 3 && rng.next() % 97 == 0) a *= 3e38f;        // huge
    if (kind == 4 && rng.next() % 211 == 0) b = kNaN;         // NaN on one side
    if (kind == 5 && rng.next() % 307 == 0) a = (rng.next() & 1) ? kInf : -kInf;
    if (kind == 6 && rng.next() % 50 == 0) a = -0.0f, b = -0.0f;
    l[k] = a;
    r[k] = b;
  }
}

::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want,
                                     const char* what) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << what << ": sizes differ";
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Comparing patterns lets equal NaNs match and tells -0 from 0, neither of which == would do.
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i])) {
      return ::testing::AssertionFailure() << what << " differs at " << i << ": " << got[i] << " vs "
                                           << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

void expect_same(const eq::BiquadState& a, const eq::BiquadState& b, const std::string& what) {
  EXPECT_TRUE(same_bits(a.x1, b.x1) && same_bits(a.x2, b.x2) && same_bits(a.y1, b.y1) && same_bits(a.y2, b.y2))
      << what;
}

void expect_same(const eq::EqState& a, const eq::EqState& b) {
  expect_same(a.low_l, b.low_l, "low_l");
  expect_same(a.low_r, b.low_r, "low_r");
  expect_same(a.mid_l, b.mid_l, "mid_l");
  expect_same(a.mid_r, b.mid_r, "mid_r");
  expect_same(a.high_l, b.high_l, "high_l");
  expect_same(a.high_r, b.high_r, "high_r");
}

void expect_same(const comp::CompressorState& a, const comp::CompressorState& b) {
  EXPECT_TRUE(same_bits(a.envelope, b.envelope)) << a.envelope << " vs " << b.envelope;
}

// Comparing whole lines and cursors also catches a difference that is still waiting in a delay
// line and has not reached the output.
void expect_same(const rv::ReverbState& a, const rv::ReverbState& b) {
  auto combs = [](const std::vector<rv::CombFilter>& x, const std::vector<rv::CombFilter>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].index, y[i].index) << "comb " << i;
      EXPECT_TRUE(same_bits(x[i].filter_store, y[i].filter_store)) << "comb " << i;
      EXPECT_TRUE(same_bits(x[i].buffer, y[i].buffer, "comb line")) << "comb " << i;
    }
  };
  auto aps = [](const std::vector<rv::AllpassFilter>& x, const std::vector<rv::AllpassFilter>& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].index, y[i].index) << "all-pass " << i;
      EXPECT_TRUE(same_bits(x[i].buffer, y[i].buffer, "all-pass line")) << "all-pass " << i;
    }
  };
  combs(a.combs_l, b.combs_l);
  combs(a.combs_r, b.combs_r);
  aps(a.allpasses_l, b.allpasses_l);
  aps(a.allpasses_r, b.allpasses_r);
}

// ---- Settings tables. Each processor gets a list of settings applied in turn while it runs. ----

EqConfig eq_cfg(float lf, float lg, float mf, float mg, float mq, float hf, float hg) {
  // Both shelves get a fixed Q, which eq_params does not use.
  return EqConfig{true, lf, lg, 0.707f, mf, mg, mq, hf, hg, 0.707f};
}

// Writes settings only and keeps the filter memories, so a change in mid-run meets the old
// history. Both sides take their coefficients from eq_params, so the conversion itself is not
// under test here.
void set_eq(eq::EqState& s, const EqConfig& c, float rate) {
  const eq::EqParams p = eq::eq_params(c, rate);
  s.enabled = p.enabled, s.low = p.low, s.mid = p.mid, s.high = p.high;
}

const std::vector<EqConfig>& eq_settings() {
  static const std::vector<EqConfig> v = {
      eq_cfg(120, 4, 900, -3, 1.5f, 8000, 2),
      eq_cfg(60, -12, 2500, 9, 0.3f, 12000, -6),
      eq_cfg(1, 120, 23900, 120, 0.01f, 23950, 120),  // blows up: the non-finite guard works
      eq_cfg(300, 0, 1000, 0, 1, 5000, 0),
      eq_cfg(20, 18, 40, -18, 8, 20000, 18),
  };
  return v;
}

// Leaves the envelope alone, so it carries across a change.
void set_comp(comp::CompressorState& s, const CompressorConfig& c, float rate) {
  const comp::CompressorParams p = comp::compressor_params(c, rate);
  s.enabled = p.enabled, s.threshold_db = p.threshold_db, s.ratio = p.ratio, s.knee_db = p.knee_db;
  s.attack_coef = p.attack_coef, s.release_coef = p.release_coef, s.makeup_gain = p.makeup_gain;
}

const std::vector<CompressorConfig>& comp_settings() {
  static const std::vector<CompressorConfig> v = {
      {true, -20, 4, 10, 100, 6, 3},     {true, -40, 20, 0.01f, 0.01f, 0.01f, 0},
      {true, -6, 1, 50, 500, 12, -10},   {true, -30, 0.5f, 1, 1000, 40, 24},
      {true, 0, 100, 5, 50, 0.01f, 120},  // makeup overflows loud samples
      {true, -90, 2, 0.1f, 2, 3, -120},
  };
  return v;
}

const std::vector<rv::ReverbParams>& reverb_settings() {
  static const std::vector<rv::ReverbParams> v = {
      {true, 0.6f, 0.5f, 0.3f, 1.0f, 1.0f}, {true, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f},
      {true, 0.0f, 1.0f, 0.5f, 0.7f, -1.0f}, {true, 0.9f, 0.2f, 0.8f, 1.0f, 0.5f},
      {true, 0.5f, 0.5f, 0.33f, 1.0f, kNaN},  // non-finite width: output zeroed, lines cleared
      {true, 0.8f, 0.3f, 0.4f, 1.0f, 2.5f},
  };
  return v;
}

// Settings that bypass the conversions (the fields are public): no knee, NaN threshold, a
// ratio of 0, comb feedback above 1 that makes the lines grow without bound.
void odd_comp(comp::CompressorState& s, int which) {
  // A value of -1 matches none of these and gives an ordinary run.
  if (which == 0) s.knee_db = 0.0f;
  if (which == 1) s.threshold_db = kNaN;
  if (which == 2) s.ratio = 0.0f, s.knee_db = -3.0f;
}

void odd_reverb(rv::ReverbState& s) {
  // These damping values take the filter out of the loop, so every pass multiplies by 1.7: ten
  // passes give about 202 times. Only the left bank is changed.
  for (rv::CombFilter& c : s.combs_l) c.feedback = 1.7f, c.damp1 = 0.0f, c.damp2 = 1.0f;
}

// Sizes that do not divide the signal leave a short last block: 4100 fits seven times into 30000
// and leaves 1300 frames.
constexpr std::size_t kBlockSizes[] = {1, 7, 128, 1000, 4100};
constexpr std::size_t kFrames = 30000;
constexpr std::size_t kChangeEvery = 6000;  // frames between settings changes

// Runs `frames` of a signal through `fast` and `reference` in blocks of `block`, calling
// `change(i)` on both states at every settings change, and compares outputs and final states.
template <class State, class Fast, class Ref, class Change>
void compare_runs(State& a, State& b, std::size_t block, std::uint64_t seed, Fast fast, Ref ref, Change change) {
  std::vector<float> l, r;
  make_signal(seed, kFrames, l, r);
  // Processing is in place, so each side needs its own copy.
  std::vector<float> la = l, ra = r, lb = l, rb = r;
  int changes = 0;
  for (std::size_t pos = 0; pos < kFrames;) {
    // Changes fall on the first block boundary at or after each multiple of kChangeEvery; with
    // blocks of 4100 they come at 0, 8200, 12300, 20500 and 24600. The one at 0 installs settings
    // before any processing.
    if (pos >= static_cast<std::size_t>(changes) * kChangeEvery) {
      change(a, changes);
      change(b, changes);
      ++changes;
    }
    const std::size_t n = std::min(block, kFrames - pos);
    fast(a, la.data() + pos, ra.data() + pos, n);
    ref(b, lb.data() + pos, rb.data() + pos, n);
    pos += n;
  }
  EXPECT_TRUE(same_bits(la, lb, "left"));
  EXPECT_TRUE(same_bits(ra, rb, "right"));
  // The Strip overload is declared after this template and is found by argument-dependent lookup.
  // Overloads for types from other namespaces have to stand above it.
  expect_same(a, b);
}

class FlushToZero : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
#if defined(__SSE__)
    // The register is saved so that TearDown can restore it and later tests on this thread keep
    // their usual float behaviour.
    saved_ = _mm_getcsr();
    if (GetParam()) _mm_setcsr(saved_ | 0x8040u);  // flush-to-zero and denormals-are-zero
#else
    if (GetParam()) GTEST_SKIP() << "flush-to-zero is only switched on x86 here";
#endif
  }
  void TearDown() override {
#if defined(__SSE__)
    _mm_setcsr(saved_);
#endif
  }

 private:
  unsigned saved_ = 0;
};

using EqBitExact = FlushToZero;
using CompressorBitExact = FlushToZero;
using ReverbBitExact = FlushToZero;
using ChainBitExact = FlushToZero;

TEST_P(EqBitExact, MatchesReferenceLoops) {
  for (float rate : {48000.0f, 44100.0f}) {
    for (std::size_t block : kBlockSizes) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " block " << block);
      eq::EqState a = eq::make_eq_state(rate), b = eq::make_eq_state(rate);
      compare_runs(
          a, b, block, block + static_cast<std::uint64_t>(rate),
          [](eq::EqState& s, float* l, float* r, std::size_t n) { eq::process(s, l, r, n); }, ref_eq,
          [&](eq::EqState& s, int i) {
            const auto& v = eq_settings();
            // For change 3 and blocks of 7 this picks entry (3 + 7) % 5 = 0. The line below must
            // follow set_eq, which writes enabled from the table; change 4 switches the EQ on
            // again.
            set_eq(s, v[(static_cast<std::size_t>(i) + block) % v.size()], rate);
            if (i == 3) s.enabled = false;  // a disabled stretch leaves buffers and memories alone
          });
    }
  }
}

TEST_P(CompressorBitExact, MatchesReferenceLoops) {
  for (int odd = -1; odd < 3; ++odd) {
    for (std::size_t block : kBlockSizes) {
      SCOPED_TRACE(testing::Message() << "odd " << odd << " block " << block);
      comp::CompressorState a = comp::make_compressor_state(48000), b = a;
      compare_runs(
          a, b, block, block * 7 + static_cast<std::uint64_t>(odd + 1),
          [](comp::CompressorState& s, float* l, float* r, std::size_t n) { comp::process(s, l, r, n); },
          ref_compressor,
          [&](comp::CompressorState& s, int i) {
            const auto& v = comp_settings();
            set_comp(s, v[(static_cast<std::size_t>(i) + block) % v.size()], 48000);
            // Applied after set_comp so that it overrides the table's values; change 3 rewrites
            // every setting and so ends the odd stretch.
            if (i == 2) odd_comp(s, odd);
          });
    }
  }
}

TEST_P(ReverbBitExact, MatchesReferenceLoops) {
  for (bool odd : {false, true}) {
    for (std::size_t block : kBlockSizes) {
      SCOPED_TRACE(testing::Message() << "odd " << odd << " block " << block);
      rv::ReverbState a, b;
      compare_runs(
          a, b, block, block * 13 + odd,
          [](rv::ReverbState& s, float* l, float* r, std::size_t n) { rv::process(s, l, r, n); }, ref_reverb,
          [&](rv::ReverbState& s, int i) {
            const auto& v = reverb_settings();
            rv::apply(s, v[(static_cast<std::size_t>(i) + block) % v.size()]);
            if (odd && i == 1) odd_reverb(s);
          });
    }
  }
}

// The strip as the engine runs it: EQ, then compressor, then reverb, on the same buffers.
struct Strip {
  eq::EqState eq = eq::make_eq_state(48000);
  comp::CompressorState comp = comp::make_compressor_state(48000);
  rv::ReverbState reverb;
};

void expect_same(const Strip& a, const Strip& b) {
  expect_same(a.eq, b.eq);
  expect_same(a.comp, b.comp);
  expect_same(a.reverb, b.reverb);
}

// Feeds each stage the previous stage's real output, including its zeroed samples, and carries
// three states at once.
TEST_P(ChainBitExact, MatchesReferenceLoops) {
  for (std::size_t block : kBlockSizes) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    Strip a, b;
    compare_runs(
        a, b, block, block * 31 + 5,
        [](Strip& s, float* l, float* r, std::size_t n) {
          eq::process(s.eq, l, r, n);
          comp::process(s.comp, l, r, n);
          rv::process(s.reverb, l, r, n);
        },
        [](Strip& s, float* l, float* r, std::size_t n) {
          ref_eq(s.eq, l, r, n);
          ref_compressor(s.comp, l, r, n);
          ref_reverb(s.reverb, l, r, n);
        },
        [&](Strip& s, int i) {
          // The EQ table has five entries and the others six, so the pairings vary with the block
          // size: 128 starts with EQ entry 3 beside compressor entry 2.
          const std::size_t j = static_cast<std::size_t>(i) + block;
          set_eq(s.eq, eq_settings()[j % eq_settings().size()], 48000);
          set_comp(s.comp, comp_settings()[j % comp_settings().size()], 48000);
          rv::apply(s.reverb, reverb_settings()[j % reverb_settings().size()]);
        });
  }
}

INSTANTIATE_TEST_SUITE_P(Ftz, EqBitExact, ::testing::Values(false, true));
INSTANTIATE_TEST_SUITE_P(Ftz, CompressorBitExact, ::testing::Values(false, true));
INSTANTIATE_TEST_SUITE_P(Ftz, ReverbBitExact, ::testing::Values(false, true));
INSTANTIATE_TEST_SUITE_P(Ftz, ChainBitExact, ::testing::Values(false, true));

}  // namespace
