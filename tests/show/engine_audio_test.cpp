// The engine's mixer as the server builds it, and a channel's effect settings as engine messages,
// checked against the conversion formulas written out here in 32-bit float.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "show/mixer_build.hpp"

namespace {

using nusk_audio_engine::playback::next_start_id;

using nusk_audio_engine::stream::ControlMessage;
using CM = ControlMessage;
using nusk_core::audio_types::CompressorConfig;
using nusk_core::audio_types::EffectsConfig;
using nusk_core::audio_types::EqConfig;
using nusk_core::audio_types::ReverbConfig;
using nusk_effects::eq::BiquadCoeffs;
using nusk_ws_server::audio::build_mixer;
using nusk_ws_server::audio::collect_effects_msgs;

// ---- the formulas, term by term ----

constexpr float kTwoPi = 6.2831855f;
// A shelf's slope is fixed through this factor, so the shelf formula takes no Q.
constexpr float kSqrt2 = 1.4142135f;

// The results are compared for exact equality, so the order of the operations and the float type
// matter here: a rearrangement that is equal on paper can round differently and fail the tests.
BiquadCoeffs shelf(bool high, float f, float g, float rate) {
  // Dividing by 40 rather than 20 gives the square root of the linear gain: 0 dB gives 1, and 18
  // dB gives about 2.82. The numerator and denominator each carry a part of the gain.
  const float A = std::pow(10.0f, g / 40.0f);
  const float w0 = kTwoPi * f / rate;
  const float c = std::cos(w0), s = std::sin(w0);
  const float alpha = s / 2.0f * kSqrt2;
  const float k = 2.0f * std::sqrt(A) * alpha;
  float b0, b1, b2, a0, a1, a2;
  // The two shelves mirror each other: the terms in c change sign between them, and so do the
  // leading factors of b1 and a1.
  if (!high) {
    b0 = A * ((A + 1) - (A - 1) * c + k);
    b1 = 2 * A * ((A - 1) - (A + 1) * c);
    b2 = A * ((A + 1) - (A - 1) * c - k);
    a0 = (A + 1) + (A - 1) * c + k;
    a1 = -2 * ((A - 1) + (A + 1) * c);
    a2 = (A + 1) + (A - 1) * c - k;
  } else {
    b0 = A * ((A + 1) + (A - 1) * c + k);
    b1 = -2 * A * ((A - 1) + (A + 1) * c);
    b2 = A * ((A + 1) + (A - 1) * c - k);
    a0 = (A + 1) - (A - 1) * c + k;
    a1 = 2 * ((A - 1) - (A + 1) * c);
    a2 = (A + 1) - (A - 1) * c - k;
  }
  // Dividing by a0 makes the leading denominator coefficient 1, so only five values are kept, in
  // the order b0, b1, b2, a1, a2.
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Gain enters only through alpha * A above and alpha / A below. At 0 dB the two are equal, so
// numerator and denominator match and the band leaves the signal alone. q must not be 0, as alpha
// divides by it.
BiquadCoeffs peak(float f, float g, float q, float rate) {
  const float A = std::pow(10.0f, g / 40.0f);
  const float w0 = kTwoPi * f / rate;
  const float c = std::cos(w0), s = std::sin(w0);
  const float alpha = s / (2 * q);
  const float a0 = 1 + alpha / A;
  return {(1 + alpha * A) / a0, (-2 * c) / a0, (1 - alpha * A) / a0, (-2 * c) / a0,
          (1 - alpha / A) / a0};
}

// The share of a smoothed value that is kept per sample, falling to 1/e after `ms`. The rate is
// multiplied by ms before 0.001, and that order affects the last bits. At 48000 Hz, 0.005 ms is
// 0.24 of a sample and gives about 0.0155, small but still finite.
float time_coef(float rate, float ms) { return std::exp(-1 / (rate * ms * 0.001f)); }

struct Msgs {
  CM::EqLowMid lm;
  CM::EqHigh hi;
  CM::Compressor comp;
  CM::Reverb rev;
};

// One channel's settings become four messages in a fixed order. std::get throws if a message of
// another kind stands in a place, so a changed order fails the test rather than being read
// wrongly.
Msgs convert(uint64_t channel, const EffectsConfig& fx, float rate) {
  std::vector<ControlMessage> v;
  collect_effects_msgs(v, channel, fx, rate);
  EXPECT_EQ(v.size(), 4u);
  return {std::get<CM::EqLowMid>(v[0].body), std::get<CM::EqHigh>(v[1].body),
          std::get<CM::Compressor>(v[2].body), std::get<CM::Reverb>(v[3].body)};
}

TEST(EngineEffects, StoredSettingsFollowTheFormulas) {
  struct Case {
    EqConfig eq;
    CompressorConfig comp;
    ReverbConfig rev;
    float rate;
  } cases[] = {
      {{true, 100, 3, 0.7f, 1200, -4, 2, 8000, 2, 0.7f},
       {true, -18, 3, 5, 120, 4, 2.5f},
       {true, 0.8f, 0.3f, 0.2f, 0.9f, 0.5f},
       48000},
      {{false, 80, -12, 5, 350, 6.5f, 0.3f, 12000, -9, 3},
       {false, -30, 10, 0.3f, 1000, 0.5f, -3},
       {false, 0.1f, 0.9f, 1, 0, 2},
       44100},
      {{true, 20, 18, 1, 19000, 1, 12, 40000, 6, 1},
       {true, 0, 1.5f, 33.3f, 7.7f, 12, 24},
       {true, 0.5f, 0.5f, 0.33f, 1, 1},
       96000},
      // Settings below the old blanket limits whose formulas are still finite are used exactly.
      {{true, 100, 3, 0.7f, 1200, -4, 0.005f, 8000, 2, 0.7f},
       {true, -18, 3, 0.005f, 0.005f, 0.004f, 2.5f},
       {true, 0.8f, 0.3f, 0.2f, 0.9f, 0.5f},
       48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    // All three slots are filled here, so no default takes part in these cases.
    EffectsConfig fx{c.eq, c.comp, c.rev};
    const Msgs m = convert(7, fx, c.rate);
    EXPECT_EQ(m.lm.channel, 7u);
    EXPECT_EQ(m.lm.enabled, c.eq.enabled);
    // Exact equality, not a tolerance: the conversion has to round just as the formulas above do.
    EXPECT_EQ(m.lm.low, shelf(false, c.eq.low_freq, c.eq.low_gain_db, c.rate));
    EXPECT_EQ(m.lm.mid, peak(c.eq.mid_freq, c.eq.mid_gain_db, c.eq.mid_q, c.rate));
    EXPECT_EQ(m.hi.channel, 7u);
    EXPECT_EQ(m.hi.high, shelf(true, c.eq.high_freq, c.eq.high_gain_db, c.rate));
    EXPECT_EQ(m.comp.channel, 7u);
    EXPECT_EQ(m.comp.enabled, c.comp.enabled);
    EXPECT_EQ(m.comp.threshold_db, c.comp.threshold_db);
    EXPECT_EQ(m.comp.ratio, c.comp.ratio);
    EXPECT_EQ(m.comp.knee_db, c.comp.knee_db);
    EXPECT_EQ(m.comp.attack_coef, time_coef(c.rate, c.comp.attack_ms));
    EXPECT_EQ(m.comp.release_coef, time_coef(c.rate, c.comp.release_ms));
    // Makeup is a plain linear gain, hence 20 here against 40 in the filters: 24 dB gives about
    // 15.8.
    EXPECT_EQ(m.comp.makeup_gain, std::pow(10.0f, c.comp.makeup_db / 20));
    EXPECT_EQ(m.rev.channel, 7u);
    EXPECT_EQ(m.rev.enabled, c.rev.enabled);
    EXPECT_EQ(m.rev.room_size, c.rev.room_size);
    EXPECT_EQ(m.rev.damping, c.rev.damping);
    EXPECT_EQ(m.rev.wet, c.rev.wet);
    EXPECT_EQ(m.rev.dry, c.rev.dry);
    EXPECT_EQ(m.rev.width, c.rev.width);
  }
}

TEST(EngineEffects, EmptySlotsAreTheDisabledDefaults) {
  // All three effect slots are left empty, yet four complete messages still come out, filled from
  // the defaults checked below.
  const Msgs m = convert(0, EffectsConfig{}, 48000);
  EXPECT_FALSE(m.lm.enabled);
  // 0 dB everywhere: every band passes the signal through.
  for (const BiquadCoeffs& b : {m.lm.low, m.lm.mid, m.hi.high}) {
    EXPECT_FLOAT_EQ(b.b0, 1.0f);
    EXPECT_EQ(b.b1, b.a1);
    EXPECT_EQ(b.b2, b.a2);
  }
  // At 0 dB the frequency has no audible effect but still shapes the coefficients, so these lines
  // pin the default frequencies of 200, 1000 and 5000 Hz.
  EXPECT_EQ(m.lm.low, shelf(false, 200, 0, 48000));
  EXPECT_EQ(m.lm.mid, peak(1000, 0, 1, 48000));
  EXPECT_EQ(m.hi.high, shelf(true, 5000, 0, 48000));
  EXPECT_FALSE(m.comp.enabled);
  EXPECT_EQ(m.comp.threshold_db, -20.0f);
  EXPECT_EQ(m.comp.ratio, 4.0f);
  EXPECT_EQ(m.comp.knee_db, 6.0f);
  // 10 ms at 48 kHz: 48000 * 10 * 0.001 is exactly 480 in this order (ms * 0.001 * rate is not).
  EXPECT_EQ(m.comp.attack_coef, std::exp(-1.0f / 480.0f));
  // A literal value beside the formula, so that an error shared by the formula and the conversion
  // would still show.
  EXPECT_NEAR(m.comp.attack_coef, 0.997919, 1e-6);
  EXPECT_EQ(m.comp.release_coef, time_coef(48000, 100));
  EXPECT_EQ(m.comp.makeup_gain, 1.0f);
  EXPECT_FALSE(m.rev.enabled);
  EXPECT_EQ(m.rev.room_size, 0.5f);
  EXPECT_EQ(m.rev.damping, 0.5f);
  EXPECT_EQ(m.rev.wet, 0.33f);
  EXPECT_EQ(m.rev.dry, 1.0f);
  EXPECT_EQ(m.rev.width, 1.0f);
}

TEST(EngineEffects, OnlyMidQShapesABand) {
  EffectsConfig a;
  a.eq = EqConfig{true, 150, 4, 0.7f, 900, 5, 1, 6000, -3, 0.7f};
  EffectsConfig b = a;
  // b starts as a copy of a, so the two Q values changed here are the only differences between the
  // first two conversions.
  b.eq->low_q = 4;
  b.eq->high_q = 0.2f;
  const Msgs ma = convert(1, a, 48000), mb = convert(1, b, 48000);
  EXPECT_EQ(ma.lm.low, mb.lm.low);
  EXPECT_EQ(ma.hi.high, mb.hi.high);
  EXPECT_EQ(ma.lm.mid, mb.lm.mid);
  // The other two Q changes stay in place, so the mid band's difference from ma comes from mid_q
  // alone.
  b.eq->mid_q = 3;
  const Msgs mc = convert(1, b, 48000);
  EXPECT_NE(mc.lm.mid, ma.lm.mid);
  EXPECT_EQ(mc.lm.low, ma.lm.low);
  EXPECT_EQ(mc.hi.high, ma.hi.high);
}

// Settings no filter can be built from are clamped; the stored settings stay as they are.
TEST(EngineEffects, UnbuildableSettingsGiveFiniteValues) {
  EffectsConfig fx;
  // A mid Q of 0 is the case that breaks the plain formula: alpha becomes infinite and the
  // division by a0 then yields NaN. The low band sits at 0 Hz and the high band at 30000 Hz, above
  // half the sample rate (24000).
  fx.eq = EqConfig{true, 0, 3, 1, 1000, 3, 0, 30000, 3, 1};
  // A time of -5 ms put straight into time_coef would give exp(1/240), about 1.004: finite, but
  // above 1. The checks below ask only for finite values.
  fx.compressor = CompressorConfig{true, -20, 0, 0, -5, 0, 0};
  const EffectsConfig stored = fx;
  const Msgs m = convert(2, fx, 48000);
  EXPECT_EQ(fx, stored);
  for (const BiquadCoeffs& b : {m.lm.low, m.lm.mid, m.hi.high})
    for (float v : {b.b0, b.b1, b.b2, b.a1, b.a2}) EXPECT_TRUE(std::isfinite(v));
  for (float v : {m.comp.ratio, m.comp.knee_db, m.comp.attack_coef, m.comp.release_coef})
    EXPECT_TRUE(std::isfinite(v));
}

TEST(EngineEffects, MessagesAreAppendedInChannelOrder) {
  // The vector starts with a message of its own, to show that the conversion appends and neither
  // clears nor reorders what is there.
  std::vector<ControlMessage> v{CM{CM::Play{{}, next_start_id()}}};
  for (uint64_t ch = 0; ch < 3; ++ch) collect_effects_msgs(v, ch, EffectsConfig{}, 48000);
  // 1 Play and 3 channels of 4 messages. This has to be an ASSERT, because the loop below indexes
  // up to v[12].
  ASSERT_EQ(v.size(), 13u);
  EXPECT_TRUE(std::holds_alternative<CM::Play>(v[0].body));
  for (uint64_t ch = 0; ch < 3; ++ch) {
    // Channel ch's block begins at 1 + 4 * ch, past the Play: channel 2 takes 9 to 12.
    EXPECT_EQ(std::get<CM::EqLowMid>(v[1 + 4 * ch].body).channel, ch);
    EXPECT_EQ(std::get<CM::EqHigh>(v[2 + 4 * ch].body).channel, ch);
    EXPECT_EQ(std::get<CM::Compressor>(v[3 + 4 * ch].body).channel, ch);
    EXPECT_EQ(std::get<CM::Reverb>(v[4 + 4 * ch].body).channel, ch);
  }
}

TEST(EngineMixer, BusesThenInputsTracksAndClick) {
  auto config = nusk_core::types::ServerConfig::default_config();
  config.stream_config.sample_rate = 44100;
  config.stream_config.buffer_size = 64;
  config.bus_names = {"FOH", "IEM"};
  config.channel_names = {"Vox", "Gtr"};
  config.file_tracks = {{"Keys", "keys.wav"}, {"Pads", ""}};
  // Only the click setting changes between the two rounds, so the remaining channels must come out
  // the same in both.
  for (bool click : {true, false}) {
    SCOPED_TRACE(click);
    config.click_enabled = click;
    const auto mixer = build_mixer(config);
    EXPECT_EQ(mixer.sample_rate, 44100.0f);
    EXPECT_EQ(mixer.buffer_size, 64u);
    // Both sizes are asserted before the loop, which reads buses and their buffers by the same
    // index.
    ASSERT_EQ(mixer.buses.size(), 2u);
    ASSERT_EQ(mixer.bus_buffers.size(), 2u);
    for (uint64_t b = 0; b < 2; ++b) {
      // A bus's id is its place in bus_names, and the channels' sends refer to buses by that id.
      EXPECT_EQ(mixer.buses[b].id, b);
      EXPECT_EQ(mixer.buses[b].name, config.bus_names[b]);
      EXPECT_EQ(mixer.buses[b].volume, 1.0f);
      EXPECT_FALSE(mixer.buses[b].mute);
      // Each side of a bus buffer holds exactly buffer_size samples and starts silent.
      EXPECT_EQ(mixer.bus_buffers[b].left, std::vector<float>(64, 0.0f));
      EXPECT_EQ(mixer.bus_buffers[b].right, std::vector<float>(64, 0.0f));
    }
    std::vector<std::string> names;
    for (const auto& ch : mixer.channels) {
      names.push_back(ch.name);
      EXPECT_EQ(ch.is_click, ch.name == "CLICK");
      // Every channel, the click included, has a send for each of the two buses.
      ASSERT_EQ(ch.sends.size(), 2u);
      EXPECT_EQ(ch.sends[1].bus_id, 1u);
    }
    std::vector<std::string> expected = {"Vox", "Gtr", "Keys", "Pads"};
    // The click comes last, so switching it on or off does not shift the index of an input or
    // track.
    if (click) expected.push_back("CLICK");
    EXPECT_EQ(names, expected);
  }
}

}  // namespace
