// Standard MIDI Files to timed, ready-to-send channel messages: timing (metrical with tempo
// changes from any track, timecode), channel rebuilding, ordering, duration and errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "show/midi/midi_parse.hpp"

namespace {

namespace fs = std::filesystem;
using nusk_ws_server::TimedMidiEvent;
using nusk_ws_server::midi::parse_midi_file;
using Bytes = std::vector<uint8_t>;

// ---- a small SMF writer ----

void put_var(Bytes& out, uint32_t v) {
  // Seven bits go in each byte, so a 32-bit value needs at most five.
  uint8_t buf[5];
  int n = 0;
  // The lowest group is stored first, without the continuation bit, because it ends up as the last
  // byte. Storing it before the loop also makes a delta of 0 come out as one zero byte. 480 gives
  // 0x60, then 0x83, and is written reversed as 83 60.
  buf[n++] = v & 0x7F;
  while (v >>= 7) buf[n++] = 0x80 | (v & 0x7F);
  while (n) out.push_back(buf[--n]);
}

// Builds the body of one track chunk as chained calls; smf() adds the chunk header. Nothing ends
// the track by itself, so each chain has to finish with end().
struct Track {
  Bytes data;
  // One event after `delta` ticks; the bytes follow the delta as given.
  Track& ev(uint32_t delta, Bytes bytes) {
    put_var(data, delta);
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // The tempo is microseconds per quarter note in three bytes, high byte first: 250000 is written
  // as 03 D0 90. Bits above the 24th are dropped.
  Track& tempo(uint32_t delta, uint32_t us) {
    return ev(delta, {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)});
  }
  Track& end(uint32_t delta = 0) { return ev(delta, {0xFF, 0x2F, 0x00}); }
};

// Puts the header chunk before the tracks: format 0 for a single track, format 1 for more. The
// track count is written into one byte, so it holds up to 255 tracks. The division is passed as
// its raw 16 bits, which lets a test give either ticks per quarter note or a timecode value.
Bytes smf(uint16_t division, const std::vector<Track>& tracks) {
  Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(tracks.size() > 1 ? 1 : 0), 0,
               uint8_t(tracks.size()), uint8_t(division >> 8), uint8_t(division)};
  for (const auto& t : tracks) {
    // The chunk length counts the event bytes only, not the eight bytes of chunk name and length.
    const uint32_t n = t.data.size();
    out.insert(out.end(), {'M', 'T', 'r', 'k', uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), t.data.begin(), t.data.end());
  }
  return out;
}

class EngineMidiParse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nusk-midi-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so dir_ can only be set from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const Bytes& b) {
    const fs::path p = dir_ / ("f" + std::to_string(n_++) + ".mid");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before its path is returned.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return p;
  }

  fs::path dir_;
  // Numbers the files, so that several written by one test don't overwrite each other.
  int n_ = 0;
};

TEST_F(EngineMidiParse, TimesFollowTheTempoOfEveryTrack) {
  // Times are in microseconds. In the two-track case 960 ticks at the default 500000 per quarter
  // take 1000000, and the remaining 480 at 250000 take 250000, so the message falls at 1250000. In
  // the first timecode case the high byte 0xE7 is -25 as a signed byte and 0x28 is 40 ticks per
  // frame.
  struct Case {
    const char* what;
    Bytes file;
    std::vector<TimedMidiEvent> events;
    // Runs to the last End of Track, not the last message: in the first case the message is at
    // 500000 and the end at 1000000.
    uint64_t duration;
  } cases[] = {
      {"no tempo change: 120 bpm",
       smf(480, {Track().ev(480, {0x90, 60, 100}).end(480)}),
       {{{0x90, 60, 100}, 500000}},
       1000000},
      {"tempo change in the first track times the second track",
       smf(480, {Track().tempo(960, 250000).end(),
                 Track().ev(0, {0x90, 1, 2}).ev(1440, {0x80, 1, 0}).end()}),
       {{{0x90, 1, 2}, 0}, {{0x80, 1, 0}, 1250000}},
       1250000},
      {"tempo before the first tick and a change between events",
       smf(96, {Track().tempo(0, 1000000).ev(96, {0xB0, 7, 100}).tempo(96, 250000).ev(48, {0xC0, 5}).end()}),
       {{{0xB0, 7, 100}, 1000000}, {{0xC0, 5}, 2125000}},
       2125000},
      {"timecode: 25 fps x 40 ticks is 1000 ticks per second, tempo ignored",
       smf(0xE728, {Track().tempo(0, 250000).ev(1500, {0x90, 60, 1}).end(500)}),
       {{{0x90, 60, 1}, 1500000}},
       2000000},
      {"timecode 29.97 counts as 29 frames",
       smf(0xE302, {Track().ev(58, {0xD0, 9}).end()}),
       {{{0xD0, 9}, 1000000}},
       1000000},
      {"only meta events: no messages, the End of Track time as duration",
       smf(480, {Track().tempo(0, 600000).ev(240, {0xFF, 0x03, 0x01, 'x'}).end(720)}),
       {},
       1200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table's messages are all on channel 0, so output channel 0 leaves their bytes as
    // written.
    auto r = parse_midi_file(write(c.file), 0, false);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r->events, c.events);
    EXPECT_EQ(r->duration_us, c.duration);
  }
}

