// The JSON text reader's syntax errors and positions, the number and string rules of the writers,
// nesting limits, and the buffered value.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>
#include <limits>

#include "core/audio_types.hpp"
#include "core/json/json.hpp"
#include "core/json/number.hpp"
#include "json_support.hpp"

using nusk_core::json::Value;

namespace {
// Value takes any JSON shape, so an error from here comes from the text itself and not from a
// mismatch with a C++ type.
std::string any(std::string_view text) { return roundtrip<Value>(text); }
}  // namespace

TEST(JsonText, SyntaxErrorsCarryTheReadersPosition) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "ERR: EOF while parsing a value at line 1 column 0"},
      {"   ", "ERR: EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "ERR: trailing characters at line 1 column 9"},
      {"[1,2", "ERR: EOF while parsing a list at line 1 column 4"},
      {"{\"a\"", "ERR: EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "ERR: expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "ERR: expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "ERR: expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "ERR: key must be a string at line 1 column 2"},
      {"[1,]", "ERR: trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "ERR: trailing comma at line 1 column 8"},
      {"\"ab", "ERR: EOF while parsing a string at line 1 column 3"},
      {"\"\\x\"", "ERR: invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "ERR: invalid escape at line 1 column 6"},
      {"\"a\tb\"", "ERR: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "ERR: unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "ERR: lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "ERR: invalid unicode code point at line 1 column 2"},
      {"01", "ERR: invalid number at line 1 column 2"},
      {"1.", "ERR: EOF while parsing a value at line 1 column 2"},
      {"1.x", "ERR: invalid number at line 1 column 3"},
      {"1e", "ERR: EOF while parsing a value at line 1 column 2"},
      {"-x", "ERR: invalid number at line 1 column 2"},
      {"1e400", "ERR: number out of range at line 1 column 5"},
      {"nul", "ERR: EOF while parsing a value at line 1 column 3"},
      {"trux", "ERR: expected ident at line 1 column 4"},
      {"x", "ERR: expected value at line 1 column 1"},
      {"[\n  1,\n  ?]", "ERR: expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(any(c.in), c.out) << c.in;
}

TEST(JsonText, ValidTextReadsIntoAValueInDocumentOrder) {
  EXPECT_EQ(any(" {\"b\":[1,-2,3.5,true,null],\"a\":\"x\\u00e9\\n\",\"b\":{}} "),
            R"({"b":[1,-2,3.5,true,null],"a":"xé\n","b":{}})");
  // The two halves of a surrogate pair join into one character: 0x10000 + (0x3C << 10) + 0x3B8 =
  // 0x1F3B8, four bytes in UTF-8.
  EXPECT_EQ(any("\"\\ud83c\\udfb8\""), "\"\xF0\x9F\x8E\xB8\"");
  // An integer zero has no sign, so -0 must be held as a floating-point value to keep it.
  EXPECT_EQ(any("-0"), "-0.0");
  // 2^64 - 1 is the largest unsigned 64-bit value and stays exact. One more falls back to a double
  // and is written with an exponent. At the other end -2^63 still fits a signed integer.
  EXPECT_EQ(any("18446744073709551615"), "18446744073709551615");
  EXPECT_EQ(any("18446744073709551616"), "1.8446744073709552e+19");
  EXPECT_EQ(any("-9223372036854775808"), "-9223372036854775808");
  // A magnitude too small for a double reads as zero, while one too large, like 1e400 above, is an
  // error.
  EXPECT_EQ(any("1e-400"), "0.0");
}

// The 128th open level is refused at its own bracket, hence column 128.
TEST(JsonText, NestingDeeperThan127FailsWithoutRecursingFurther) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(any(ok).substr(0, 4), "[[[[");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(any(deep), "ERR: recursion limit exceeded at line 1 column 128");
  // A huge nesting in a skipped member must fail the same way, not exhaust the stack.
  std::string skipped = "{\"x\":" + std::string(100000, '[');
  // The object is level 1, so 126 arrays still fit and the 127th is refused. The five bytes before
  // the brackets put it at column 5 + 127 = 132.
  EXPECT_EQ(roundtrip<nusk_core::audio_types::Bus>(skipped),
            "ERR: recursion limit exceeded at line 1 column 132");
}

// The digits are the fewest that identify the value at its own width: 0.1f gives "0.1", but the
// same value widened to a double needs 0.10000000149011612. The widths also change to an exponent
// at different sizes: 1e-6 is still fixed for a float and already 1e-6 for a double, and 1e13
// against 1e16 at the upper end. NaN and infinity become null, since JSON has no number for them.
TEST(JsonNumbers, FloatsAreShortestAtTheirOwnWidth) {
  using nusk_core::json::format_f32;
  using nusk_core::json::format_f64;
  struct F32 {
    float v;
    const char* s;
  } f32[] = {
      {1.0f, "1.0"},         {0.1f, "0.1"},          {200.0f, "200.0"},     {-0.0f, "-0.0"},
      {0.7f, "0.7"},         {1e-6f, "0.000001"},    {1e-7f, "1e-7"},       {9.999999e12f, "9999999000000.0"},
      {1e13f, "1e+13"},      {2.5e13f, "2.5e+13"},   {0.70710677f, "0.70710677"},
      {-1.5e-9f, "-1.5e-9"}, {3.4028235e38f, "3.4028235e+38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"}, {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : f32) EXPECT_EQ(format_f32(c.v), c.s);
  struct F64 {
    double v;
    const char* s;
  } f64[] = {
      {0.1, "0.1"},       {1e-5, "0.00001"},  {1e-6, "1e-6"},  {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {48000, "48000.0"}, {0.699999988079071, "0.699999988079071"},
      {static_cast<double>(0.1f), "0.10000000149011612"}, {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : f64) EXPECT_EQ(format_f64(c.v), c.s);
}

// Whole numbers take a shorter path than other values; their text must be what the general rules
// give: the shortest fixed-notation digits std::to_chars finds, with ".0", up to the largest
// width at which every whole number is exact, and the general layout just beyond it.
TEST(JsonNumbers, WholeNumbersMatchTheShortestDigits) {
  using nusk_core::json::format_f32;
  using nusk_core::json::format_f64;
  // Without a precision, to_chars gives the shortest digits that read back to the same value, and
  // no point for a whole number: 200 gives "200", then "200.0".
  const auto fixed = [](auto v) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    return s.find('.') == std::string::npos ? s + ".0" : s;
  };
  // Up to 2^24 a float holds each whole number exactly. The odd step makes the samples alternate
  // between even and odd.
  for (int64_t i = -(1 << 24); i <= (1 << 24); i += 997) {
    const auto f = static_cast<float>(i);
    ASSERT_EQ(format_f32(f), fixed(f)) << i;
    ASSERT_EQ(format_f64(static_cast<double>(i)), fixed(static_cast<double>(i))) << i;
    // Neighbours that are not whole take the general path and read the same way.
    const float up = std::nextafter(f, 1e30f);
    // Beyond 2^23 floats lie at least 1 apart, so the neighbour is whole too and is passed over.
    if (up != std::floor(up)) {
      ASSERT_EQ(format_f32(up), fixed(up)) << i;
    }
  }
  // 123456792 is exact as a float, yet eight digits identify it, so the ninth place is filled with
  // 0: 123456790.0. The double needs all nine digits.
  struct Case {
    double v;
    const char* f32;
    const char* f64;
  } cases[] = {
      {0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1, "1.0", "1.0"},
      {-18, "-18.0", "-18.0"},
      {16777215, "16777215.0", "16777215.0"},
      {16777216, "16777216.0", "16777216.0"},
      {16777218, "16777218.0", "16777218.0"},
      {123456792, "123456790.0", "123456792.0"},
      {9007199254740991.0, "9.007199e+15", "9007199254740991.0"},
      {9007199254740992.0, "9.007199e+15", "9007199254740992.0"},
      {9007199254740994.0, "9.007199e+15", "9007199254740994.0"},
      {1e16, "1e+16", "1e+16"},
      {4294967296.0, "4294967300.0", "4294967296.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(static_cast<float>(c.v)), c.f32) << c.v;
    EXPECT_EQ(format_f64(c.v), c.f64) << c.v;
  }
}

// The explicit length 17 counts the bytes. DEL, the two bytes of é and the slash pass through
// unescaped.
TEST(JsonStrings, EscapesAsTheWriterDoes) {
  std::string out;
  nusk_core::json::append_string(out, std::string("a\"b\\c\td\x01\x1f\b\f\n\r\x7f\xC3\xA9/", 17));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\td\\u0001\\u001f\\b\\f\\n\\r\x7f\xC3\xA9/\"");
  // Text that needs no escape is copied whole; the empty string, a long one, and a key's ":".
  out.clear();
  // Each call adds to the end of the same string, with the third argument placed after the closing
  // quote.
  nusk_core::json::append_string(out, "", ":");
  nusk_core::json::append_string(out, std::string(300, 'x') + "\xC3\xA9");
  nusk_core::json::append_string(out, "a\n", ": ");
  EXPECT_EQ(out, "\"\":\"" + std::string(300, 'x') + "\xC3\xA9\"\"a\\n\": ");
}

TEST(JsonWriters, IndentedAndCompactLayouts) {
  auto v = nusk_core::json::parse_value(R"({"a":[],"b":{},"c":[1,{"d":null}]})");
  // A failed parse must stop the test here, because the next line dereferences the result.
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(nusk_core::json::to_string_indented(*v),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ]\n}");
}
