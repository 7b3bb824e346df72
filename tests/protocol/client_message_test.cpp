// Reading client requests: accepted forms and the exact error texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/protocol.hpp"

namespace {

using namespace nusk_ws_server::protocol;
using CM = ClientMessage;

// ErrorTexts puts this list between "expected " and the position, and compares the whole text. A
// kind added, renamed or moved in the reader's list therefore has to be changed here too, in the
// same place.
constexpr const char* kAllKinds =
    "one of `GetState`, `GetConfig`, `SetChannelVolume`, `SetChannelPan`, `SetMasterVolume`, "
    "`SetMasterPan`, `SetMute`, `SetSolo`, `SetChannelSendMute`, `SetChannelSendHidden`, "
    "`TransportPlay`, `TransportStop`, `TransportRecord`, `SetChannelEffects`, `TransportSeek`, "
    "`GetEffectPresets`, `Panic`, `ClearPanic`, `SetBusMute`, `SetBusVolume`, `ApproveAccess`, "
    "`RejectAccess`";

// One request text and the message it has to read as. The text is an owning string because the
// deep nesting case is joined at run time from a literal and two runs of brackets.
struct Accepted {
  std::string text;
  ClientMessage expected;
};

// A request may be an object with its tag in any position, or an array with the tag first and the
// fields in their fixed order. Unknown object fields are skipped, whatever they hold, which is why
// `TransportPlay` with a `position_secs` still reads as a plain `TransportPlay`.
TEST(ClientMessage, AcceptedForms) {
  // Only `eq` is set. The matching request gives `compressor` as null and leaves `reverb` out, so
  // null and a missing field must both read as "not set".
  EffectsConfig eq_only;
  // The values stand in member order: frequency, gain and Q for the low, mid and high bands. The
  // request writes most of them as whole numbers, so `"mid_gain_db":-2` has to arrive as -2.0f.
  eq_only.eq = EqConfig{true, 100.0f, 1.0f, 0.5f, 1000.0f, -2.0f, 1.0f, 8000.0f, 3.0f, 0.707f};
  const std::vector<Accepted> cases = {
      {R"({"type":"GetState"})", CM{CM::GetState{}}},
      {R"( {"extra":[1,{"a":null}],"type":"GetState","more":1} )", CM{CM::GetState{}}},
      {R"(["GetState"])", CM{CM::GetState{}}},
      {"\t\r\n{\"type\":\"GetConfig\"}\n", CM{CM::GetConfig{}}},
      {R"({"type":"SetMute","channel_id":0,"mute":true})", CM{CM::SetMute{0, true}}},
      {R"({"mute":true,"channel_id":0,"type":"SetMute"})", CM{CM::SetMute{0, true}}},
      {R"(["SetMute",0,true])", CM{CM::SetMute{0, true}}},
      {R"({"type":"SetMute","channel_id":1,"mute":false,"other":"x"})", CM{CM::SetMute{1, false}}},
      {R"({"type":"SetChannelVolume","channel_id":2,"bus_id":1,"volume":1})",
       CM{CM::SetChannelVolume{2, 1, 1.0f}}},
      {R"({"type":"SetChannelVolume","channel_id":18446744073709551615,"bus_id":0,"volume":0.1})",
       CM{CM::SetChannelVolume{18446744073709551615ull, 0, 0.1f}}},
      {R"({"type":"SetChannelPan","channel_id":0,"bus_id":3,"pan":-1e0})",
       CM{CM::SetChannelPan{0, 3, -1.0f}}},
      {R"({"type":"SetMasterVolume","channel_id":5,"volume":4})", CM{CM::SetMasterVolume{5, 4.0f}}},
      {R"({"type":"SetMasterPan","channel_id":5,"pan":0.25})", CM{CM::SetMasterPan{5, 0.25f}}},
      {R"({"type":"SetSolo","channel_id":2,"solo":true})", CM{CM::SetSolo{2, true}}},
      {R"(["SetChannelSendMute",1,2,true])", CM{CM::SetChannelSendMute{1, 2, true}}},
      {R"({"type":"SetChannelSendHidden","channel_id":1,"bus_id":2,"hidden":true})",
       CM{CM::SetChannelSendHidden{1, 2, true}}},
      {R"({"type":"TransportPlay","position_secs":3})", CM{CM::TransportPlay{}}},
      {R"({"type":"TransportStop"})", CM{CM::TransportStop{}}},
      {R"({"type":"TransportRecord"})", CM{CM::TransportRecord{}}},
      {R"({"type":"SetChannelEffects","channel_id":0,"effects":{}})",
       CM{CM::SetChannelEffects{0, EffectsConfig{}}}},
      {R"({"type":"SetChannelEffects","channel_id":0,"effects":{"eq":{"enabled":true,"low_freq":100,)"
       R"("low_gain_db":1,"low_q":0.5,"mid_freq":1000,"mid_gain_db":-2,"mid_q":1,"high_freq":8000,)"
       R"("high_gain_db":3,"high_q":0.707},"compressor":null}})",
       CM{CM::SetChannelEffects{0, eq_only}}},
      {R"({"type":"TransportSeek","position_secs":12})", CM{CM::TransportSeek{12.0}}},
      {R"(["TransportSeek",1.5e2])", CM{CM::TransportSeek{150.0}}},
      {R"({"type":"GetEffectPresets"})", CM{CM::GetEffectPresets{}}},
      {R"({"type":"Panic"})", CM{CM::Panic{}}},
      // 127 levels of nesting are still read.
      {R"({"type":"Panic","x":)" + std::string(126, '[') + std::string(126, ']') + "}", CM{CM::Panic{}}},
      {R"({"type":"ClearPanic"})", CM{CM::ClearPanic{}}},
      {R"({"type":"SetBusMute","bus_id":3,"mute":true})", CM{CM::SetBusMute{3, true}}},
      {R"({"type":"SetBusVolume","bus_id":3,"volume":0.5})", CM{CM::SetBusVolume{3, 0.5f}}},
      {R"({"type":"ApproveAccess","connection_id":"no-such-connection"})",
       CM{CM::ApproveAccess{"no-such-connection"}}},
      {R"(["RejectAccess","c\u00e9"])", CM{CM::RejectAccess{"c\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    // Adds the request text to a failure message, as the rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto r = parse_client_message(c.text);
    // This has to stop the test on failure, since the lines below read the value out of `r`. The
    // error text is evaluated only when the assertion fails, so `r.error()` is not touched on
    // success.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(r->type_name(), c.expected.type_name());
  }
}

// A request text and the full error message expected for it, position included where there is one.
struct Refused {
  std::string text;
  std::string error;
};

// The rows fix which error wins as well as its wording. With both fields of `SetChannelVolume`
// absent, the first one, `channel_id`, is reported.
TEST(ClientMessage, ErrorTexts) {
  const std::vector<Refused> cases = {
      // Field errors carry no position.
      {R"({"type":"SetMute","channel_id":0})", "missing field `mute`"},
      {R"({"type":"SetMute","mute":true})", "missing field `channel_id`"},
      {R"({"type":"SetChannelVolume"})", "missing field `channel_id`"},
      {R"({"type":"SetMute","channel_id":0,"mute":true,"mute":false})", "duplicate field `mute`"},
      {R"({"type":"SetMute","channel_id":1.0,"mute":true})",
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"type":"SetMute","channel_id":1e3,"mute":true})",
       "invalid type: floating point `1000.0`, expected usize"},
      {R"({"type":"SetMute","channel_id":-1,"mute":true})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type":"SetMute","channel_id":"0","mute":true})",
       "invalid type: string \"0\", expected usize"},
      {R"({"type":"SetMute","channel_id":0,"mute":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"SetMute","channel_id":0,"mute":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"SetMasterVolume","channel_id":0,"volume":"1"})",
       "invalid type: string \"1\", expected f32"},
      {R"({"type":"SetMasterVolume","channel_id":0,"volume":[]})",
       "invalid type: sequence, expected f32"},
      {R"({"type":"TransportSeek","position_secs":{}})", "invalid type: map, expected f64"},
      {R"({"type":"ApproveAccess","connection_id":5})",
       "invalid type: integer `5`, expected a string"},
      {R"(["TransportSeek"])",
       "invalid length 0, expected struct variant ClientMessage::TransportSeek with 1 element"},
      {R"(["SetMute",0])",
       "invalid length 1, expected struct variant ClientMessage::SetMute with 2 elements"},
      {R"(["SetMute",0,true,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["TransportSeek",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["GetState",1])", "invalid length 1, expected 0 elements in sequence"},
      // A field error is met before the trailing characters are.
      {R"({"type":"SetMute"} x)", "missing field `channel_id`"},
      // Errors met while the text is read carry the position.
      {R"({"type":"setmute"})",
       std::string("unknown variant `setmute`, expected ") + kAllKinds + " at line 1 column 17"},
      {R"({"channel_id":0})", "missing field `type` at line 1 column 15"},
      {"[]", "missing field `type` at line 1 column 1"},
      {R"({"type":"GetState","type":"GetState"})", "duplicate field `type` at line 1 column 25"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":"GetState"} x)", "trailing characters at line 1 column 21"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ClientMessage at line 1 column 1"},
      {R"("GetState")",
       "invalid type: string \"GetState\", expected internally tagged enum ClientMessage at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"type":"GetState",})", "trailing comma at line 1 column 20"},
      {R"({"type" "GetState"})", "expected `:` at line 1 column 9"},
      {"{\"type\":\"Get\nState\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // The tag is read directly: a nested value in its place is no identifier.
      {"[[\"GetState\"]]", "invalid type: sequence, expected variant identifier at line 1 column 1"},
      // 128 levels of nesting: the object and 127 arrays.
      {R"({"type":"GetState","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 150"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_client_message(c.text);
    // The message is written back as JSON only when the assertion fails, which is exactly when `r`
    // holds a message to show.
    ASSERT_FALSE(r.ok()) << client_message_to_json(*r);
    // The whole text is compared, so a change of quoting, number format or column fails here.
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Whatever form a request came in, it is written as an object with the tag first and the fields in
// their fixed order. Unknown fields are gone after the round trip.
TEST(ClientMessage, WritesBackInObjectForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Numbers change form too: a volume read from `1` is written as `1.0`, and 0.1 comes back as
  // `0.1` from the float `pan` and from the double `position_secs` alike. Effects that are not set
  // are written out as null, so `{}` grows to three null entries.
  const Case cases[] = {
      {R"(["SetMute",0,true])", R"({"type":"SetMute","channel_id":0,"mute":true})"},
      {R"({"volume":1,"bus_id":1,"channel_id":2,"type":"SetChannelVolume"})",
       R"({"type":"SetChannelVolume","channel_id":2,"bus_id":1,"volume":1.0})"},
      {R"({"type":"SetMasterPan","channel_id":0,"pan":0.1})",
       R"({"type":"SetMasterPan","channel_id":0,"pan":0.1})"},
      {R"({"type":"TransportSeek","position_secs":0.1})",
       R"({"type":"TransportSeek","position_secs":0.1})"},
      {R"({"type":"Panic","x":1})", R"({"type":"Panic"})"},
      {R"({"type":"SetChannelEffects","channel_id":1,"effects":{}})",
       R"({"type":"SetChannelEffects","channel_id":1,"effects":{"eq":null,"compressor":null,"reverb":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parse_client_message(c.in);
    // Stops before the write below, which needs a parsed message.
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(client_message_to_json(*r), c.out);
  }
}

}  // namespace
