#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "engine_fixture.hpp"

namespace engine_test {
namespace {

using nusk_audio_engine::playback::next_start_id;

struct Target {
  mixer::Mixer m{48000.0f, 128};
  playback::PlaybackState pb;
  recording::RecordingState rec;
  Target(size_t channels = 3, size_t buses = 2) {
    for (size_t b = 0; b < buses; ++b) m.add_bus("B" + std::to_string(b));
    for (size_t c = 0; c < channels; ++c) m.add_channel("C" + std::to_string(c));
  }
  void apply(CM msg) { stream::apply_message(msg, m, pb, &rec); }
};

TEST(ControlMessage, KindNumbersFollowTheTable) {
  EXPECT_EQ(CM(CM::SendVolume{}).kind(), 0);
  EXPECT_EQ(CM(CM::Play{{}, next_start_id()}).kind(), 7);
  EXPECT_EQ(CM(CM::Seek{}).kind(), 11);
  EXPECT_EQ(CM(CM::Reverb{}).kind(), 15);
  EXPECT_EQ(CM(CM::BusVolume{}).kind(), 20);
}

TEST(ControlMessage, LevelsAndPansAreClamped) {
  struct Case {
    CM msg;
    float volume, pan, gain_l, gain_r;  // expected on channel 1's send to bus 1
    float ch_volume, ch_pan, bus_volume;
  };
  const Case cases[] = {
      {CM::SendVolume{1, 1, 7.5f}, 4.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f},
      {CM::SendVolume{1, 1, -1.0f}, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f},
      {CM::SendVolume{1, 1, 2.5f}, 2.5f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f},
      {CM::SendPan{1, 1, -1.0f}, 1.0f, -1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f},
      {CM::SendPan{1, 1, 0.5f}, 1.0f, 0.5f, 0.5f, 1.0f, 1.0f, 0.0f, 1.0f},
      {CM::SendPan{1, 1, 3.0f}, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f},
      {CM::SendPan{1, 1, NAN}, 1.0f, -1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f},
      {CM::ChannelVolume{1, 1.5f}, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f},
      {CM::ChannelVolume{1, 0.25f}, 1.0f, 0.0f, 1.0f, 1.0f, 0.25f, 0.0f, 1.0f},
      {CM::ChannelVolume{1, -3.0f}, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f},
      {CM::ChannelPan{1, -2.0f}, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, -1.0f, 1.0f},
      {CM::ChannelPan{1, 0.3f}, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.3f, 1.0f},
      {CM::BusVolume{1, 9.0f}, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 4.0f},
      {CM::BusVolume{1, -0.5f}, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f},
      {CM::BusVolume{1, 0.5f}, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.msg.kind()));
    Target t;
    t.apply(c.msg);
    const auto& s = t.m.channels[1].sends[1];
    EXPECT_EQ(s.volume, c.volume);
    EXPECT_EQ(s.pan, c.pan);
    EXPECT_EQ(s.gain_l, c.gain_l);
    EXPECT_EQ(s.gain_r, c.gain_r);
    EXPECT_EQ(t.m.channels[1].volume, c.ch_volume);
    EXPECT_EQ(t.m.channels[1].pan, c.ch_pan);
    EXPECT_EQ(t.m.buses[1].volume, c.bus_volume);
    // The pan gains follow only in the next channel pass.
    EXPECT_EQ(t.m.channels[1].pan_gain_l, channel::kCentrePanGain);
    // Nothing else moved.
    EXPECT_EQ(t.m.channels[0].sends[1].volume, 1.0f);
    EXPECT_EQ(t.m.channels[1].sends[0].volume, 1.0f);
    EXPECT_EQ(t.m.buses[0].volume, 1.0f);
  }
}

TEST(ControlMessage, MissingTargetsAreIgnored) {
  Target t(3, 2);
  const auto before = t.m.state();
  for (CM msg : {CM(CM::SendVolume{1, 5, 0.5f}), CM(CM::SendVolume{3, 0, 0.5f}),
                 CM(CM::SendPan{1, 2, 0.5f}), CM(CM::SendMute{9, 0, true}),
                 CM(CM::SendHidden{1, 7, true}), CM(CM::ChannelVolume{3, 0.5f}),
                 CM(CM::ChannelPan{100, 1.0f}), CM(CM::ChannelMute{3, true}),
                 CM(CM::BusMute{2, true}), CM(CM::BusVolume{2, 0.1f}),
                 CM(CM::EqHigh{3, {2, 0, 0, 0, 0}}), CM(CM::Reverb{3, true, 1, 1, 1, 1, 1})})
    t.apply(msg);
  EXPECT_EQ(t.m.state(), before);
}

TEST(ControlMessage, SendMessagesActOnTheSendNamingTheBus) {
  Target t(1, 3);
  // Reorder so the send list position differs from the bus id.
  std::swap(t.m.channels[0].sends[0], t.m.channels[0].sends[2]);
  t.apply(CM::SendMute{0, 2, true});
  t.apply(CM::SendHidden{0, 0, true});
  EXPECT_TRUE(t.m.channels[0].sends[0].mute);  // bus 2's send now sits first
  EXPECT_TRUE(t.m.channels[0].sends[2].hidden);
  EXPECT_FALSE(t.m.channels[0].sends[1].mute || t.m.channels[0].sends[1].hidden);
}

TEST(ControlMessage, SoloRecomputesAnySolo) {
  Target t(3);
  t.apply(CM::ChannelSolo{2, true});
  EXPECT_TRUE(t.m.any_solo);
  t.apply(CM::ChannelSolo{0, true});
  t.apply(CM::ChannelSolo{2, false});
  EXPECT_TRUE(t.m.any_solo);
  t.apply(CM::ChannelSolo{0, false});
  EXPECT_FALSE(t.m.any_solo);
  // Out of range: no channel changes, the flag is recomputed from the channels.
  t.m.any_solo = true;
  t.apply(CM::ChannelSolo{7, true});
  EXPECT_FALSE(t.m.any_solo);
}

TEST(ControlMessage, EffectMessages) {
  Target t(2);
  const nusk_effects::eq::BiquadCoeffs lo{1, 2, 3, 4, 5}, mid{6, 7, 8, 9, 10}, hi{11, 12, 13, 14, 15};
  t.apply(CM::EqHigh{0, hi});
  EXPECT_EQ(t.m.channels[0].eq.high, hi);
  EXPECT_FALSE(t.m.channels[0].eq.enabled);
  t.apply(CM::EqLowMid{0, true, lo, mid});
  EXPECT_TRUE(t.m.channels[0].eq.enabled);
  EXPECT_EQ(t.m.channels[0].eq.low, lo);
  EXPECT_EQ(t.m.channels[0].eq.mid, mid);
  EXPECT_EQ(t.m.channels[0].eq.high, hi);

  t.m.channels[0].compressor.envelope = 3.0f;
  t.apply(CM::Compressor{0, true, 10.0f, -2.0f, 0.0f, 1.5f, 0.25f, 40.0f});
  const auto& c = t.m.channels[0].compressor;
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.threshold_db, 10.0f);
  EXPECT_EQ(c.ratio, -2.0f);  // taken as it comes
  EXPECT_EQ(c.knee_db, 0.0f);
  EXPECT_EQ(c.attack_coef, 1.5f);
  EXPECT_EQ(c.release_coef, 0.25f);
  EXPECT_EQ(c.makeup_gain, 40.0f);
  EXPECT_EQ(c.envelope, 3.0f);  // no message resets state

