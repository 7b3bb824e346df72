// The click's events and sounds as the engine is built with them.
#include <gtest/gtest.h>

#include <cmath>

#include "show/click.hpp"

namespace {

using nusk_audio_engine::click::ClickEvent;
using nusk_core::types::ClickSound;
using nusk_core::types::ServerConfig;
using nusk_core::types::TempoSource;
using namespace nusk_ws_server::audio;

ServerConfig manual(double rate, double bpm, uint8_t num, ClickSound sound = ClickSound::Digital) {
  ServerConfig c = ServerConfig::default_config();
  c.stream_config.sample_rate = rate;
  c.click_enabled = true;
  c.click_sound = sound;
  c.tempo_source = TempoSource{TempoSource::Manual{bpm, num, 4}};
  return c;
}

std::vector<uint64_t> positions(const std::vector<ClickEvent>& ev) {
  std::vector<uint64_t> p;
  for (const auto& e : ev) p.push_back(e.position);
  return p;
}
std::vector<bool> accents(const std::vector<ClickEvent>& ev) {
  std::vector<bool> a;
  for (const auto& e : ev) a.push_back(e.accent);
  return a;
}

TEST(EngineClick, ManualTempoEvents) {
  struct Case {
    const char* what;
    double rate, bpm;
    uint8_t num;
    uint64_t length;
    std::vector<uint64_t> positions;
    std::vector<bool> accents;
  } cases[] = {
      {"120 bpm 4/4", 48000, 120, 4, 96000, {0, 24000, 48000, 72000}, {true, false, false, false}},
      {"100 bpm at 44.1 kHz", 44100, 100, 4, 60000, {0, 26460, 52920}, {true, false, false}},
      {"the song's end is not a click", 48000, 90, 4, 64000, {0, 32000}, {true, false}},
      {"3/4", 48000, 240, 3, 84000, {0, 12000, 24000, 36000, 48000, 60000, 72000},
       {true, false, false, true, false, false, true}},
      {"no numerator: only the first", 48000, 240, 0, 36001, {0, 12000, 24000, 36000},
       {true, false, false, false}},
      {"a fractional rate is cut first", 44100.9, 100, 4, 26461, {0, 26460}, {true, false}},
      {"an interval under one frame", 48000, 1e9, 4, 1000, {}, {}},
      {"a negative tempo", 48000, -120, 4, 1000, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gen = build_click_generator(manual(c.rate, c.bpm, c.num), std::nullopt, c.length);
    ASSERT_TRUE(gen.has_value());
    EXPECT_EQ(positions(*gen->events), c.positions);
    EXPECT_EQ(accents(*gen->events), c.accents);
    EXPECT_EQ(gen->next_event, 0u);
    EXPECT_EQ(gen->sample_pos, 0u);
    EXPECT_FALSE(gen->active);
  }
}

TEST(EngineClick, NoGeneratorWhenOffOrWithoutTempo) {
  ServerConfig c = manual(48000, 120, 4);
  c.click_enabled = false;
  EXPECT_FALSE(build_click_generator(c, std::nullopt, 96000).has_value());
  c.click_enabled = true;
  c.tempo_source.reset();
  EXPECT_FALSE(build_click_generator(c, std::nullopt, 96000).has_value());
}

TEST(EngineClick, SoundLengthsAndShape) {
  struct Case {
    ClickSound sound;
    double rate;
    size_t accent, normal;
    float accent_w, normal_w;  // 2 pi f as 32-bit floats
  } cases[] = {
      {ClickSound::Rim, 48000, 720, 576, 12566.371f, 10053.097f},
      {ClickSound::Woodblock, 44100, 1102, 793, 9424.778f, 7539.8228f},
      {ClickSound::Digital, 48000, 1440, 960, 6283.1855f, 5026.5483f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.sound));
    ServerConfig cfg = manual(c.rate, 120, 4, c.sound);
    auto gen = build_click_generator(cfg, std::nullopt, 96000);
    ASSERT_TRUE(gen.has_value());
    ASSERT_EQ(gen->accent.size(), c.accent);
    ASSERT_EQ(gen->normal.size(), c.normal);
    const ClickTones tones = click_tones(c.sound);
    EXPECT_EQ(6.2831855f * tones.accent.freq_hz, c.accent_w);
    EXPECT_EQ(6.2831855f * tones.normal.freq_hz, c.normal_w);
    const float rate = static_cast<float>(c.rate);
    EXPECT_EQ(gen->accent[0], 0.0f);
    EXPECT_EQ(gen->normal[0], 0.0f);
    for (size_t i : {size_t(1), size_t(7), c.normal - 1}) {
      const float t = static_cast<float>(i) / rate;
      EXPECT_EQ(gen->accent[i], 0.8f * std::exp(-40.0f * t) * std::sin(c.accent_w * t));
      EXPECT_EQ(gen->normal[i], 0.5f * std::exp(-40.0f * t) * std::sin(c.normal_w * t));
    }
  }
}

nusk_core::tempo::ParsedTempoMap tempo_map(std::vector<nusk_core::tempo::TempoChange> tempos,
                                           std::vector<nusk_core::tempo::TimeSignatureChange> sigs) {
  nusk_core::tempo::ParsedTempoMap m;
  m.ticks_per_quarter = 480;
  m.tempo_changes = std::move(tempos);
  m.time_signatures = std::move(sigs);
  return m;
}

TEST(EngineClick, TempoMapEvents) {
  ServerConfig c = manual(48000, 120, 4);
  c.tempo_source = TempoSource{TempoSource::MidiFile{"tempo.mid"}};
  // 120 bpm, 3/4 from the start, 2/4 from bar 3 (tick 2880): beats every 0.5 s.
  const auto map = tempo_map({{0, 500000}}, {{0, 3, 2}, {2880, 2, 2}});
  auto gen = build_click_generator(c, map, 48000 * 4);  // 4 s: 8 beats
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ(positions(*gen->events),
            (std::vector<uint64_t>{0, 24000, 48000, 72000, 96000, 120000, 144000, 168000}));
  EXPECT_EQ(accents(*gen->events),
            (std::vector<bool>{true, false, false, true, false, false, true, false}));

  // A change to 60 bpm on beat 2 of bar 2 (tick 2400): beats 3 and 4 of that bar at 3.5 s and 4.5 s.
  const auto slower = tempo_map({{0, 500000}, {2400, 1000000}}, {});
  gen = build_click_generator(c, slower, 48000 * 4);
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ(positions(*gen->events), (std::vector<uint64_t>{0, 24000, 48000, 72000, 96000, 120000, 168000}));

  // No map (the file could not be read): a generator without events.
  gen = build_click_generator(c, std::nullopt, 48000 * 4);
  ASSERT_TRUE(gen.has_value());
  EXPECT_TRUE(gen->events->empty());
  EXPECT_EQ(gen->accent.size(), 1440u);

  // A rate of 0 gives no end to count bars to: no events rather than no end.
  c.stream_config.sample_rate = 0;
  gen = build_click_generator(c, map, 1000);
  ASSERT_TRUE(gen.has_value());
  EXPECT_TRUE(gen->events->empty());
}

}  // namespace

