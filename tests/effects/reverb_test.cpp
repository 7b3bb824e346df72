// Reverb: construction, the message's parameter derivation, the timing of the first echoes on each
// side (which pins the delay lengths, the input gain and the width routing), the tail, cycle-size
// independence and protection against non-finite values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "effects/reverb.hpp"

namespace {

using nusk_core::audio_types::ReverbConfig;
using nusk_effects::reverb::ReverbParams;
using nusk_effects::reverb::ReverbState;

void run(ReverbState& s, std::vector<float>& l, std::vector<float>& r) {
  ASSERT_EQ(l.size(), r.size());
  nusk_effects::reverb::process(s, l.data(), r.data(), l.size());
}

ReverbState enabled(float room, float damping, float wet, float dry, float width) {
  ReverbState s;
  nusk_effects::reverb::apply(s, {true, room, damping, wet, dry, width});
  return s;
}

TEST(ReverbState, BuiltWithFixedDelaysAndDefaults) {
  const ReverbState s;
  const size_t combs[] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
  const size_t aps[] = {556, 441, 341, 225};
  ASSERT_EQ(s.combs_l.size(), 8u);
  ASSERT_EQ(s.combs_r.size(), 8u);
  ASSERT_EQ(s.allpasses_l.size(), 4u);
  ASSERT_EQ(s.allpasses_r.size(), 4u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(s.combs_l[i].buffer.size(), combs[i]);
    EXPECT_EQ(s.combs_r[i].buffer.size(), combs[i] + 23);
    EXPECT_EQ(s.combs_l[i].feedback, 0.84f);
    EXPECT_EQ(s.combs_r[i].damp1, 0.5f);
    EXPECT_EQ(s.combs_r[i].damp2, 0.5f);
  }
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.allpasses_l[i].buffer.size(), aps[i]);
    EXPECT_EQ(s.allpasses_r[i].buffer.size(), aps[i] + 23);
    EXPECT_EQ(s.allpasses_l[i].feedback, 0.5f);
  }
  EXPECT_EQ(s.input.size(), 1024u);
  EXPECT_EQ(s.out_l.size(), 1024u);
  EXPECT_EQ(ReverbState(4096).out_r.size(), 4096u);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.wet, 0.33f);
}

TEST(ReverbParams, ConversionPassesValuesThrough) {
  EXPECT_EQ(nusk_effects::reverb::reverb_params(std::nullopt), (ReverbParams{false, 0.5f, 0.5f, 0.33f, 1.0f, 1.0f}));
  EXPECT_EQ(nusk_effects::reverb::reverb_params(ReverbConfig{false, 1.4f, -0.2f, 0.7f, 2.0f, 3.0f}),
            (ReverbParams{false, 1.4f, -0.2f, 0.7f, 2.0f, 3.0f}));
}

TEST(ReverbParams, ApplyClampsAndDerivesCombParameters) {
  ReverbState s;
  s.combs_l[3].buffer[5] = 0.25f;
  s.combs_l[3].index = 7;
  s.combs_l[3].filter_store = 0.125f;
  nusk_effects::reverb::apply(s, {true, 1.4f, -0.2f, 0.33f, 1.0f, 2.0f});
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.room_size, 1.0f);
  EXPECT_EQ(s.damping, 0.0f);
  EXPECT_EQ(s.width, 2.0f);
  for (const auto* combs : {&s.combs_l, &s.combs_r}) {
    for (const auto& c : *combs) {
      EXPECT_EQ(c.feedback, 0.98f);
      EXPECT_EQ(c.damp1, 0.0f);
      EXPECT_EQ(c.damp2, 1.0f);
    }
  }
  // Delay lines, positions and stores are kept.
  EXPECT_EQ(s.combs_l[3].buffer[5], 0.25f);
  EXPECT_EQ(s.combs_l[3].index, 7u);
  EXPECT_EQ(s.combs_l[3].filter_store, 0.125f);

  nusk_effects::reverb::apply(s, {false, 0.25f, 0.75f, -3.0f, 9.0f, -1.0f});
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.combs_r[0].feedback, 0.28f * 0.25f + 0.7f);
  EXPECT_EQ(s.combs_r[0].damp1, 0.75f);
  EXPECT_EQ(s.combs_r[0].damp2, 0.25f);
  EXPECT_EQ(s.wet, 0.0f);
  EXPECT_EQ(s.dry, 1.0f);
  EXPECT_EQ(s.width, -1.0f);
}