  auto& rv = t.m.channels[1].reverb;
  rv.combs_l[3].buffer[5] = 0.5f;
  rv.combs_r[0].filter_store = 0.25f;
  rv.combs_r[0].index = 17;
  t.apply(CM::Reverb{1, true, 1.4f, -0.2f, 0.33f, 1.0f, 2.0f});
  EXPECT_TRUE(rv.enabled);
  EXPECT_EQ(rv.room_size, 1.0f);
  EXPECT_EQ(rv.damping, 0.0f);
  EXPECT_EQ(rv.wet, 0.33f);
  EXPECT_EQ(rv.dry, 1.0f);
  EXPECT_EQ(rv.width, 2.0f);
  for (const auto* combs : {&rv.combs_l, &rv.combs_r})
    for (const auto& comb : *combs) {
      EXPECT_EQ(comb.feedback, 0.98f);
      EXPECT_EQ(comb.damp1, 0.0f);
      EXPECT_EQ(comb.damp2, 1.0f);
    }
  for (const auto* aps : {&rv.allpasses_l, &rv.allpasses_r})
    for (const auto& ap : *aps) EXPECT_EQ(ap.feedback, 0.5f);
  EXPECT_EQ(rv.combs_l[3].buffer[5], 0.5f);
  EXPECT_EQ(rv.combs_r[0].filter_store, 0.25f);
  EXPECT_EQ(rv.combs_r[0].index, 17u);
}