namespace {

using nusk_audio_engine::click::ClickEventList;
using nusk_audio_engine::click::ClickFeed;

// The smallest distance between two events, in frames (the largest value for fewer than two).
uint64_t smallest_gap(const std::vector<ClickEvent>& ev) {
  uint64_t gap = UINT64_MAX;
  for (size_t i = 1; i < ev.size(); ++i) gap = std::min(gap, ev[i].position - ev[i - 1].position);
  return gap;
}

ClickPlan plan_of(const ServerConfig& c, std::optional<nusk_core::tempo::ParsedTempoMap> map = std::nullopt) {
  return click_plan(c, map);
}

}  // namespace

// However fast the tempo, no two clicks are closer than 60 ms: beats closer than that to the click
// before are left out, so the list stays small (a 1 us quarter note made millions of events).
TEST(EngineClick, BeatsCloserThanSixtyMillisecondsAreLeftOut) {
  const uint64_t three_minutes = 48000ull * 180;
  ServerConfig c = manual(48000, 120, 4);
  c.tempo_source = TempoSource{TempoSource::MidiFile{"tempo.mid"}};
  const auto fastest = tempo_map({{0, 1}}, {});  // one microsecond per quarter note
  auto ev = click_events(plan_of(c, fastest), 0, three_minutes);
  EXPECT_LE(ev.size(), 3001u);
  EXPECT_GE(ev.size(), 2000u) << "a click about every 60 ms";
  EXPECT_GE(smallest_gap(ev), 2880u);
  EXPECT_EQ(ev.front().position, 0u);
  EXPECT_TRUE(ev.front().accent);

  // A manual tempo of one frame per beat keeps every 2880th beat; accents still count beats.
  ev = click_events(plan_of(manual(48000, 1.5e6, 4)), 0, 48000);
  EXPECT_EQ(positions(ev), (std::vector<uint64_t>{0, 2880, 5760, 8640, 11520, 14400, 17280, 20160, 23040, 25920,
                                                  28800, 31680, 34560, 37440, 40320, 43200, 46080}));
  EXPECT_EQ(smallest_gap(ev), 2880u);
  // Beats 31.25 ms apart: every other one; 62.5 ms apart: every one.
  EXPECT_EQ(smallest_gap(click_events(plan_of(manual(48000, 1920, 4)), 0, 48000)), 3000u);
  EXPECT_EQ(click_events(plan_of(manual(48000, 960, 4)), 0, 48000).size(), 16u);
}

