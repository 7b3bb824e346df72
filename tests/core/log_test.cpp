#include <gtest/gtest.h>

#include <regex>

#include "core/log.hpp"

using nusk_core::LogCapture;
using nusk_core::LogLevel;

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

TEST(Log, ColouredLineDimsTimeAndTargetAndColoursTheLevel) {
  auto line = nusk_core::format_log_line(LogLevel::Error, "nusk_kivo", "boom", true);
  EXPECT_NE(line.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("\x1b[2mnusk_kivo:\x1b[0m boom"), std::string::npos);
  EXPECT_EQ(line.rfind("\x1b[2m", 0), 0u);
  auto plain = nusk_core::format_log_line(LogLevel::Error, "nusk_kivo", "boom", false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

TEST(Log, DisplayOfFloatsIsShortestPlainText) {
  EXPECT_EQ(nusk_core::display_f64(48000.0), "48000");
  EXPECT_EQ(nusk_core::display_f64(44100.5), "44100.5");
  EXPECT_EQ(nusk_core::display_f64(1e-7), "0.0000001");
  EXPECT_EQ(nusk_core::display_f32(0.1f), "0.1");
  EXPECT_EQ(nusk_core::display_f64(-0.25), "-0.25");
  EXPECT_EQ(nusk_core::display_f64(1e21), "1000000000000000000000");
}