TEST_F(EngineMidiParse, ChannelMessagesAreRebuiltForTheOutputChannel) {
  // Every kind once, on channel 3, with a sysex that is dropped and a velocity-0 Note On that stays.
  const fs::path p = write(smf(480, {Track()
                                          .ev(0, {0x93, 60, 100})
                                          .ev(0, {0x93, 60, 0})
                                          .ev(0, {0x83, 61, 64})
                                          .ev(0, {0xA3, 62, 10})
                                          .ev(0, {0xB3, 64, 127})
                                          .ev(0, {0xF0, 0x02, 0x7E, 0xF7})
                                          .ev(0, {0xC3, 12})
                                          .ev(0, {0xD3, 33})
                                          .ev(0, {0xE3, 0x00, 0x40})
                                          .end()}));
  // The sysex has no entry here, and the 0xC0 and 0xD0 kinds stay two bytes long.
  auto expect = [](uint8_t ch) {
    return std::vector<Bytes>{{uint8_t(0x90 | ch), 60, 100}, {uint8_t(0x90 | ch), 60, 0},
                              {uint8_t(0x80 | ch), 61, 64},  {uint8_t(0xA0 | ch), 62, 10},
                              {uint8_t(0xB0 | ch), 64, 127}, {uint8_t(0xC0 | ch), 12},
                              {uint8_t(0xD0 | ch), 33},      {uint8_t(0xE0 | ch), 0x00, 0x40}};
  };
  struct Case {
    uint8_t target;
    bool passthrough;
    // The channel expected in the status byte. A target of 16, just past the last channel, comes
    // out as 0; with passthrough the target has no effect and the file's channel 3 stays.
    uint8_t out;
  } cases[] = {{0, false, 0}, {9, false, 9}, {16, false, 0}, {15, false, 15}, {9, true, 3}, {0, true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.target) << (c.passthrough ? " passthrough" : " remap"));
    auto r = parse_midi_file(p, c.target, c.passthrough);
    ASSERT_TRUE(r.ok()) << r.error().message;
    std::vector<Bytes> got;
    for (const auto& e : *r->events) got.push_back(e.bytes);
    EXPECT_EQ(got, expect(c.out));
  }
}

TEST_F(EngineMidiParse, PassthroughKeepsEachMessagesChannelAndRunningStatus) {
  // The second event has no status byte and so takes over 0x91 from the one before; it must come
  // out with that byte restored. Target 5 occurs nowhere in the file, so a remapped message would
  // show.
  auto r = parse_midi_file(write(smf(480, {Track().ev(0, {0x91, 1, 1}).ev(10, {2, 2}).ev(0, {0x9F, 3, 3}).end()})),
                           5, true);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->events->size(), 3u);
  EXPECT_EQ((*r->events)[1].bytes, (Bytes{0x91, 2, 2}));
  EXPECT_EQ((*r->events)[2].bytes, (Bytes{0x9F, 3, 3}));
}

TEST_F(EngineMidiParse, EqualTimesKeepTrackThenFileOrder) {
  // Track 2 has an earlier message; at tick 480 track 1's two messages come before track 2's.
  auto r = parse_midi_file(write(smf(480, {Track().ev(480, {0x90, 1, 1}).ev(0, {0x90, 2, 1}).end(),
                                           Track().ev(100, {0x90, 3, 1}).ev(380, {0x90, 4, 1}).end()})),
                           0, false);
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<uint8_t> keys;
  // The second byte is the note number, which serves here as a label for each message.
  for (const auto& e : *r->events) keys.push_back(e.bytes[1]);
  EXPECT_EQ(keys, (std::vector<uint8_t>{3, 1, 2, 4}));
}

TEST_F(EngineMidiParse, ReadAndParseFailuresAreErrors) {
  // The folder exists and only the file is absent.
  auto missing = parse_midi_file(dir_ / "none.mid", 0, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  auto garbage = parse_midi_file(write({'R', 'I', 'F', 'F', 0, 0, 0, 0}), 0, false);
  ASSERT_FALSE(garbage.ok());
  // Only the presence of a message is checked, not its wording.
  EXPECT_FALSE(garbage.error().message.empty());

  // Apart from the division the file is well formed, so the error can only come from that. With 0
  // ticks per quarter note, ticks can't be converted to time.
  Bytes zero_division = smf(0, {Track().end()});
  auto zero = parse_midi_file(write(zero_division), 0, false);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "MIDI header gives a time division of 0 ticks per quarter note");
}

}  // namespace