TEST(ControlMessage, EffectMessagesFromSettings) {
  nusk_core::audio_types::EffectsConfig fx;
  fx.eq = nusk_core::audio_types::EqConfig{true, 100, 3, 0.7f, 1200, -4, 2, 8000, 2, 0.7f};
  fx.reverb = nusk_core::audio_types::ReverbConfig{true, 0.8f, 0.3f, 0.2f, 0.9f, 0.5f};
  const auto msgs = stream::effect_messages(4, fx, 48000.0f);
  const auto& lm = std::get<CM::EqLowMid>(msgs[0].body);
  EXPECT_EQ(lm.channel, 4u);
  EXPECT_TRUE(lm.enabled);
  EXPECT_EQ(lm.low, nusk_effects::eq::BiquadCoeffs::low_shelf(100, 3, 48000));
  EXPECT_EQ(lm.mid, nusk_effects::eq::BiquadCoeffs::peaking(1200, -4, 2, 48000));
  EXPECT_EQ(std::get<CM::EqHigh>(msgs[1].body).high,
            nusk_effects::eq::BiquadCoeffs::high_shelf(8000, 2, 48000));
  const auto& c = std::get<CM::Compressor>(msgs[2].body);
  EXPECT_FALSE(c.enabled);  // absent: the defaults, off
  EXPECT_EQ(c.threshold_db, -20.0f);
  EXPECT_EQ(c.release_coef, std::exp(-1.0f / (0.1f * 48000.0f)));
  const auto& r = std::get<CM::Reverb>(msgs[3].body);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.room_size, 0.8f);
  EXPECT_EQ(r.width, 0.5f);
}

TEST(ControlMessage, TransportMessages) {
  struct Case {
    CM msg;
    bool playing, recording, preroll, start, active;  // start: a start's jump
    uint64_t position;
  };
  // Every case starts from: playing, recording, pre-roll running, position 777, target 900,
  // ended set, recording active. Each message is one whole jump of the transport to its position.
  const Case cases[] = {
      {CM::Play{{}, next_start_id()}, true, true, false, true, true, 0},
      {CM::Stop{}, false, false, false, false, true, 0},
      {CM::Record{{}, next_start_id()}, true, true, false, true, true, 0},
      {CM::StopRecording{}, false, false, false, false, false, 0},
      {CM::Seek{5000}, true, true, true, false, true, 5000},
      {CM::Panic{}, false, false, false, false, true, 0},
      {CM::Play{{true, 10, 96000}, next_start_id()}, true, true, true, true, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.msg.kind()));
    Target t;
    t.pb.playing = true;
    t.pb.recording = true;
    t.pb.preroll = true;
    t.pb.position = 777;
    t.pb.preroll_target = 900;
    t.pb.ended = true;
    t.rec.active = true;
    t.apply(c.msg);
    EXPECT_EQ(t.pb.playing, c.playing);
    EXPECT_EQ(t.pb.recording, c.recording);
    EXPECT_EQ(t.pb.preroll, c.preroll);
    EXPECT_EQ(t.pb.jump_seq, 2u);
    EXPECT_EQ(t.pb.jumped_to, c.position);
    EXPECT_EQ(t.pb.start_jump_seq, c.start ? 2u : 0u);
    EXPECT_EQ(t.rec.active, c.active);
    EXPECT_EQ(t.pb.position, c.position);
    EXPECT_TRUE(t.pb.ended);  // never touched by a message
    EXPECT_EQ(t.pb.preroll_target, c.msg.kind() == 7 && c.preroll ? 96000u : 900u);
  }
  Target t;
  t.apply(CM::Record{{true, 0, 48000}, next_start_id()});
  EXPECT_TRUE(t.pb.playing && t.pb.recording && t.pb.preroll && t.rec.active);
  EXPECT_EQ(t.pb.preroll_target, 48000u);
}