// One impulse on both sides enters the combs as 2 x 0.015 = 0.03; it leaves the first comb of a
// side after that comb's length, and the all-passes pass a first arrival through with their sign
// flipped four times. So the wet output is silent until frame 1116 (left) or 1139 (right), where it
// is 0.03 routed by the width.
TEST(ReverbProcess, FirstEchoTimingAndWidthRouting) {
  struct Case {
    float width;
    float l_at_1116, r_at_1116, l_at_1139, r_at_1139;
  };
  const Case cases[] = {
      {1.0f, 0.03f, 0.0f, -1, 0.03f},        // each side hears only its own combs
      {0.0f, 0.015f, 0.015f, -1, -1},        // both sides hear both halves
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    ReverbState s = enabled(0.5f, 0.5f, 1.0f, 0.0f, c.width);
    std::vector<float> l(1200, 0.0f), r(1200, 0.0f);
    l[0] = r[0] = 1.0f;
    run(s, l, r);
    for (size_t k = 0; k < 1116; ++k) ASSERT_TRUE(l[k] == 0.0f && r[k] == 0.0f) << k;
    EXPECT_NEAR(l[1116], c.l_at_1116, 1e-7);
    EXPECT_NEAR(r[1116], c.r_at_1116, 1e-7);
    if (c.r_at_1139 >= 0) {
      EXPECT_NEAR(r[1139], c.r_at_1139, 1e-6);
    }
    if (c.width == 1.0f) {
      for (size_t k = 0; k < 1139; ++k) ASSERT_EQ(r[k], 0.0f) << k;
    }
  }
}

TEST(ReverbProcess, WetZeroLeavesSignalButRunsTheDelayLines) {
  ReverbState s = enabled(0.5f, 0.5f, 0.0f, 1.0f, 1.0f);
  std::vector<float> l(300), r(300);
  for (size_t k = 0; k < l.size(); ++k) l[k] = std::sin(0.1f * k), r[k] = std::cos(0.07f * k);
  const auto l0 = l, r0 = r;
  run(s, l, r);
  EXPECT_EQ(l, l0);
  EXPECT_EQ(r, r0);
  EXPECT_EQ(s.combs_l[0].index, 300u);
  EXPECT_EQ(s.allpasses_r[3].index, 300u % 248u);
  EXPECT_NE(s.combs_l[0].buffer[10], 0.0f);
}

// Energy of the wet output in consecutive windows after an impulse.
std::vector<double> tail_energy(float room, float damping, size_t windows, size_t window = 4800) {
  ReverbState s = enabled(room, damping, 1.0f, 0.0f, 1.0f);
  std::vector<double> energy;
  std::vector<float> l(window), r(window);
  for (size_t w = 0; w < windows; ++w) {
    std::fill(l.begin(), l.end(), 0.0f);
    std::fill(r.begin(), r.end(), 0.0f);
    if (w == 0) l[0] = r[0] = 1.0f;
    run(s, l, r);
    double e = 0;
    for (size_t k = 0; k < window; ++k) e += double(l[k]) * l[k] + double(r[k]) * r[k];
    energy.push_back(e);
  }
  return energy;
}

