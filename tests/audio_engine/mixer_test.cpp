/*
 * Checks how the mixer is set up, without rendering a cycle: the sends, buffers and effect
 * settings that add_bus() and add_channel() create, and the snapshot that state() returns. Each
 * test builds its own mixer. Floats are compared exactly, except for samples that went through the
 * equalizer.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio_engine/mixer.hpp"
#include "effects/eq.hpp"

namespace {
using nusk_audio_engine::mixer::Mixer;

TEST(Mixer, SendsFollowTheBuses) {
  Mixer m(48000.0f, 256);
  EXPECT_EQ(m.silence.size(), 256u);
  // With no bus yet there is nothing to send to; the last check on this channel shows that buses
  // added later reach it too.
  m.add_channel("lonely");
  EXPECT_TRUE(m.channels[0].sends.empty());
  m.add_bus("A");
  m.add_bus("B");
  EXPECT_EQ(m.add_channel("Vox"), 1u);
  const auto& sends = m.channels[1].sends;
  ASSERT_EQ(sends.size(), 2u);
  for (uint64_t b = 0; b < 2; ++b) {
    EXPECT_EQ(sends[b].bus_id, b);
    EXPECT_EQ(sends[b].volume, 1.0f);
    EXPECT_EQ(sends[b].pan, 0.0f);
    EXPECT_EQ(sends[b].gain_l, 1.0f);
    EXPECT_EQ(sends[b].gain_r, 1.0f);
    EXPECT_FALSE(sends[b].mute || sends[b].hidden);
  }
  m.add_bus("C");
  ASSERT_EQ(m.channels[1].sends.size(), 3u);
  EXPECT_EQ(m.channels[1].sends[2].bus_id, 2u);
  EXPECT_EQ(m.channels[0].sends.size(), 3u);
  ASSERT_EQ(m.bus_buffers.size(), 3u);
  EXPECT_EQ(m.bus_buffers[2].left.size(), 256u);
  EXPECT_EQ(m.bus_buffers[2].right.size(), 256u);
}

TEST(Mixer, NewChannelDefaults) {
  Mixer m(48000.0f, 128);
  m.add_channel("");
  const auto& ch = m.channels[0];
  EXPECT_EQ(ch.compressor.attack_coef, 0.99791884f);
  EXPECT_EQ(ch.compressor.release_coef, 0.9997917f);
  EXPECT_EQ(ch.compressor.threshold_db, -20.0f);
  EXPECT_EQ(ch.compressor.ratio, 4.0f);
  EXPECT_EQ(ch.compressor.knee_db, 6.0f);
  EXPECT_EQ(ch.compressor.envelope, 0.0f);
  EXPECT_FALSE(ch.compressor.enabled || ch.eq.enabled || ch.reverb.enabled);
  // The centre of an equal-power pan: the square root of one half, so the squares of both sides
  // add up to 1. Sends start at 1.0 instead.
  EXPECT_EQ(ch.pan_gain_l, 0.70710677f);
  EXPECT_EQ(ch.pan_gain_r, 0.70710677f);
  EXPECT_EQ(ch.reverb.combs_l.size(), 8u);
  EXPECT_EQ(ch.reverb.combs_r[7].buffer.size(), 1640u);
  EXPECT_EQ(ch.reverb.allpasses_r[0].buffer.size(), 579u);
  EXPECT_EQ(ch.reverb.combs_l[0].feedback, 0.84f);
  EXPECT_EQ(ch.reverb.input.size(), 1024u);
  EXPECT_TRUE(ch.work_l.empty());
}

TEST(Mixer, NewChannelEqIsFlatButRealCoefficients) {
  // The coefficients depend on the rate, so a single rate would not show up a mixer that ignores
  // the one it was given.
  for (float rate : {44100.0f, 48000.0f, 96000.0f}) {
    Mixer m(rate, 128);
    m.add_channel("x");
    // A copy, so enabling it leaves the mixer's own channel as it was.
    auto eq = m.channels[0].eq;
    EXPECT_EQ(eq.low, nusk_effects::eq::BiquadCoeffs::low_shelf(200, 0, rate));
    EXPECT_EQ(eq.mid, nusk_effects::eq::BiquadCoeffs::peaking(1000, 0, 1.0f, rate));
    EXPECT_EQ(eq.high, nusk_effects::eq::BiquadCoeffs::high_shelf(5000, 0, rate));
    // A filter that merely passes samples through would be flat as well; a nonzero a1 tells a
    // computed shelf at 0 dB from it.
    EXPECT_NE(eq.low.a1, 0.0f);
    eq.enabled = true;
    std::vector<float> l(256), r(256);
    for (size_t i = 0; i < l.size(); ++i) l[i] = r[i] = std::sin(0.05f * float(i));
    // process() works in place, so the input is kept for the comparison.
    const auto orig = l;
    nusk_effects::eq::process(eq, l.data(), r.data(), l.size());
    for (size_t i = 0; i < l.size(); ++i) EXPECT_NEAR(l[i], orig[i], 1e-4f);  // float rounding only
  }
}

TEST(Mixer, StateReportsTheMix) {
  Mixer m(48000.0f, 128);
  m.add_bus("FOH");
  m.add_bus("IEM");
  m.add_channel("Kick");
  const uint64_t click = m.add_channel("CLICK");
  m.channels[click].is_click = true;
  // The send's pan stays at 0, which goes with a gain of 1.0, so reading back 0.5 shows that
  // state() reports the stored gain and doesn't work it out from the pan.
  m.channels[0].sends[1].gain_l = 0.5f;
  const auto s = m.state();
  ASSERT_EQ(s.channels.size(), 2u);
  EXPECT_EQ(s.channels[0].name, "Kick");
  EXPECT_EQ(s.channels[0].volume, 1.0f);
  EXPECT_EQ(s.channels[0].pan, 0.0f);
  EXPECT_EQ(s.channels[0].peak_l, 0.0f);
  EXPECT_FALSE(s.channels[0].effects.eq || s.channels[0].effects.compressor ||
               s.channels[0].effects.reverb);
  EXPECT_EQ(s.channels[0].sends[0].gain_l, 1.0f);
  EXPECT_EQ(s.channels[0].sends[1].gain_l, 0.5f);
  EXPECT_FALSE(s.channels[0].is_click);
  EXPECT_TRUE(s.channels[1].is_click);
  EXPECT_EQ(s.channels[1].id, 1u);
  ASSERT_EQ(s.buses.size(), 2u);
  EXPECT_EQ(s.buses[1].id, 1u);
  EXPECT_EQ(s.buses[1].name, "IEM");
  EXPECT_EQ(s.buses[1].volume, 1.0f);
  EXPECT_FALSE(s.buses[1].mute);
}

}  // namespace
