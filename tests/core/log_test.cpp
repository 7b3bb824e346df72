/*
 * Checks the program's log from the filter to the file on disk. Most tests send events through
 * nusk_core::log and read them back from a LogCapture, whose lines() carry the time and whose
 * entries() leave it out, so that entries can be compared exactly. Colours, number display,
 * escaping and clipping are also checked by calling their functions directly. The last test writes
 * to a file sink in a temporary home folder, and its fixture removes the sinks before that folder
 * is torn down.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/log.hpp"
#include "support/temp_home.hpp"

using nusk_core::LogCapture;
using nusk_core::LogLevel;

// Debug depends on the target: it passes for nusk_kivo and nusk_kivo_lib but not for
// nusk_ws_server. Trace is refused even for nusk_kivo, while Info and Warn pass for the other
// targets too.
TEST(Log, FilterLetsDebugThroughOnlyForTheProgramsOwnTargets) {
  struct Case {
    LogLevel level;
    const char* target;
    bool passes;
  } cases[] = {
      {LogLevel::Debug, "nusk_kivo_lib", true},   {LogLevel::Debug, "nusk_kivo", true},
      {LogLevel::Debug, "nusk_ws_server", false}, {LogLevel::Info, "nusk_ws_server::handlers", true},
      {LogLevel::Trace, "nusk_kivo", false},      {LogLevel::Warn, "nusk_core::songs", true},
      {LogLevel::Trace, "nusk_core", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nusk_core::log_enabled(c.level, c.target), c.passes) << c.target;
}

// Levels are padded on the left to five characters, the width of ERROR, so INFO follows the Z
// after two spaces. The Debug event is stopped by the filter, which leaves two lines of the three
// calls.
TEST(Log, LineFormatHasUtcMicrosecondsPaddedLevelAndTarget) {
  LogCapture cap;
  nusk_core::log(LogLevel::Info, "nusk_core::songs", "Saved song");
  nusk_core::log(LogLevel::Warn, "nusk_audio_engine::stream", "x");
  nusk_core::log(LogLevel::Debug, "nusk_ws_server", "dropped");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex re(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO nusk_core::songs: Saved song$)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
  EXPECT_EQ(cap.entries()[1], " WARN nusk_audio_engine::stream: x");
}

// In the terminal codes 31 is red, 2 is dim and 0 resets. The rfind with position 0 tests a
// prefix: the line must open with the dim code that covers the time.
TEST(Log, ColouredLineDimsTimeAndTargetAndColoursTheLevel) {
  auto line = nusk_core::format_log_line(LogLevel::Error, "nusk_kivo", "boom", true);
  EXPECT_NE(line.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("\x1b[2mnusk_kivo:\x1b[0m boom"), std::string::npos);
  EXPECT_EQ(line.rfind("\x1b[2m", 0), 0u);
  auto plain = nusk_core::format_log_line(LogLevel::Error, "nusk_kivo", "boom", false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

// Unlike the JSON writer, this form adds no ".0" to whole numbers and spells out large and small
// values without an exponent.
TEST(Log, DisplayOfFloatsIsShortestPlainText) {
  EXPECT_EQ(nusk_core::display_f64(48000.0), "48000");
  EXPECT_EQ(nusk_core::display_f64(44100.5), "44100.5");
  EXPECT_EQ(nusk_core::display_f64(1e-7), "0.0000001");
  EXPECT_EQ(nusk_core::display_f32(0.1f), "0.1");
  EXPECT_EQ(nusk_core::display_f64(-0.25), "-0.25");
  EXPECT_EQ(nusk_core::display_f64(1e21), "1000000000000000000000");
}

TEST(Log, ControlCharactersAreEscapedSoEveryEventStaysOneLine) {
  struct Case {
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      // A name that would forge a line of its own, and terminal codes.
      {"Saved song 'A\n2024-01-01T00:00:00.000000Z ERROR nusk_kivo: forged'",
       "Saved song 'A\\n2024-01-01T00:00:00.000000Z ERROR nusk_kivo: forged'"},
      {"x\x1b[2J\x1b]0;title\x07", "x\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {"a\rb\tc\x7f\x01", "a\\rb\\tc\\u{7f}\\u{1}"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"c1 \xc2\x9b" "2J \xc2\x85", "c1 \\u{9b}2J \\u{85}"},  // CSI and NEL as UTF-8
      // Text without control characters is left as it is: letters, no-break space, an escape
      // already written out.
      {"B\xc3\xbchne \xc2\xa0\xe2\x80\x94 \\n \xf0\x9f\x8e\xb8", "B\xc3\xbchne \xc2\xa0\xe2\x80\x94 \\n \xf0\x9f\x8e\xb8"},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    nusk_core::log(LogLevel::Info, "nusk_core::songs", c.message);
    ASSERT_EQ(cap.entries().size(), 1u);
    EXPECT_EQ(cap.entries()[0], " INFO nusk_core::songs: " + c.shown);
    // This holds because a backslash is not escaped itself. The price is that a typed \n and an
    // escaped line feed look the same in the log.
    EXPECT_EQ(nusk_core::escape_log_text(c.shown), c.shown) << "escaping twice changes nothing";
    // On the console, the only escape sequences are the colours around the time, level and target.
    std::string coloured = nusk_core::format_log_line(LogLevel::Info, "nusk_core::songs", c.message, true);
    // Takes out the three colour codes wherever they occur. An escape byte left from the message
    // would then show up in the comparison below.
    for (const char* sgr : {"\x1b[2m", "\x1b[0m", "\x1b[32m"})
      for (size_t at; (at = coloured.find(sgr)) != std::string::npos;) coloured.erase(at, std::string_view(sgr).size());
    // The time contains no space, so what follows the first one is the padded level, target and
    // message.
    EXPECT_EQ(coloured.substr(coloured.find(' ') + 1), cap.entries()[0]);
  }
}

// The default limit is 200 bytes, not characters, and the ellipsis comes on top of it. With 197
// letters and a four-byte character the text is 201 bytes; the cut would fall inside that
// character, so 197 letters remain.
TEST(Log, ClientTextIsCutOnACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";       // 2 bytes
  const std::string guitar = "\xf0\x9f\x8e\xb8";  // 4 bytes
  struct Case {
    std::string text;
    std::string clipped;
  };
  const Case cases[] = {
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + "\u2026"},
      {std::string(60000, 's'), std::string(200, 's') + "\u2026"},
      // Byte 200 falls inside a character: the whole character goes.
      {std::string(199, 'a') + e_acute + "b", std::string(199, 'a') + "\u2026"},
      {std::string(198, 'a') + e_acute + "b", std::string(198, 'a') + e_acute + "\u2026"},
      {std::string(197, 'a') + guitar, std::string(197, 'a') + "\u2026"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nusk_core::clip_text(c.text), c.clipped) << c.text.size();
  EXPECT_EQ(nusk_core::clip_text("abcdef", 3), "abc\u2026");
}

class LogFile : public nusk_test::TempHome {
 protected:
  void TearDown() override {
    nusk_core::clear_log_sinks();
    TempHome::TearDown();
  }
};

TEST_F(LogFile, RotatesAtItsSizeAndKeepsAFewOlderFiles) {
  const auto file = home_ / "nusk_kivo_2024-05-01_20-00-00.log";
  // The sink takes the largest file size in bytes and the number of older files to keep. Nine
  // lines of 101 bytes make 909; a tenth would make 1010.
  ASSERT_TRUE(nusk_core::add_file_sink(file, {1000, 2}).ok());
  // 100 lines of 100 bytes and a line feed each, the last with terminal codes in it: nine lines
  // fit in a file.
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(1000 + i);
    // The padding brings each line to 100 bytes as written. In the last one the escape byte grows
    // to six characters, so 29 x's replace 39: the size limit has to count the escaped text.
    nusk_core::log(LogLevel::Info, "nusk_core::songs",
                   "line " + n + (i == 99 ? "\x1b[31m" + std::string(29, 'x') : std::string(39, 'x')));
  }
  nusk_core::clear_log_sinks();

  const std::vector<std::filesystem::path> kept = {file, home_ / "nusk_kivo_2024-05-01_20-00-00.1.log",
                                                   home_ / "nusk_kivo_2024-05-01_20-00-00.2.log"};
  EXPECT_FALSE(std::filesystem::exists(home_ / "nusk_kivo_2024-05-01_20-00-00.3.log"));
  std::vector<std::string> lines;
  // The highest number is the oldest file, so going backwards reads the lines in the order they
  // were logged.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    ASSERT_TRUE(std::filesystem::exists(*it)) << *it;
    EXPECT_LE(std::filesystem::file_size(*it), 1000u) << *it;
    std::ifstream in(*it);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // The newest lines survive, in order, whole; the oldest went with the files no longer kept.
  ASSERT_EQ(lines.size(), 19u);
  // A hundred lines fill eleven files of nine and leave one line in the newest. The three kept
  // files hold 9 + 9 + 1 = 19 lines, numbered 1081 to 1099.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), 100u) << lines[i];
    EXPECT_NE(lines[i].find(" INFO nusk_core::songs: line " + std::to_string(1081 + i)), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines.back().find("\\u{1b}[31m"), std::string::npos);
  EXPECT_EQ(lines.back().find('\x1b'), std::string::npos);
}