TEST(ReverbProcess, TailDecaysAndLastsLongerInABiggerRoom) {
  const auto small = tail_energy(0.2f, 0.5f, 20);
  const auto big = tail_energy(0.9f, 0.5f, 20);
  for (size_t w = 2; w < small.size(); ++w) EXPECT_LT(small[w], small[w - 1]) << w;
  for (size_t w = 2; w < big.size(); ++w) EXPECT_LT(big[w], big[w - 1]) << w;
  EXPECT_LT(small.back(), 1e-12);
  EXPECT_GT(big[10], 100 * small[10]);
  // More damping takes the energy out sooner.
  EXPECT_LT(tail_energy(0.9f, 0.9f, 10)[9], tail_energy(0.9f, 0.1f, 10)[9]);
}

TEST(ReverbProcess, ResultDoesNotDependOnTheCycleLength) {
  ReverbState whole = enabled(0.7f, 0.3f, 0.4f, 0.8f, 0.6f);
  ReverbState split = whole;
  std::vector<float> l1(3000), r1(3000);
  for (size_t k = 0; k < l1.size(); ++k) l1[k] = std::sin(0.013f * k), r1[k] = 0.5f * std::sin(0.2f * k);
  auto l2 = l1, r2 = r1;
  nusk_effects::reverb::process(whole, l1.data(), r1.data(), 3000);  // longer than the 1024 built in
  EXPECT_GE(whole.input.size(), 3000u);
  for (size_t off = 0; off < 3000; off += 120) {
    nusk_effects::reverb::process(split, &l2[off], &r2[off], 120);
  }
  EXPECT_EQ(l1, l2);
  EXPECT_EQ(r1, r2);
}

TEST(ReverbProcess, DisabledKeepsSignalAndDelayLines) {
  ReverbState s = enabled(0.5f, 0.5f, 0.5f, 0.5f, 1.0f);
  std::vector<float> l(100, 1.0f), r(100, 1.0f);
  run(s, l, r);
  const auto lines = s.combs_l[2].buffer;
  nusk_effects::reverb::apply(s, {false, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f});
  std::vector<float> l2(100, 0.3f), r2(100, 0.3f);
  run(s, l2, r2);
  EXPECT_EQ(l2, std::vector<float>(100, 0.3f));
  EXPECT_EQ(s.combs_l[2].buffer, lines);
  EXPECT_EQ(s.combs_l[2].index, 100u);
}

TEST(ReverbProcess, NonFiniteValuesNeverReachTheOutput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  // A bad input sample is dropped at that frame and kept out of the delay lines.
  ReverbState s = enabled(0.8f, 0.2f, 0.5f, 1.0f, 1.0f);
  std::vector<float> l(5000, 0.1f), r(5000, 0.1f);
  l[10] = nan;
  r[20] = inf;
  run(s, l, r);
  EXPECT_EQ(l[10], 0.0f);
  EXPECT_EQ(r[20], 0.0f);
  for (size_t k = 0; k < l.size(); ++k) {
    ASSERT_TRUE(std::isfinite(l[k]) && std::isfinite(r[k])) << k;
    if (k != 10 && k != 20) {
      ASSERT_NE(l[k], 0.0f) << k;
    }
  }

  // Feedback above 1 set directly on the filters (bypassing the message) diverges: the output stays
  // finite, and the lines start again from silence.
  ReverbState d = enabled(0.5f, 0.0f, 1.0f, 1.0f, 1.0f);
  for (auto& c : d.combs_l) c.feedback = 4.0f;
  for (size_t block = 0; block < 400; ++block) {
    std::vector<float> bl(128, 0.5f), br(128, 0.5f);
    run(d, bl, br);
    for (size_t k = 0; k < 128; ++k) ASSERT_TRUE(std::isfinite(bl[k]) && std::isfinite(br[k])) << block;
  }
  // A NaN width that bypassed the message.
  ReverbState w = enabled(0.5f, 0.5f, 0.5f, 1.0f, nan);
  std::vector<float> wl(2000, 0.2f), wr(2000, 0.2f);
  run(w, wl, wr);
  for (size_t k = 0; k < wl.size(); ++k) ASSERT_TRUE(std::isfinite(wl[k]) && std::isfinite(wr[k])) << k;
}

}  // namespace
