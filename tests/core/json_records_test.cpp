// JSON forms of the shared records: accepted forms, defaults, omissions and every error text.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "core/audio_types.hpp"
#include "core/json/json.hpp"
#include "core/types.hpp"
#include "json_support.hpp"

using namespace nusk_core::audio_types;
using namespace nusk_core::types;
using nusk_core::json::Value;

namespace {
using Reader = std::string (*)(std::string_view);
// One table row. Each instantiation of the reader templates has the same signature, so rows for
// different record types can share a table.
struct Case {
  Reader read;
  const char* in;
  // Holds either the JSON the record is written back as or an error text starting with "ERR: ".
  // The comparison covers the whole string, so key order, number format and column all count.
  const char* out;
};
// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it. The input is
// printed because the rows have no names of their own.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.out) << c.in;
}

// Nine of the eleven ChannelState members: `effects` and `is_click` are left out so that their
// defaults come into play. `pan` and `peak_r` are written as integers to show that float fields
// take them and write them back as 0.0 and 1.0.
const char* kChannel9 =
    R"({"id":3,"name":"Vox","volume":0.7,"pan":0,"mute":false,"solo":true,"sends":[],"peak_l":0.5,"peak_r":1})";
}  // namespace

// An array is read by position, and trailing members with defaults may be missing, so nine
// elements give the same channel as the nine-member object. `effects` is written even when its
// slots are empty, while `is_click` appears only when true. The unknown `color` key is dropped
// without an error.
TEST(MixerStateJson, ObjectAndArrayFormsDefaultsAndOmissions) {
  check({
      {roundtrip<ChannelState>, kChannel9,
       R"({"id":3,"name":"Vox","volume":0.7,"pan":0.0,"mute":false,"solo":true,"sends":[],"peak_l":0.5,"peak_r":1.0,"effects":{"eq":null,"compressor":null,"reverb":null}})"},
      {roundtrip<ChannelState>, R"([3,"Vox",0.7,0,false,true,[],0.5,1])",
       R"({"id":3,"name":"Vox","volume":0.7,"pan":0.0,"mute":false,"solo":true,"sends":[],"peak_l":0.5,"peak_r":1.0,"effects":{"eq":null,"compressor":null,"reverb":null}})"},
      {roundtrip<ChannelState>,
       R"({"color":"red","id":0,"name":"CLICK","volume":1,"pan":0,"mute":false,"solo":false,"sends":[],"peak_l":0,"peak_r":0,"is_click":true})",
       R"({"id":0,"name":"CLICK","volume":1.0,"pan":0.0,"mute":false,"solo":false,"sends":[],"peak_l":0.0,"peak_r":0.0,"effects":{"eq":null,"compressor":null,"reverb":null},"is_click":true})"},
      {roundtrip<BusSend>, R"({"bus_id":1,"volume":0.5,"pan":-1})",
       R"({"bus_id":1,"volume":0.5,"pan":-1.0,"mute":false,"hidden":false})"},
      {roundtrip<Bus>, R"([2,"FOH",1.5])", R"({"id":2,"name":"FOH","volume":1.5,"mute":false})"},
      {roundtrip<MixerState>, R"({"channels":[],"buses":[]})", R"({"channels":[],"buses":[]})"},
  });
}

