/*
 * Checks the reader of Standard MIDI Files against byte strings built in memory. The helpers from
 * smf_bytes put events into track chunks and chunks into a file, mf::parse turns the bytes into
 * one list of events, and describe_all flattens that list to text so that a single comparison
 * covers order, track, tick and content. Malformed input is checked by its exact message, in which
 * byte positions count from the start of the file. Only the last test goes through the disk, with
 * mf::load.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/midi_file.hpp"
#include "support/midi_file_bytes.hpp"

namespace mf = nusk_core::midi_file;
using namespace smf_bytes;

namespace {

// A compact text form of one event for whole-list comparisons: "track@tick:what".
std::string describe(const mf::Event& e) {
  // The visitor is compiled once for each kind of event, and if constexpr drops the branches that
  // do not apply, so each branch may use fields that only its own type has.
  std::string what = std::visit(
      [](const auto& b) -> std::string {
        using T = std::decay_t<decltype(b)>;
        char buf[64];
        if constexpr (std::is_same_v<T, mf::ChannelMessage>) {
          std::snprintf(buf, sizeof buf, "%02X %02X %02X", b.status, b.data1, b.data2);
        } else if constexpr (std::is_same_v<T, mf::SetTempo>) {
          std::snprintf(buf, sizeof buf, "tempo %u", b.us_per_quarter);
        } else if constexpr (std::is_same_v<T, mf::TimeSignature>) {
          std::snprintf(buf, sizeof buf, "sig %u/%u %u %u", b.numerator, b.denominator_power, b.clocks_per_click,
                        b.thirty_seconds_per_quarter);
        } else if constexpr (std::is_same_v<T, mf::EndOfTrack>) {
          std::snprintf(buf, sizeof buf, "end");
        } else if constexpr (std::is_same_v<T, mf::OtherMeta>) {
          std::snprintf(buf, sizeof buf, "meta %02X", b.type);
        } else {
          // Takes whatever kind is left and needs a status field, so a new kind of event without
          // one will not compile until it gets its own branch. The content of system exclusive and
          // other meta events is not part of the text, so these tests do not compare it.
          std::snprintf(buf, sizeof buf, "sysex %02X", b.status);
        }
        // The declared return type makes a std::string from the buffer before the buffer goes out
        // of scope.
        return buf;
      },
      e.body);
  return std::to_string(e.track) + "@" + std::to_string(e.tick) + ":" + what;
}

// Keeps the order of the parsed list, so comparing the result also tests the order of events at
// the same tick.
std::vector<std::string> describe_all(const mf::MidiFile& f) {
  std::vector<std::string> out;
  for (const auto& e : f.events) out.push_back(describe(e));
  return out;
}

}  // namespace

// The first argument of ev is the delta time. An event without a status byte takes the last
// channel status: 3E 00 and 40 7F are both Note On, the second even after a system exclusive
// event. 0x0FFFFFFF is the largest delta, four bytes of seven bits each.
TEST(MidiFile, ReadsEveryEventWithTrackAndAbsoluteTick) {
  const Bytes bytes = file(480, {
      cat({ev(0, {0xFF, 0x03, 0x04, 'l', 'e', 'a', 'd'}),  // track name
           set_tempo(0, 600000), time_sig(0, 6, 3),
           ev(0x80, {0x90, 0x3C, 0x64}),                     // two-byte delta
           ev(10, {0x3E, 0x00}),                             // running status: still a Note On
           ev(0, {0xF0, 0x03, 0x01, 0x02, 0xF7}),            // system exclusive, content skipped
           ev(5, {0x40, 0x7F}),                              // running status survives SysEx and meta
           ev(0x0FFFFFFF, {0xC5, 0x07}),                     // largest delta; one data byte
           ev(1, {0x08}),                                    // running Program Change
           ev(0, {0xE2, 0x00, 0x40}), ev(0, {0xF7, 0x01, 0x7F}), end_of_track(0)}),
      cat({ev(3, {0xB9, 0x07, 0x50}), set_tempo(0, 250000), end_of_track(7)}),
  });
  auto f = mf::parse(bytes);
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(f->format, 1);
  EXPECT_EQ(f->track_count, 2);
  EXPECT_EQ(f->timing.kind, mf::Timing::Kind::Metrical);
  EXPECT_EQ(f->timing.quarter_ticks(), 480u);
  // Ticks are running sums of the deltas: 128, then 138, 143 and 268435598.
  const uint64_t big = 0x80 + 10 + 5 + 0x0FFFFFFF;
  // Tracks follow one another and are not merged by time, and track 1 counts from 0 again. A
  // message with one data byte has 00 as its second, as in C5 07 00, and a Note On with velocity 0
  // stays a Note On.
  const std::vector<std::string> want = {
      "0@0:meta 03",
      "0@0:tempo 600000",
      "0@0:sig 6/3 24 8",
      "0@128:90 3C 64",
      "0@138:90 3E 00",
      "0@138:sysex F0",
      "0@143:90 40 7F",
      "0@" + std::to_string(big) + ":C5 07 00",
      "0@" + std::to_string(big + 1) + ":C5 08 00",
      "0@" + std::to_string(big + 1) + ":E2 00 40",
      "0@" + std::to_string(big + 1) + ":sysex F7",
      "0@" + std::to_string(big + 1) + ":end",
      "1@3:B9 07 50",
      "1@3:tempo 250000",
      "1@10:end",
  };
  EXPECT_EQ(describe_all(*f), want);
}

// The high byte is the frame rate negated in two's complement: 0xE8 is -24, so with 4 ticks per
// frame the result is 24 * 4 = 96. The rate 29 is multiplied as it stands, giving 2900.
TEST(MidiFile, TimecodeDivisionCountsFramesTimesTicksPerFrame) {
  struct Case {
    uint8_t high;  // negated frame rate
    uint8_t ticks_per_frame;
    uint8_t fps;
    uint64_t quarter;
  } cases[] = {{0xE8, 4, 24, 96}, {0xE7, 40, 25, 1000}, {0xE3, 100, 29, 2900}, {0xE2, 1, 30, 30}};
  for (const auto& c : cases) {
    // The high byte goes above the ticks per frame, so the first case gives the division 0xE804,
    // whose top bit marks it as timecode.
    auto f = mf::parse(file(static_cast<uint16_t>(c.high << 8 | c.ticks_per_frame), {end_of_track(0)}));
    ASSERT_TRUE(f.ok()) << f.error().message;
    EXPECT_EQ(f->timing.kind, mf::Timing::Kind::Timecode);
    EXPECT_EQ(f->timing.frames_per_second, c.fps);
    EXPECT_EQ(f->timing.ticks_per_frame, c.ticks_per_frame);
    EXPECT_EQ(f->timing.quarter_ticks(), c.quarter);
  }
}

TEST(MidiFile, SkipsUnknownChunksLongHeadersAndBytesOutsideTheTracks) {
  Bytes long_header = header(0, 1, 96);
  // The chunk length is a big-endian 32-bit number in bytes 4 to 7, so changing its last byte is
  // enough. The parser must step over the declared length and not a fixed six bytes, or it would
  // look for the next chunk at AA BB.
  long_header[7] = 8;  // header length 8: two extra bytes
  long_header.insert(long_header.end(), {0xAA, 0xBB});
  // The unknown chunk must not count as the one declared track. The bytes after End of Track would
  // be an error if they were read, since F1 is not a supported status.
  const Bytes bytes = cat({long_header, chunk("XFIH", {1, 2, 3}),
                           // bytes after End of Track inside the chunk are not events
                           track({ev(0, {0x90, 0x3C, 0x40}), end_of_track(4), {0x00, 0xF1, 0x99}}),
                           {0xDE, 0xAD}});  // trailing garbage after the declared track
  auto f = mf::parse(bytes);
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(describe_all(*f), (std::vector<std::string>{"0@0:90 3C 40", "0@4:end"}));

  // A track may also end without End of Track, and a file may hold no tracks at all.
  auto no_end = mf::parse(file(96, {ev(2, {0x80, 0x3C, 0x00})}));
  ASSERT_TRUE(no_end.ok()) << no_end.error().message;
  EXPECT_EQ(describe_all(*no_end), (std::vector<std::string>{"0@2:80 3C 00"}));
  auto empty = mf::parse(header(1, 0, 96));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->events.empty());
}

TEST(MidiFile, MalformedInputGivesItsError) {
  // The header chunk takes 14 bytes and the track chunk's name and length another 8. A one-byte
  // delta at 22 therefore puts the status at 23 and its data from 24 on.
  const Bytes hdr = header(0, 1, 480);  // the first track body starts at byte 22
  Bytes short_header = {'M', 'T', 'h', 'd', 0, 0, 0, 5, 0, 0, 0, 1, 0};
  Bytes cut_header = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0};
  // The position is that of the part at fault: a delta that is too long is reported at 22, a bad
  // event at its status byte 23, and a wrong data byte at its own place, 25 for the 0x80 after 90
  // 3C. In the two-track case the first track's body is 4 bytes long, so the second starts at 26 +
  // 8 = 34 and its status is at 35.
  struct Case {
    const char* what;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"empty", {}, "Not a Standard MIDI File: the file does not start with an MThd chunk"},
      {"wrong magic", chunk("RIFF", {0, 0, 0, 0, 0, 0}),
       "Not a Standard MIDI File: the file does not start with an MThd chunk"},
      {"no header length", {'M', 'T', 'h', 'd', 0, 0}, "MIDI header chunk is truncated"},
      {"header body cut", cut_header, "MIDI header chunk is truncated"},
      {"header too short", short_header, "MIDI header chunk has length 5, expected at least 6"},
      {"format 3", header(3, 0, 480), "Unsupported MIDI file format 3"},
      {"division 0", header(0, 0, 0), "MIDI header gives a time division of 0 ticks per quarter note"},
      {"frame rate 23", header(0, 0, 0xE9'28), "Unsupported SMPTE frame rate in MIDI header: 23"},
      {"0 ticks per frame", header(0, 0, 0xE7'00), "MIDI header gives a time division of 0 ticks per frame"},
      {"missing track", cat({header(1, 2, 480), track({end_of_track(0)})}), "MIDI file ends after 1 of 2 tracks"},
      {"absurd chunk length", cat({hdr, {'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xFF, 0x00}}),
       "MIDI chunk at byte 14 has length 4294967295 but only 1 bytes follow"},
      {"data without status", cat({hdr, track({ev(0, {0x40, 0x40})})}),
       "MIDI track 0: data byte 0x40 at byte 23 without a running status"},
      {"long delta", cat({hdr, track({{0xFF, 0xFF, 0xFF, 0xFF, 0x00}})}),
       "MIDI track 0: variable-length quantity at byte 22 is longer than 4 bytes"},
      {"cut delta", cat({hdr, track({{0x81}})}), "MIDI track 0: event at byte 22 runs past the end of the track"},
      {"cut note", cat({hdr, track({ev(0, {0x90, 0x3C})})}),
       "MIDI track 0: event at byte 23 runs past the end of the track"},
      {"status in data", cat({hdr, track({ev(0, {0x90, 0x3C, 0x80})})}),
       "MIDI track 0: data byte 0x80 at byte 25 is out of range"},
      {"meta past end", cat({hdr, track({ev(0, {0xFF, 0x01, 0x05, 'a'})})}),
       "MIDI track 0: event at byte 23 runs past the end of the track"},
      {"meta without type", cat({hdr, track({ev(0, {0xFF})})}),
       "MIDI track 0: event at byte 23 runs past the end of the track"},
      {"absurd sysex length", cat({hdr, track({ev(0, {0xF0, 0xFF, 0xFF, 0xFF, 0x7F})})}),
       "MIDI track 0: event at byte 23 runs past the end of the track"},
      {"cut sysex length", cat({hdr, track({ev(0, {0xF0, 0x80})})}),
       "MIDI track 0: event at byte 24 runs past the end of the track"},
      {"tempo 0", cat({hdr, track({set_tempo(0, 0)})}),
       "MIDI track 0: Set Tempo event at byte 23 gives 0 microseconds per quarter note"},
      {"short tempo", cat({hdr, track({ev(0, {0xFF, 0x51, 0x02, 0x07, 0xA1})})}),
       "MIDI track 0: Set Tempo event at byte 23 has length 2, expected 3"},
      {"short time signature", cat({hdr, track({ev(0, {0xFF, 0x58, 0x03, 4, 2, 24})})}),
       "MIDI track 0: Time Signature event at byte 23 has length 3, expected 4"},
      {"system common status", cat({hdr, track({ev(0, {0xF1, 0x00})})}),
       "MIDI track 0: unsupported status byte 0xF1 at byte 23"},
      {"error in second track", file(480, {end_of_track(0), ev(0, {0xF8})}),
       "MIDI track 1: unsupported status byte 0xF8 at byte 35"},
  };
  // Several cases share one message, so the label is what tells them apart in a failure.
  for (const auto& c : cases) {
    auto f = mf::parse(c.bytes);
    ASSERT_FALSE(f.ok()) << c.what;
    EXPECT_EQ(f.error().message, c.error) << c.what;
  }
}

// The header declares two tracks and each chunk its length, so no shorter prefix can be complete.
// Even a cut exactly between the tracks fails, because the second is missing.
TEST(MidiFile, EveryTruncationOfAFileIsAnError) {
  const Bytes whole = file(480, {cat({set_tempo(0, 500000), time_sig(0, 3, 2), ev(200, {0x90, 0x3C, 0x40}),
                                      ev(0, {0xF0, 0x02, 0x11, 0xF7}), end_of_track(0x4000)}),
                                 cat({ev(0, {0xB0, 0x07, 0x64}), end_of_track(1)})});
  // The whole file has to parse first; otherwise the loop below would succeed for bytes that were
  // wrong from the start.
  ASSERT_TRUE(mf::parse(whole).ok());
  for (size_t n = 0; n < whole.size(); ++n) {
    // The span shows the parser the first n bytes without copying them, beginning with none at
    // all.
    auto f = mf::parse(std::span(whole.data(), n));
    EXPECT_FALSE(f.ok()) << "prefix of " << n << " bytes";
  }
}

TEST(MidiFile, LoadReadsTheFileOrGivesTheSystemError) {
  const auto dir = std::filesystem::path(NUSK_BINARY_DIR) / "midi_file_test";
  std::filesystem::create_directories(dir);
  const Bytes bytes = file(96, {end_of_track(96)});
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before it is loaded. Binary mode keeps the bytes as they are.
  std::ofstream(dir / "one.mid", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto f = mf::load(dir / "one.mid");
  ASSERT_TRUE(f.ok()) << f.error().message;
  EXPECT_EQ(describe_all(*f), (std::vector<std::string>{"0@96:end"}));

  auto missing = mf::load(dir / "missing.mid");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  // A folder must give the system's own error and not pass for an empty or malformed file.
  auto folder = mf::load(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
}
