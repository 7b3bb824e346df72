/*
 * Checks how a region list in delimited text becomes named start and end times in seconds. The
 * parser first checks the tempo, then turns the start and end of each usable line from
 * bar.beat.hundredths into seconds, and finally sorts the regions by start. Seconds come either
 * from a fixed tempo or from a parsed MIDI tempo map, and the two differ for positions before bar
 * 1. A line with too few fields is skipped, but one unreadable position fails the whole list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/json/json.hpp"
#include "core/paths.hpp"
#include "core/regions.hpp"
#include "support/midi_file_bytes.hpp"

namespace regions = nusk_core::regions;
using nusk_core::tempo::ParsedTempoMap;
using nusk_core::types::TempoSource;
using regions::Region;
using namespace smf_bytes;

namespace {

TempoSource manual(double bpm, uint8_t num) { return TempoSource{TempoSource::Manual{bpm, num, 4}}; }
// The source alone is not enough: the parsed map is passed to the parser separately, and without
// it the call fails.
const TempoSource kMidi{TempoSource::MidiFile{"tempo.mid"}};

// Goes through the real MIDI parser, so the maps used here are ones that a file could produce.
ParsedTempoMap map_of(const Bytes& bytes) {
  auto f = nusk_core::midi_file::parse(bytes);
  EXPECT_TRUE(f.ok()) << f.error().message;
  return std::move(*ParsedTempoMap::from_midi(*f));
}

// EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the empty
// list keeps the caller from reading a result that isn't there.
std::vector<Region> parse_ok(std::string_view text, const TempoSource& src, const ParsedTempoMap* map = nullptr) {
  auto r = regions::parse_regions_csv(text, src, map);
  EXPECT_TRUE(r.ok()) << r.error().message;
  return r.ok() ? *r : std::vector<Region>{};
}

// An unexpected success returns an empty string, so the caller's comparison with a message fails
// too.
std::string parse_error(std::string_view text, const TempoSource& src, const ParsedTempoMap* map = nullptr) {
  auto r = regions::parse_regions_csv(text, src, map);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error().message;
}

}  // namespace

TEST(RegionsCsv, ReadsBothDelimitersCommentsAndShortLines) {
  // A ';' anywhere in a line makes it the delimiter, which lets "Chorus, part 2" keep its comma.
  // The length column is ignored, so "x" does no harm, and so are fields after the color.
  const std::string text =
      "#,Name,Start,End,Length,Color\r\n"
      "\n"
      "  1,Intro,1.1.00,5.1.00,4.0.00,#FF0000  \r\n"
      "2;Verse;5.1;9.3.50;x;blue\n"
      "3,Bridge,9.1,13.1,4.0\n"                       // five fields: skipped
      "7,Intro; reprise,1.1,5.1,4.0,red\n"            // split at ";" instead: too few fields
      "6;Chorus, part 2; 13.1 ;17.1;4.0; green ;extra\n"
      "   # indented comment, 1.1\n"
      "8,\t,9.2.zz,2.1,0, ";                          // hundredths that are no number read 0
  const auto got = parse_ok(text, manual(120, 4));
  // At 120 bpm in 4/4 a beat lasts 0.5 s and a bar 2 s, so 9.3.50 is 8 bars, 2 beats and half a
  // beat: 16 + 1 + 0.25 = 17.25. The unnamed region comes last in the text but third here, by its
  // start. Its end lies before its start, which is accepted.
  const std::vector<Region> want = {
      {"Intro", 0.0, 8.0, "#FF0000"},
      {"Verse", 8.0, 17.25, "blue"},
      {"", 16.5, 2.0, ""},
      {"Chorus, part 2", 24.0, 32.0, "green"},
  };
  EXPECT_EQ(got, want);
}

TEST(RegionsCsv, PositionsThatCannotBeReadFailTheWholeList) {
  // The bar and beat must be finite decimal numbers, so "inf", "nan", hex and the overflowing
  // 1e999 are refused. A comma in a name on a comma-delimited line shifts the fields, which is why
  // "part 2" is read as the start position.
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"4,Solo,x.1,13.1,4.0,red", "Invalid measure number"},
      {"4,Solo,1.x,13.1,4.0,red", "Invalid beat number"},
      {"4,Solo,1.1,13.y,4.0,red", "Invalid beat number"},  // the end position fails too
      {"5,Outro,17,21.1,4.0,red", "Invalid position format: 17"},
      {"5,Outro, 17 ,21.1,4.0,red", "Invalid position format: 17"},
      {"5,Outro,,21.1,4.0,red", "Invalid position format: "},
      {"6,Chorus, part 2,13.1,17.1,4.0,green", "Invalid position format: part 2"},
      {"6;Chorus;1 .1;2.1;0;red", "Invalid measure number"},  // white space inside a part
      {"6;Chorus;1..1;2.1;0;red", "Invalid beat number"},
      {"6;Chorus;inf.1;2.1;0;red", "Invalid measure number"},
      {"6;Chorus;nan.1;2.1;0;red", "Invalid measure number"},
      {"6;Chorus;0x10.1;2.1;0;red", "Invalid measure number"},
      {"6;Chorus;1e999.1;2.1;0;red", "Invalid measure number"},
      {"6;Chorus;1e.1;2.1;0;red", "Invalid measure number"},
  };
  for (const auto& c : cases) {
    // A good line before the bad one is not returned either.
    const std::string text = std::string("1,Intro,1.1,2.1,1,red\n") + c.line + "\n";
    EXPECT_EQ(parse_error(text, manual(120, 4)), c.error) << c.line;
  }
  auto r = regions::parse_regions_csv("4,Solo,x.1,13.1,4.0,red", manual(120, 4), nullptr);
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().cause);
  // The outer message says which part failed, and the cause says why.
  EXPECT_EQ(r.error().cause->message, "invalid float literal");
}

TEST(RegionsCsv, NumbersAreDecimalWithSignAndExponent) {
  struct Case {
    const char* pos;
    double secs;  // at 120 bpm in 4/4
  } cases[] = {
      {"1.1", 0.0},    {"2.1", 2.0},     {"1e0.1", 0.0},  {"+3.1", 4.0},   {"1.3.50", 1.25},
      {"1.1.7.9", 0.035}, {"1E1.1", 18.0}, {"0.1", -2.0},  {"-1.1", -4.0},  {"1.0", -0.5},
      {"1.1.1e999", 0.0}, {"1.1e-999.0", -0.5}, {"002.01.100", 2.5},
  };
  for (const auto& c : cases) {
    auto secs = regions::bar_position_to_secs(c.pos, 120, 4);
    ASSERT_TRUE(secs.ok()) << c.pos << ": " << secs.error().message;
    EXPECT_DOUBLE_EQ(*secs, c.secs) << c.pos;
  }
  auto three = regions::bar_position_to_secs("3.2", 90, 3);  // (60/90) * (3*2 + 1)
  ASSERT_TRUE(three.ok());
  // Compared exactly, so the seconds per beat must be computed first and then multiplied by the
  // beat count.
  EXPECT_EQ(*three, (60.0 / 90) * 7);
}

// Even empty text fails with a bad tempo, so the error does not depend on what the list holds.
TEST(RegionsCsv, TempoIsCheckedBeforeAnyLine) {
  EXPECT_EQ(parse_error("", manual(0, 4)), "Invalid tempo: BPM=0, time_sig_num=4");
  EXPECT_EQ(parse_error("", manual(-2.5, 4)), "Invalid tempo: BPM=-2.5, time_sig_num=4");
  EXPECT_EQ(parse_error("", manual(120, 0)), "Invalid tempo: BPM=120, time_sig_num=0");
  // NaN compares false with everything, so a plain "bpm <= 0" check would let it through.
  EXPECT_EQ(parse_error("", manual(std::nan(""), 3)), "Invalid tempo: BPM=NaN, time_sig_num=3");
  EXPECT_EQ(parse_error("1,A,1.1,2.1,1,red", kMidi), "MIDI tempo map not loaded for regions");
  EXPECT_TRUE(parse_ok("# only a comment\n", manual(120, 4)).empty());
}

TEST(RegionsCsv, TempoMapConvertsPositionsAndClampsBeforeTheStart) {
  // 3/4 at 60 bpm: a bar is three seconds.
  const auto map = map_of(file(480, {cat({set_tempo(0, 1000000), time_sig(0, 3, 2), end_of_track(0)})}));
  // 3.2.50 is 2 bars, 1 beat and half a beat: 6 + 1 + 0.5 = 7.5. Bar 0 and beat 0 lie before the
  // start and become 0.0 here, where a fixed tempo gives negative times.
  const auto got = parse_ok("1,A,2.1,3.2.50,0,red\n2,B,0.1,1.0,0,blue\n", kMidi, &map);
  const std::vector<Region> want = {{"B", 0.0, 0.0, "blue"}, {"A", 3.0, 7.5, "red"}};
  EXPECT_EQ(got, want);
  auto secs = regions::bar_position_to_secs_midi("x.1", map);
  ASSERT_FALSE(secs.ok());
  EXPECT_EQ(secs.error().message, "Invalid measure number");
}

// A fixed tempo does not clamp, so "Early" in bar 0 starts at -2 s and comes first.
TEST(RegionsCsv, SortsByStartStablyWithNegativeZeroFirst) {
  const std::string text =
      "1,Late,9.1,10.1,0,a\n"
      "2,First,1.1,2.1,0,b\n"
      "3,Early,0.1,1.1,0,c\n"
      "4,Same,1.1,3.1,0,d\n";  // same start as First: stays after it
  std::vector<std::string> names;
  for (const auto& r : parse_ok(text, manual(120, 4))) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Early", "First", "Same", "Late"}));

  // At a huge tempo a tiny negative offset underflows to -0.0, which sorts before +0.0.
  const auto zeros = parse_ok("1,Pos,1.1,2.1,0,a\n2,Neg,1.1.-5e-322,2.1,0,b\n", manual(6e11, 4));
  ASSERT_EQ(zeros.size(), 2u);
  // Plain "<" treats -0.0 and +0.0 as equal, and a stable sort would then leave "Pos" first. The
  // order has to look at the sign.
  EXPECT_EQ(zeros[0].name, "Neg");
  // Comparing with == could not tell the two zeros apart.
  EXPECT_TRUE(std::signbit(zeros[0].start_secs));
  EXPECT_EQ(zeros[1].name, "Pos");
}

TEST(RegionsCsv, JsonFormIsNameStartEndColor) {
  const std::vector<Region> list = {{"Intro", 0.0, 8.0, "#FF0000"}, {"Verse \"A\"", 8.0, 17.25, ""}};
  // Whole seconds keep their ".0", and the text is compared exactly, so key order and spacing are
  // part of the format.
  EXPECT_EQ(nusk_core::json::to_string(list),
            R"([{"name":"Intro","start_secs":0.0,"end_secs":8.0,"color":"#FF0000"},)"
            R"({"name":"Verse \"A\"","start_secs":8.0,"end_secs":17.25,"color":""}])");
  auto back = nusk_core::json::parse<std::vector<Region>>(nusk_core::json::to_string(list));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, list);
}