// Columns show where reading stopped. A scalar of the wrong type is reported at its last
// character: the null in `{"id":1,"effects":null}` ends at column 22. A repeated key is reported
// at its closing quote, before its value is read. A missing field is reported just before the
// closing brace, and a wrong container just before it opens. The value 1e39 is a valid number but
// beyond the largest f32, about 3.4e38, so it is an invalid value rather than an invalid type.
TEST(MixerStateJson, ErrorTexts) {
  check({
      {roundtrip<ChannelState>, R"({"id":1,"effects":null})",
       "ERR: invalid type: null, expected struct EffectsConfig at line 1 column 22"},
      {roundtrip<ChannelState>, R"({"is_click":null})", "ERR: invalid type: null, expected a boolean at line 1 column 16"},
      {roundtrip<BusSend>, R"({"pan":1,"pan":1})", "ERR: duplicate field `pan` at line 1 column 14"},
      {roundtrip<ChannelState>, R"({"name":"x","volume":1})", "ERR: missing field `id` at line 1 column 22"},
      {roundtrip<ChannelState>, R"([1,"x",1])",
       "ERR: invalid length 3, expected struct ChannelState with 11 elements at line 1 column 8"},
      {roundtrip<Bus>, R"({"id":-1})", "ERR: invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {roundtrip<Bus>, R"({"id":1.0})", "ERR: invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {roundtrip<Bus>, R"({"id":1,"name":"a","volume":"1"})",
       "ERR: invalid type: string \"1\", expected f32 at line 1 column 31"},
      {roundtrip<Bus>, R"({"id":1,"name":"a","volume":1e39})",
       "ERR: invalid value: floating point `1e+39`, expected f32 at line 1 column 32"},
      {roundtrip<Bus>, R"([1,"a",1,true,5])", "ERR: trailing characters at line 1 column 15"},
      {roundtrip<Bus>, R"([1,"a",1,true,])", "ERR: trailing comma at line 1 column 15"},
      {roundtrip<MixerState>, R"({"channels":{},"buses":[]})",
       "ERR: invalid type: map, expected a sequence at line 1 column 12"},
      {roundtrip<MixerState>, R"({"channels":["x"],"buses":[]})",
       "ERR: invalid type: string \"x\", expected struct ChannelState at line 1 column 16"},
      {roundtrip<MixerState>, "7", "ERR: invalid type: integer `7`, expected struct MixerState at line 1 column 1"},
  });
}

// The gains are not among the members written for a send, so reading has to give them a value. It
// does not work them out from the send's own numbers: pan is hard left and volume is 0.5 here, yet
// both sides get the same gain.
TEST(MixerStateJson, SendReadFromJsonCarriesTheHalfPowerBalanceGains) {
  auto s = read_ok<BusSend>(R"({"bus_id":1,"volume":0.5,"pan":-1})");
  // 0x3F3504F3 is the f32 nearest to the square root of one half, about 0.7071. Comparing bits
  // rather than values allows no rounding difference at all.
  EXPECT_EQ(std::bit_cast<uint32_t>(s.gain_l), 0x3F3504F3u);
  EXPECT_EQ(std::bit_cast<uint32_t>(s.gain_r), 0x3F3504F3u);
}

// JSON has no NaN, so the writer falls back to null. The reader takes null for a float field as a
// type error, which means a record holding a NaN peak can be written but not loaded again.
TEST(MixerStateJson, NonFinitePeakIsWrittenAsNullWhichDoesNotReadBack) {
  auto c = read_ok<ChannelState>(kChannel9);
  c.peak_l = std::nanf("");
  auto text = nusk_core::json::to_string(c);
  EXPECT_NE(text.find("\"peak_l\":null"), std::string::npos);
  // The first 44 characters end inside the word "line", so the check covers the kind of error but
  // not its position.
  EXPECT_EQ(roundtrip<ChannelState>(text).substr(0, 44), "ERR: invalid type: null, expected f32 at lin");
}

// Going through a Value differs from writing the record directly in two ways. Keys come out in
// alphabetical order instead of member order, and each f32 is widened to a double before printing.
// So 0.7f, written directly as 0.7, becomes 0.699999988079071 here, while 0.5 and 1.0 are exact in
// both types and look the same.
TEST(MixerStateJson, InMemoryValueSortsKeysAndWidensFloats) {
  MixerState m;
  ChannelState c = read_ok<ChannelState>(kChannel9);
  // Positional order is enabled, room_size, damping, wet, dry, width. The wet value 0.1f has no
  // exact binary form, so it shows the widening inside a nested record too.
  c.effects.reverb = ReverbConfig{true, 0.5f, 0.5f, 0.1f, 1.0f, 1.0f};
  m.channels.push_back(c);
  m.buses.push_back(Bus{0, "FOH", 1.0f, false});
  const Value v = to_value(m);
  EXPECT_EQ(nusk_core::json::to_string(v),
            R"({"buses":[{"id":0,"mute":false,"name":"FOH","volume":1.0}],"channels":[{"effects":{"compressor":null,"eq":null,"reverb":{"damping":0.5,"dry":1.0,"enabled":true,"room_size":0.5,"wet":0.10000000149011612,"width":1.0}},"id":3,"mute":false,"name":"Vox","pan":0.0,"peak_l":0.5,"peak_r":1.0,"sends":[],"solo":true,"volume":0.699999988079071}]})");
}

// Each slot may be missing or null, so `{}` and `[]` both give three empty slots. Keys are
// case-sensitive: `EQ` counts as unknown and is skipped. Once a slot is present its members have
// no defaults. The equaliser object without `low_q` and `high_q` fails and names only the first of
// them. Repeating `eq` is an error even when both values are null.
TEST(EffectsJson, SlotsFormsAndErrors) {
  check({
      {roundtrip<EffectsConfig>, "{}", R"({"eq":null,"compressor":null,"reverb":null})"},
      {roundtrip<EffectsConfig>, "[]", R"({"eq":null,"compressor":null,"reverb":null})"},
      {roundtrip<EffectsConfig>, R"({"EQ":{"x":1},"other":[1]})", R"({"eq":null,"compressor":null,"reverb":null})"},
      {roundtrip<EffectsConfig>, R"({"eq":null,"eq":null})", "ERR: duplicate field `eq` at line 1 column 15"},
      {roundtrip<EffectsConfig>, "null", "ERR: invalid type: null, expected struct EffectsConfig at line 1 column 4"},
      {roundtrip<EffectsConfig>,
       R"({"eq":{"enabled":true,"low_freq":200,"low_gain_db":0,"mid_freq":1000,"mid_gain_db":0,"mid_q":1,"high_freq":8000,"high_gain_db":0}})",
       "ERR: missing field `low_q` at line 1 column 128"},
      {roundtrip<EffectsConfig>, R"([[true,200,1,2,3,4,5,6,7,8]])",
       R"({"eq":{"enabled":true,"low_freq":200.0,"low_gain_db":1.0,"low_q":2.0,"mid_freq":3.0,"mid_gain_db":4.0,"mid_q":5.0,"high_freq":6.0,"high_gain_db":7.0,"high_q":8.0},"compressor":null,"reverb":null})"},
      {roundtrip<EffectsConfig>, R"({"eq":[true,200,1,2,3,4,5,6,7]})",
       "ERR: invalid length 9, expected struct EqConfig with 10 elements at line 1 column 29"},
      {roundtrip<EffectsConfig>, R"({"eq":{"enabled":1}})",
       "ERR: invalid type: integer `1`, expected a boolean at line 1 column 18"},
      {roundtrip<EffectsConfig>, R"({"eq":{"enabled":true,"low_freq":"200"}})",
       "ERR: invalid type: string \"200\", expected f32 at line 1 column 38"},
      {roundtrip<EffectsConfig>, R"([null,[true,-20,4,5,100,6,2],[true,0.5,0.5,0.3,0.7,1]])",
       R"({"eq":null,"compressor":{"enabled":true,"threshold_db":-20.0,"ratio":4.0,"attack_ms":5.0,"release_ms":100.0,"knee_db":6.0,"makeup_db":2.0},"reverb":{"enabled":true,"room_size":0.5,"damping":0.5,"wet":0.3,"dry":0.7,"width":1.0}})"},
      {roundtrip<EffectsConfig>, R"({"compressor":{"ratio":2,"ratio":2}})",
       "ERR: duplicate field `ratio` at line 1 column 32"},
      {roundtrip<EffectsConfig>, R"([null,null,null,null])", "ERR: trailing characters at line 1 column 17"},
  });
}

// The text is first parsed into a Value and the record is then read from that tree. By then line
// and column are gone, so the messages end without a position.
TEST(EffectsJson, BufferedReaderAcceptsTheSameAndReportsNoPosition) {
  auto read_buffered = [](std::string_view text) -> std::string {
    // The result is dereferenced below without a check, so the inputs must be valid JSON. Only the
    // step from Value to record may fail in this test.
    auto v = nusk_core::json::parse_value(text);
    EffectsConfig e;
    // `read_value` returns an error or nothing and fills `e` in place, so a true result here means
    // failure.
    if (auto err = nusk_core::json::read_value(*v, e)) return "ERR: " + err->to_string();
    return nusk_core::json::to_string(e);
  };
  EXPECT_EQ(read_buffered(R"({"reverb":[true,0.5,0.5,0.1,1,1]})"),
            R"({"eq":null,"compressor":null,"reverb":{"enabled":true,"room_size":0.5,"damping":0.5,"wet":0.1,"dry":1.0,"width":1.0}})");
  // The length of a buffered array is known, so a surplus element gives a length error with the
  // real count, 7 against 6. The direct reader stops at the first surplus element and reports
  // trailing characters instead.
  EXPECT_EQ(read_buffered(R"({"reverb":[true,0.5,0.5,0.1,1,1,9]})"),
            "ERR: invalid length 7, expected 6 elements in sequence");
  EXPECT_EQ(read_buffered(R"([null,null,null,null])"), "ERR: invalid length 4, expected 3 elements in sequence");
  // Only `enabled` is given, and the first missing member in declaration order is the one named.
  EXPECT_EQ(read_buffered(R"({"eq":{"enabled":true}})"), "ERR: missing field `low_freq`");
  EXPECT_EQ(read_buffered("null"), "ERR: invalid type: null, expected struct EffectsConfig");
}

// The two mappings may be left out of the array form, so six elements are enough. Four are not,
// even though the object form fills in absent device ids with null. A default stands in for an
// absent key only: an explicit null for `input_mapping` is refused. The value 4294967296 is 2^32,
// one more than a u32 can hold. Unknown keys are skipped together with whatever is nested in them.
TEST(StreamConfigJson, FormsAndErrors) {
  check({
      {roundtrip<StreamConfig>, R"({"sample_rate":48000,"buffer_size":128,"input_channels":2,"output_channels":8})",
       R"({"sample_rate":48000.0,"buffer_size":128,"input_channels":2,"output_channels":8,"input_device_id":null,"output_device_id":null,"input_mapping":[],"output_mapping":[]})"},
      {roundtrip<StreamConfig>, R"([48000.0,128,2,8,null,null])",
       R"({"sample_rate":48000.0,"buffer_size":128,"input_channels":2,"output_channels":8,"input_device_id":null,"output_device_id":null,"input_mapping":[],"output_mapping":[]})"},
      {roundtrip<StreamConfig>, R"([48000.0,128,2,8])",
       "ERR: invalid length 4, expected struct StreamConfig with 8 elements at line 1 column 16"},
      {roundtrip<StreamConfig>, R"({"sample_rate":48000,"output_channels":8})", "ERR: missing field `buffer_size` at line 1 column 40"},
      {roundtrip<StreamConfig>, R"({"input_mapping":null})", "ERR: invalid type: null, expected a sequence at line 1 column 21"},
      {roundtrip<StreamConfig>, R"({"buffer_size":-1})", "ERR: invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {roundtrip<StreamConfig>, R"({"buffer_size":4294967296})",
       "ERR: invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {roundtrip<StreamConfig>, R"({"buffer_size":128.5})",
       "ERR: invalid type: floating point `128.5`, expected u32 at line 1 column 20"},
      {roundtrip<StreamConfig>, R"({"x":{"a":[1,{}]},"sample_rate":1,"buffer_size":1,"input_channels":1,"output_channels":1})",
       R"({"sample_rate":1.0,"buffer_size":1,"input_channels":1,"output_channels":1,"input_device_id":null,"output_device_id":null,"input_mapping":[],"output_mapping":[]})"},
      {roundtrip<ChannelMapping>, R"({"device_channel":3})", "ERR: missing field `stereo` at line 1 column 19"},
      {roundtrip<ChannelMapping>, R"({"stereo":true})", "ERR: missing field `device_channel` at line 1 column 14"},
      {roundtrip<ChannelMapping>, "[3,true]", R"({"device_channel":3,"stereo":true})"},
      {roundtrip<ChannelMapping>, R"({"stereo":true,"stereo":true})", "ERR: duplicate field `stereo` at line 1 column 23"},
      {roundtrip<ChannelMapping>, R"({"device_channel":"1"})", "ERR: invalid type: string \"1\", expected usize at line 1 column 21"},
      {roundtrip<std::optional<StreamConfig>>, "null", "null"},
  });
}

// Covers the layout where it is easiest to break: a filled array puts its elements on lines of
// their own, two spaces deeper per level, while an empty one stays `[]` on the line of its key.
TEST(StreamConfigJson, IndentedLayoutOfMappings) {
  // The mapping is given in its short array form `[0,true]` but is written with named members, so
  // the input form does not survive a round trip.
  auto s = read_ok<StreamConfig>(
      R"({"sample_rate":44100,"buffer_size":256,"input_channels":2,"output_channels":2,"input_mapping":[[0,true]]})");
  EXPECT_EQ(nusk_core::json::to_string_indented(s),
            "{\n  \"sample_rate\": 44100.0,\n  \"buffer_size\": 256,\n  \"input_channels\": 2,\n"
            "  \"output_channels\": 2,\n  \"input_device_id\": null,\n  \"output_device_id\": null,\n"
            "  \"input_mapping\": [\n    {\n      \"device_channel\": 0,\n      \"stereo\": true\n    }\n  ],\n"
            "  \"output_mapping\": []\n}");
}

// An absent `color` is written as null, but absent offset and trim values are left out altogether.
// An offset of 0 counts as present and is written as 0.0, while a null trim counts as absent.
TEST(TrackJson, FileAndMidiTracks) {
  using FileList = std::vector<FileTrackConfig>;
  using MidiList = std::vector<MidiTrackConfig>;
  // MIDI rows: `channel_mode` falls back to "remap", but `midi_channel` has no default and must
  // fit a u8, so 255 is the largest value its type allows. A variant can be given as a string or
  // as an object with a single key and a null value; a second key in that object is an error. For
  // a whole-document `{}` the column is 0, because the reader refuses it before consuming a
  // character.
  check({
      {roundtrip<FileList>, R"([{"name":"a","file_path":"b.wav"}])", R"([{"name":"a","file_path":"b.wav","color":null}])"},
      {roundtrip<FileList>, R"([{"name":"a","file_path":"b","offset_secs":0,"trim_end_secs":null}])",
       R"([{"name":"a","file_path":"b","color":null,"offset_secs":0.0}])"},
      {roundtrip<FileList>, R"([["a","b"]])", R"([{"name":"a","file_path":"b","color":null}])"},
      {roundtrip<FileList>, R"([["a"]])", "ERR: invalid length 1, expected struct FileTrackConfig with 6 elements at line 1 column 5"},
      {roundtrip<FileList>, R"([["a","b",null,1,2,3,4]])", "ERR: trailing characters at line 1 column 22"},
      {roundtrip<FileList>, R"([{"name":"a","file_path":"b","file_path":"b"}])",
       "ERR: duplicate field `file_path` at line 1 column 40"},
      {roundtrip<FileList>, "null", "ERR: invalid type: null, expected a sequence at line 1 column 4"},
      {roundtrip<FileList>, "{}", "ERR: invalid type: map, expected a sequence at line 1 column 0"},
      {roundtrip<FileList>, R"(["x"])", "ERR: invalid type: string \"x\", expected struct FileTrackConfig at line 1 column 4"},
      {roundtrip<MidiList>, R"([{"name":"m","file_path":"m.mid","output_port_name":"IAC","midi_channel":0,"events":[1,{"a":2}]}])",
       R"([{"name":"m","file_path":"m.mid","output_port_name":"IAC","midi_channel":0,"channel_mode":"remap","color":null}])"},
      {roundtrip<MidiList>, R"([{"name":"m","file_path":"m.mid","output_port_name":"IAC"}])",
       "ERR: missing field `midi_channel` at line 1 column 57"},
      {roundtrip<MidiList>, R"([{"file_path":"m.mid","midi_channel":1}])", "ERR: missing field `name` at line 1 column 38"},
      {roundtrip<MidiList>, R"([{"midi_channel":256}])", "ERR: invalid value: integer `256`, expected u8 at line 1 column 20"},
      {roundtrip<MidiList>, R"([{"midi_channel":-1}])", "ERR: invalid value: integer `-1`, expected u8 at line 1 column 19"},
      {roundtrip<MidiList>, R"([{"midi_channel":1.5}])", "ERR: invalid type: floating point `1.5`, expected u8 at line 1 column 20"},
      {roundtrip<MidiList>, R"([{"channel_mode":"Remap"}])",
       "ERR: unknown variant `Remap`, expected `remap` or `passthrough` at line 1 column 24"},
      {roundtrip<MidiList>, R"([["m","f","p",2,{"passthrough":null}]])",
       R"([{"name":"m","file_path":"f","output_port_name":"p","midi_channel":2,"channel_mode":"passthrough","color":null}])"},
      {roundtrip<MidiList>, R"([["m","f","p",2,{"passthrough":1}]])",
       "ERR: invalid type: integer `1`, expected unit at line 1 column 32"},
      {roundtrip<MidiList>, R"([["m","f","p",2,{"passthrough":null,"x":1}]])", "ERR: expected value at line 1 column 35"},
      {roundtrip<MidiList>, R"([{"channel_mode":null}])", "ERR: expected value at line 1 column 18"},
      {roundtrip<MidiList>, R"([["m","f","p"]])", "ERR: invalid length 3, expected struct MidiTrackConfig with 6 elements at line 1 column 13"},
  });
}

// Each step changes one thing from a list known to be equal, so a failure points at the member
// whose comparison broke.
TEST(TrackJson, ListInequalityComparesEveryField) {
  auto a = read_ok<std::vector<FileTrackConfig>>(R"([{"name":"a","file_path":"x","offset_secs":0}])");
  auto b = a;
  EXPECT_FALSE(FileTrackConfig::ne(a, b));
  // The offset in `a` is 0.0. Floats compare by value and not by bits, so negative zero is no
  // difference.
  b[0].offset_secs = -0.0;
  EXPECT_FALSE(FileTrackConfig::ne(a, b));
  b[0].color = "red";
  EXPECT_TRUE(FileTrackConfig::ne(a, b));
  // Starting again from `a` removes the colour change, which would otherwise make the next check
  // true by itself.
  b = a;
  // An absent offset differs from an offset of 0.0, just as the two differ in the written JSON.
  b[0].offset_secs.reset();
  EXPECT_TRUE(FileTrackConfig::ne(a, b));
  EXPECT_FALSE(FileTrackConfig::ne({}, {}));
  b = a;
  // The first elements still match here, so only the differing lengths can make the lists unequal.
  b.push_back(a[0]);
  EXPECT_TRUE(FileTrackConfig::ne(a, b));
}

// The whole default text is pinned, so changing any default, member name or member order fails
// here. Some defaults depend on each other: the colour lists have one entry per name, and the four
// stereo bus mappings start at device channels 0, 2, 4 and 6, which uses exactly the 8 output
// channels.
TEST(ServerConfigJson, DefaultsAndRestartRule) {
  const auto d = ServerConfig::default_config();
  const std::string text = nusk_core::json::to_string(d);
  EXPECT_EQ(text,
            R"({"ws_port":3001,"stream_config":{"sample_rate":48000.0,"buffer_size":128,"input_channels":2,"output_channels":8,"input_device_id":null,"output_device_id":null,"input_mapping":[],"output_mapping":[]},"channel_names":["Vocals","Guitar","Bass","Keys","Drums L","Drums R"],"bus_names":["FOH","Singer IEM","Guitarist IEM","Drummer IEM"],"channel_colors":[null,null,null,null,null,null],"bus_colors":[null,null,null,null],"input_mapping":[{"device_channel":0,"stereo":false},{"device_channel":1,"stereo":false},{"device_channel":2,"stereo":false},{"device_channel":3,"stereo":false},{"device_channel":4,"stereo":false},{"device_channel":5,"stereo":false}],"output_mapping":[{"device_channel":0,"stereo":true},{"device_channel":2,"stereo":true},{"device_channel":4,"stereo":true},{"device_channel":6,"stereo":true}],"file_tracks":[],"midi_tracks":[],"multitrack_recording":false,"recording_format":"wav","tempo_source":null,"regions_file":null,"click_enabled":false,"click_sound":"digital","access_control":false,"token_ttl_hours":8,"auto_advance":true})");
  // Reading the defaults back and writing them again must reproduce the same text, so no default
  // is lost or altered by a save and load.
  EXPECT_EQ(roundtrip<ServerConfig>(text), text);

  // Lists are not fitted to each other on reading. Two channel colours stay next to a single
  // channel name, and the absent `bus_colors` becomes an empty list although there is one bus.
  const char* minimal =
      R"({"ws_port":1,"stream_config":[48000,128,2,8,null,null],"channel_names":["a"],"bus_names":["b"],"channel_colors":[null,"red"],"tempo_source":null})";
  EXPECT_EQ(roundtrip<ServerConfig>(minimal),
            R"({"ws_port":1,"stream_config":{"sample_rate":48000.0,"buffer_size":128,"input_channels":2,"output_channels":8,"input_device_id":null,"output_device_id":null,"input_mapping":[],"output_mapping":[]},"channel_names":["a"],"bus_names":["b"],"channel_colors":[null,"red"],"bus_colors":[],"input_mapping":[],"output_mapping":[],"file_tracks":[],"midi_tracks":[],"multitrack_recording":false,"recording_format":"wav","tempo_source":null,"regions_file":null,"click_enabled":false,"click_sound":"digital","access_control":false,"token_ttl_hours":8,"auto_advance":true})");

  using F = std::vector<FileTrackConfig>;
  // The fields are filled by position: name, path, no colour, an offset of 1.0 second and no
  // trims.
  const F base{{"a", "x.wav", std::nullopt, 1.0, std::nullopt, std::nullopt}};
  F renamed = base;
  renamed[0].name = "b";
  renamed[0].color = "red";
  F trimmed = base;
  // A trim start of 0.0 replaces an absent one, so the test below depends on presence and not on a
  // different number of seconds.
  trimmed[0].trim_start_secs = 0.0;
  EXPECT_FALSE(ServerConfig::file_tracks_need_restart(base, base));
  // Name and colour both differ here, so neither may count towards a restart.
  EXPECT_FALSE(ServerConfig::file_tracks_need_restart(base, renamed));
  EXPECT_TRUE(ServerConfig::file_tracks_need_restart(base, trimmed));
  // Removing the only track counts as a change, although no remaining track differs.
  EXPECT_TRUE(ServerConfig::file_tracks_need_restart(base, {}));
  EXPECT_EQ(default_recording_format(), "wav");
}

// The prefix names the member being read when the error arose, with list positions counted from 0,
// so `file_tracks[1]` is the second track. A member missing from the top-level object has no
// prefix. Inside `tempo_source` a bad member value is reported for the whole object: the path
// stops at `tempo_source`, and column 52 is the closing brace of that object, not the 256.
TEST(ServerConfigJson, RestBodyErrorsCarryThePath) {
  // The object is deliberately left open after its last member, so that the check at the end of
  // the test can append a mapping before closing it.
  const std::string stream = R"("stream_config":{"sample_rate":48000,"buffer_size":128,"input_channels":2,"output_channels":8)";
  check({
      {rest<ServerConfig>, R"({"stream_config":1})", "ERR: stream_config: invalid type: integer `1`, expected struct StreamConfig at line 1 column 18"},
      {rest<ServerConfig>, R"({"channel_names":[]})", "ERR: missing field `ws_port` at line 1 column 19"},
      {rest<ServerConfig>, R"({"ws_port":65536})", "ERR: ws_port: invalid value: integer `65536`, expected u16 at line 1 column 16"},
      {rest<ServerConfig>, R"({"token_ttl_hours":-1})",
       "ERR: token_ttl_hours: invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {rest<ServerConfig>, R"({"file_tracks":[{"name":"a","file_path":"b"},{},{"file_path":"x"}]})",
       "ERR: file_tracks[1]: missing field `name` at line 1 column 46"},
      {rest<ServerConfig>, R"({"tempo_source":{"type":"Manual","time_sig_num":256}})",
       "ERR: tempo_source: invalid value: integer `256`, expected u8 at line 1 column 52"},
  });
  // `ws_port` is missing from this body as well, but reading ends at the first error, so the one
  // inside the nested mapping is what gets reported.
  EXPECT_EQ(rest<ServerConfig>("{" + stream + R"(,"input_mapping":[{"device_channel":1}]}})"),
            "ERR: stream_config.input_mapping[0]: missing field `stereo` at line 1 column 131");
}

// A syntax error inside the value of a member that no field takes carries that member's path in
// a REST body's error, as every other error inside a value does.
TEST(JsonRestPath, ErrorsInsideUnknownMembersNameTheMember) {
  // Hides the file-wide row type within this test. No reader is stored, because all rows go
  // through the REST reader. In the first row the bracket opens at column 20 and the brace, found
  // where a value should follow the comma, is at column 23.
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

// The `type` member may stand anywhere in the object, and members belonging to the other variant
// are ignored. In the array form the first element is the variant, and the length errors count
// only what follows it: `["Manual"]` has length 0 and `["Manual",1,2,3,4]` has length 4. A null is
// accepted only because the target is optional.
TEST(TempoSourceJson, TaggedFormsAndErrors) {
  using T = std::optional<TempoSource>;
  // The time signature is checked for its integer type alone, so a numerator of 0 is accepted
  // while 256 does not fit a u8. `ClickSound` has no tag: it takes a bare string or a single-key
  // object with null, whereas a bare "Manual" is refused for the tagged tempo source.
  check({
      {roundtrip<T>, R"({"type":"Manual","bpm":120})", R"({"type":"Manual","bpm":120.0,"time_sig_num":4,"time_sig_den":4})"},
      {roundtrip<T>, R"({"bpm":120,"file_path":"x","type":"Manual"})", R"({"type":"Manual","bpm":120.0,"time_sig_num":4,"time_sig_den":4})"},
      {roundtrip<T>, R"({"type":"Manual"})", "ERR: missing field `bpm` at line 1 column 17"},
      {roundtrip<T>, R"({"type":"MidiFile"})", "ERR: missing field `file_path` at line 1 column 19"},
      {roundtrip<T>, R"({"bpm":120})", "ERR: missing field `type` at line 1 column 10"},
      {roundtrip<T>, "[]", "ERR: missing field `type` at line 1 column 1"},
      {roundtrip<T>, R"({"type":"manual"})", "ERR: unknown variant `manual`, expected `Manual` or `MidiFile` at line 1 column 16"},
      {roundtrip<T>, R"({"type":1})", "ERR: invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {roundtrip<T>, R"({"type":"Manual","type":"Manual"})", "ERR: duplicate field `type` at line 1 column 23"},
      {roundtrip<T>, R"(["Manual",90])", R"({"type":"Manual","bpm":90.0,"time_sig_num":4,"time_sig_den":4})"},
      {roundtrip<T>, R"(["Manual"])", "ERR: invalid length 0, expected struct variant TempoSource::Manual with 3 elements at line 1 column 10"},
      {roundtrip<T>, R"(["Manual",1,2,3,4])", "ERR: invalid length 4, expected 3 elements in sequence at line 1 column 18"},
      {roundtrip<T>, R"(["MidiFile"])", "ERR: invalid length 0, expected struct variant TempoSource::MidiFile with 1 element at line 1 column 12"},
      {roundtrip<T>, R"(["MidiFile","a","b"])", "ERR: invalid length 2, expected 1 element in sequence at line 1 column 20"},
      {roundtrip<T>, R"({"type":"Manual","bpm":1,"time_sig_num":256})", "ERR: invalid value: integer `256`, expected u8 at line 1 column 44"},
      {roundtrip<T>, R"({"type":"Manual","bpm":1,"time_sig_num":0})", R"({"type":"Manual","bpm":1.0,"time_sig_num":0,"time_sig_den":4})"},
      {roundtrip<T>, R"("Manual")", "ERR: invalid type: string \"Manual\", expected internally tagged enum TempoSource at line 1 column 8"},
      {roundtrip<T>, "null", "null"},
      {roundtrip<T>, R"({"type":"MidiFile","file_path":"t.mid","bpm":3})", R"({"type":"MidiFile","file_path":"t.mid"})"},
      {roundtrip<ClickSound>, R"("rim")", R"("rim")"},
      {roundtrip<ClickSound>, R"("Rim")", "ERR: unknown variant `Rim`, expected one of `digital`, `woodblock`, `rim` at line 1 column 5"},
      {roundtrip<ClickSound>, "null", "ERR: expected value at line 1 column 1"},
      {roundtrip<ClickSound>, R"({"woodblock":null})", R"("woodblock")"},
      {roundtrip<ClickSound>, R"({1:null})", "ERR: invalid type: integer `1`, expected variant identifier at line 1 column 2"},
  });
}

// The arguments may be absent, so the cases cover none against none and none against some as well
// as two present sources.
TEST(TempoSourceJson, Inequality) {
  TempoSource a{TempoSource::Manual{120, 4, 4}};
  // Only the time signature's denominator differs from `a`, so comparing the tempo alone would
  // miss it.
  TempoSource b{TempoSource::Manual{120, 4, 8}};
  TempoSource z{TempoSource::Manual{0.0, 4, 4}};
  TempoSource nz{TempoSource::Manual{-0.0, 4, 4}};
  TempoSource f{TempoSource::MidiFile{"a.mid"}};
  EXPECT_TRUE(TempoSource::ne(a, b));
  // Tempos compare by value, so 0.0 and -0.0 are the same tempo.
  EXPECT_FALSE(TempoSource::ne(z, nz));
  // Different variants are unequal whatever their members hold.
  EXPECT_TRUE(TempoSource::ne(a, f));
  EXPECT_TRUE(TempoSource::ne(std::nullopt, a));
  EXPECT_FALSE(TempoSource::ne(std::nullopt, std::nullopt));
  // The second source is built separately, so equality must come from the path's text and not from
  // both sides being one object.
  EXPECT_FALSE(TempoSource::ne(f, TempoSource{TempoSource::MidiFile{"a.mid"}}));
}
