// Numbers read and written the same whatever the process locale: GTK sets the locale from the
// environment at start-up, and a comma-decimal locale must not change a single number.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <optional>
#include <string>

#include "core/json/number.hpp"
#include "core/regions.hpp"
#include "json_support.hpp"

using nusk_core::json::Value;

namespace {

// Switches the whole process (every category) to a locale whose decimal separator is a comma for
// the test's length, and back afterwards. The test is skipped when no such locale is installed
// (scripts/bootstrap installs de_DE.UTF-8).
class CommaLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::setlocale(LC_ALL, nullptr);
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (std::setlocale(LC_ALL, name) != nullptr && std::string(std::localeconv()->decimal_point) == ",")
        return;
    }
    std::setlocale(LC_ALL, saved_.c_str());
    GTEST_SKIP() << "no comma-decimal locale is installed (run scripts/bootstrap)";
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

std::string any(std::string_view text) { return roundtrip<Value>(text); }

}  // namespace

TEST_F(CommaLocale, JsonNumbersReadAndWriteWithAPoint) {
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0.75", "0.75"},
      {"[-2.5,1.5e3,1E-2,3.0]", "[-2.5,1500.0,0.01,3.0]"},
      {R"({"bpm":120.25})", R"({"bpm":120.25})"},
      {"1,5", "ERR: trailing characters at line 1 column 2"},
      {"1e400", "ERR: number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(any(c.in), c.out) << c.in;
  EXPECT_EQ(roundtrip<float>("0.1"), "0.1");
  EXPECT_EQ(read_ok<double>("0.75"), 0.75);
  EXPECT_EQ(nusk_core::json::format_f64(1234.5), "1234.5");
  EXPECT_EQ(nusk_core::json::format_f32(-0.125f), "-0.125");
}

TEST_F(CommaLocale, RegionPositionsReadAsInTheClassicLocale) {
  const double beat = 60.0 / 90.5;
  auto at = nusk_core::regions::bar_position_to_secs("2.1.50", 90.5, 4);
  ASSERT_TRUE(at.ok()) << at.error().message;
  EXPECT_EQ(*at, beat * (4 + 0 + 0.5));
  at = nusk_core::regions::bar_position_to_secs("+1e1.1.0", 120, 4);
  ASSERT_TRUE(at.ok()) << at.error().message;
  EXPECT_EQ(*at, 0.5 * 36);
  EXPECT_FALSE(nusk_core::regions::bar_position_to_secs("1e400.1.0", 120, 4).ok());
}

// Text past the range of a double: a magnitude too large is refused, one too small reads as a zero
// of the text's sign (the digits before and after the point and the exponent all count).
TEST(NumberText, OutOfRangeMagnitudesSplitIntoTooLargeAndZero) {
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"0.01e311", std::nullopt},
      {"100000e304", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1000e-327", 0.0},
      {"0.00001e-320", 0.0},
      {"0.001e311", 1e308},
      {"5e-324", 5e-324},
      {"0e99999999999999999999", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    const auto got = nusk_core::json::f64_from_text(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.in;
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.in;
  }
}