// A song without a length starts with half a minute of clicks; the feed hands the running engine
// the events around the position once fewer than ten seconds are left, one list at a time.
TEST(EngineClick, ASongWithoutALengthIsFedEventsAroundThePosition) {
  const ServerConfig c = manual(48000, 120, 4);
  auto gen = build_click_generator(c, std::nullopt, 0);
  ASSERT_TRUE(gen && gen->feed);
  EXPECT_EQ(gen->events->size(), 60u) << "30 s at two beats a second";
  EXPECT_EQ(gen->feed->until(), 48000u * 30);
  const ClickPlan plan = plan_of(c);
  ClickFeed& feed = *gen->feed;

  EXPECT_FALSE(extend_click(feed, plan, 48000 * 19, 0)) << "eleven seconds left";
  ASSERT_TRUE(extend_click(feed, plan, 48000 * 21, 0));
  EXPECT_EQ(feed.from(), 48000u * 16);
  EXPECT_EQ(feed.until(), 48000u * 51);
  EXPECT_FALSE(extend_click(feed, plan, 48000 * 45, 0)) << "the last offer is not taken yet";
  const ClickEventList* list = feed.take();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->events.front().position, 48000u * 16);
  EXPECT_TRUE(list->events.front().accent) << "beat 32 of the song";
  EXPECT_EQ(list->events.back().position, 48000u * 51 - 24000);
  EXPECT_EQ(feed.take(), nullptr);

  EXPECT_TRUE(extend_click(feed, plan, 48000 * 5, 0)) << "a jump back before the list";
  EXPECT_EQ(feed.from(), 0u);
  ASSERT_NE(feed.take(), nullptr);  // hands the earlier list back
  EXPECT_TRUE(feed.reclaim());

  // A song whose length the events already reach is not extended; one that grew is, up to its end.
  EXPECT_FALSE(extend_click(feed, plan, 48000 * 30, 48000 * 35));
  EXPECT_TRUE(extend_click(feed, plan, 48000 * 30, 48000 * 40));
  EXPECT_EQ(feed.until(), 48000u * 40);
}

// The render cycle hands the list it replaces back before it marks the offer taken, so a server
// that reclaims in between sees the offer still pending and cannot offer again before the
// handed-back list is freed (it used to offer, and the next take overwrote that list: a leak).
TEST(EngineClick, AReclaimInTheMiddleOfATakeWaitsForTheOfferToBeTaken) {
  ClickFeed feed(100);
  auto list = [](uint64_t from) {
    auto l = std::make_unique<ClickEventList>();
    l->from = from;
    l->until = from + 100;
    return l;
  };
  ASSERT_TRUE(feed.reclaim());
  feed.offer(list(100));
  ASSERT_NE(feed.take(), nullptr);
  ASSERT_TRUE(feed.reclaim());
  feed.offer(list(200));

  struct Window {
    ClickFeed* feed;
    int visits = 0;
    bool reclaimed = true;
  } window{&feed};
  feed.set_take_seam_for_test(
      [](void* arg) {
        auto* w = static_cast<Window*>(arg);
        ++w->visits;
        w->reclaimed = w->feed->reclaim();
      },
      &window);
  const ClickEventList* taken = feed.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->from, 200u);
  EXPECT_EQ(window.visits, 1);
  EXPECT_FALSE(window.reclaimed) << "the offer is not taken until the replaced list is handed back";

  // Once the take is done the server frees the handed-back list and may offer again; every list
  // is freed by a reclaim or with the feed (the leak checker sees any that is not).
  feed.set_take_seam_for_test(nullptr, nullptr);
  ASSERT_TRUE(feed.reclaim());
  feed.offer(list(300));
  ASSERT_NE(feed.take(), nullptr);
  EXPECT_EQ(feed.current()->from, 300u);
  EXPECT_TRUE(feed.reclaim());
}
