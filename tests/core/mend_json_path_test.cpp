// A syntax error inside the value of a member that no field takes carries that member's path in
// a REST body's error, as every other error inside a value does.
#include <gtest/gtest.h>

#include "core/types.hpp"
#include "json_support.hpp"

using nusk_core::types::ServerConfig;

TEST(JsonRestPath, ErrorsInsideUnknownMembersNameTheMember) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {R"({"ws_port":1,"foo":[1,})", "ERR: foo: expected value at line 1 column 23"},
      {R"({"foo":{"a":[1,2,}]},"ws_port":1})", "ERR: foo: expected value at line 1 column 18"},
      {R"({"ws_port":1,"stream_config":{"sample_rate":48000,"buffer_size":128,"input_channels":2,)"
       R"("output_channels":8,"extra":"\q"}})",
       "ERR: stream_config.extra: invalid escape at line 1 column 118"},
      {R"({"ws_port":1,"tempo_source":{"type":"Manual","bpm":1,"x":[}})",
       "ERR: tempo_source.x: expected value at line 1 column 59"},
      // The member's value itself, not the text between key and value: as for known keys.
      {R"({"ws_port":1,"foo" 1})", "ERR: expected `:` at line 1 column 20"},
      {R"({"ws_port" 1})", "ERR: expected `:` at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(rest<ServerConfig>(c.in), c.out) << c.in;
  // Outside REST bodies no path is kept.
  EXPECT_EQ(roundtrip<ServerConfig>(R"({"ws_port":1,"foo":[1,})"), "ERR: expected value at line 1 column 23");
}