// The messages that move the position take a number and tell where they leave the position; the
// engine stores the number of each as it applies it. Other messages take none.
TEST(ControlMessage, PositionMovesAreNumberedAndTheEngineStoresTheNumberItApplied) {
  struct Case {
    CM msg;
    std::optional<uint64_t> position;  // after it is applied; nothing: not a move
  };
  const Case cases[] = {
      {CM::Seek{5000}, 5000},
      {CM::Play{{}, next_start_id()}, 0},
      {CM::Play{{true, 10, 96000}, next_start_id()}, 10},
      {CM::Record{{true, 20, 96000}, next_start_id()}, 20},
      {CM::Record{{}, next_start_id()}, 0},
      {CM::Stop{}, 0},
      {CM::StopRecording{}, 0},
      {CM::Panic{}, 0},
      {CM::ClearPanic{}, std::nullopt},
      {CM::ChannelVolume{0, 0.5f}, std::nullopt},
  };
  Target t;
  uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.msg.kind()));
    CM m = c.msg;
    t.pb.position = 777;
    EXPECT_EQ(stream::number_position_move(m, seq + 1), c.position);
    if (c.position) ++seq;
    t.apply(m);
    EXPECT_EQ(t.pb.applied_seq.load(), seq);
    if (c.position) {
      EXPECT_EQ(t.pb.position.load(), *c.position);
    }
  }
}

// A reader of the whole transport, run after each of the engine's stores while it applies a
// message that moves the position, finds nothing while the jump is half written and then the jump
// whole (its number, its target and the position it set): never a new position without its jump.
TEST(ControlMessage, AReaderBetweenAnyTwoStoresNeverTakesTheNewPositionWithoutItsJump) {
  struct Case {
    CM msg;
    uint64_t target;
    std::string seen;  // per store: '-' nothing (half written), 'J' the jump whole
  };
  const auto id = next_start_id();
  const Case cases[] = {
      // The lock's odd number, position, target; the lock's even number; the applied number.
      {CM::Seek{5000}, 5000, "---JJ"},
      // ... with pre-roll target, pre-roll, playing, the start's number and id in between.
      {CM::Play{{true, 10, 96000}, id}, 10, "--------JJ"},
      // ... pre-roll, recording, playing, the start's number and id.
      {CM::Record{{}, id}, 0, "--------JJ"},
      // ... playing, recording, pre-roll.
      {CM::Stop{}, 0, "------JJ"},
      {CM::Panic{}, 0, "------JJ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.msg.kind()));
    Target t;
    t.pb.playing = true;
    t.pb.position = 777;
    t.pb.jump_seq = 6;
    t.pb.jumped_to = 700;
    std::string seen;
    stream::apply_message_in_steps(c.msg, t.m, t.pb, &t.rec, [&] {
      const auto got = playback::read_transport(t.pb);
      seen += got ? 'J' : '-';
      if (!got) return;
      EXPECT_EQ(got->jump_seq, 8u);
      EXPECT_EQ(got->position, c.target);
      EXPECT_EQ(got->jumped_to, c.target);
    });
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(ControlMessage, FullRingRefusesAndTheNextCycleAppliesAll) {
  Rig rig(1, 1);
  rig.finish();
  int accepted = 0;
  for (int i = 0; i < 3000; ++i)
    if (rig.control.push(CM(CM::Seek{static_cast<uint64_t>(i)}))) ++accepted;
  EXPECT_EQ(accepted, 1024);
  rig.cycle(64);
  EXPECT_EQ(rig.pb().position, 1023u);  // the last accepted seek won; stopped, so no advance
  EXPECT_EQ(rig.control.free_slots(), 1024u);
}

TEST(ControlMessage, PanicSilencesUntilCleared) {
  Rig rig(1, 1);
  rig.finish();
  rig.capture({std::vector<float>(64, 0.5f)}, 64);
  rig.send(CM::Play{{}, next_start_id()});
  rig.cycle(64);
  EXPECT_GT(rig.at(0, 0), 0.0f);
  rig.send(CM::Panic{});
  rig.cycle(64);
  EXPECT_FALSE(rig.pb().playing);
  EXPECT_EQ(rig.pb().position, 0u);
  for (float v : rig.out) EXPECT_EQ(v, 0.0f);
  rig.send(CM::Play{{}, next_start_id()});
  rig.cycle(64);
  EXPECT_TRUE(rig.pb().playing);  // the transport runs
  for (float v : rig.out) EXPECT_EQ(v, 0.0f);  // but the buses stay silent
  rig.send(CM::ClearPanic{});
  rig.cycle(64);
  EXPECT_GT(rig.at(0, 0), 0.0f);
}

}  // namespace
}  // namespace engine_test
