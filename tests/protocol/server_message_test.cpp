// The JSON text of every server message kind, byte for byte.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "protocol/protocol.hpp"

namespace {

using namespace nusk_ws_server::protocol;
using nusk_core::audio_types::BusSend;
using nusk_core::types::TempoSource;
using SM = ServerMessage;

// Gathers the values that are hard to write as JSON in one channel. It is paired by hand with the
// text constant below it, so the two must be changed together. The golden list and the comparison
// with the `GetState` reply both use it.
ChannelState vocal_channel() {
  ChannelState ch;
  ch.id = 0;
  ch.name = "Lead \"Vox\"\t\x01";
  ch.volume = 1.0f;
  // The sign of a negative zero is kept, so this is written as `-0.0`.
  ch.pan = -0.0f;
  // In order: bus id, volume, pan, mute, hidden.
  ch.sends = {BusSend{1, 0.1f, 0.25f, true, false}};
  // JSON has no number for NaN or infinity, so both peaks are written as null. That makes the text
  // one way: the read-back test has to skip it.
  ch.peak_l = std::numeric_limits<float>::quiet_NaN();
  ch.peak_r = std::numeric_limits<float>::infinity();
  ch.effects.eq = EqConfig{true, 200.0f, 0.0f, 0.707f, 1000.0f, 0.0f, 1.0f, 5000.0f, 0.0f, 0.707f};
  return ch;
}

// There is no `is_click` here, because the field is left out when false. The click channel in the
// golden list shows it written when true.
constexpr const char* kVocalChannelJson =
    R"({"id":0,"name":"Lead \"Vox\"\t\u0001","volume":1.0,"pan":-0.0,"mute":false,"solo":false,)"
    R"("sends":[{"bus_id":1,"volume":0.1,"pan":0.25,"mute":true,"hidden":false}],)"
    R"("peak_l":null,"peak_r":null,"effects":{"eq":{"enabled":true,"low_freq":200.0,)"
    R"("low_gain_db":0.0,"low_q":0.707,"mid_freq":1000.0,"mid_gain_db":0.0,"mid_q":1.0,)"
    R"("high_freq":5000.0,"high_gain_db":0.0,"high_q":0.707},"compressor":null,"reverb":null}})";

// A message and its exact text, with a label that names the row in failure messages, since several
// kinds have more than one row.
struct Golden {
  const char* label;
  ServerMessage msg;
  std::string text;
};

// Builds the list afresh for each test that loops over it. Each kind needs at least one row, and
// kinds with optional fields have rows with and without them.
std::vector<Golden> goldens() {
  ChannelState click;
  click.id = 6;
  click.name = "Click";
  click.volume = 0.5f;
  click.is_click = true;
  std::vector<Golden> g;
  g.push_back({"MixerState", SM{SM::MixerState{{vocal_channel(), click}, {Bus{0, "FOH", 1.0f, false}}}},
               std::string(R"({"type":"MixerState","channels":[)") + kVocalChannelJson +
                   R"(,{"id":6,"name":"Click","volume":0.5,"pan":0.0,"mute":false,"solo":false,)"
                   R"("sends":[],"peak_l":0.0,"peak_r":0.0,"effects":{"eq":null,"compressor":null,)"
                   R"("reverb":null},"is_click":true}],"buses":[{"id":0,"name":"FOH","volume":1.0,"mute":false}]})"});
  // The row above cannot be read back because of its null peaks. This one has finite peaks only,
  // so `MixerState` still goes through the reader.
  g.push_back({"MixerState finite", SM{SM::MixerState{{click}, {}}},
               R"({"type":"MixerState","channels":[{"id":6,"name":"Click","volume":0.5,"pan":0.0,)"
               R"("mute":false,"solo":false,"sends":[],"peak_l":0.0,"peak_r":0.0,"effects":{"eq":null,)"
               R"("compressor":null,"reverb":null},"is_click":true}],"buses":[]})"});
  g.push_back({"ChannelVolumeChanged", SM{SM::ChannelVolumeChanged{2, 1, 0.75f}},
               R"({"type":"ChannelVolumeChanged","channel_id":2,"bus_id":1,"volume":0.75})"});
  g.push_back({"ChannelPanChanged", SM{SM::ChannelPanChanged{0, 3, -0.0f}},
               R"({"type":"ChannelPanChanged","channel_id":0,"bus_id":3,"pan":-0.0})"});
  // The id is 2^64 - 1 and must keep all its digits. Passing it through a double would round it,
  // as doubles hold whole numbers exactly only up to 2^53.
  g.push_back({"MasterVolumeChanged", SM{SM::MasterVolumeChanged{18446744073709551615ull, 0.1f}},
               R"({"type":"MasterVolumeChanged","channel_id":18446744073709551615,"volume":0.1})"});
  g.push_back({"MasterPanChanged", SM{SM::MasterPanChanged{1, -1.0f}},
               R"({"type":"MasterPanChanged","channel_id":1,"pan":-1.0})"});
  g.push_back({"MuteChanged", SM{SM::MuteChanged{4, true}},
               R"({"type":"MuteChanged","channel_id":4,"mute":true})"});
  g.push_back({"SoloChanged", SM{SM::SoloChanged{4, false}},
               R"({"type":"SoloChanged","channel_id":4,"solo":false})"});
  g.push_back({"ChannelSendMuteChanged", SM{SM::ChannelSendMuteChanged{1, 2, true}},
               R"({"type":"ChannelSendMuteChanged","channel_id":1,"bus_id":2,"mute":true})"});
  g.push_back({"ChannelSendHiddenChanged", SM{SM::ChannelSendHiddenChanged{1, 2, false}},
               R"({"type":"ChannelSendHiddenChanged","channel_id":1,"bus_id":2,"hidden":false})"});
  {
    EffectsConfig fx;
    // Very small and very large floats switch to exponent form: 0.0000001 becomes `1e-7` and
    // 25000000000000 becomes `2.5e+13`, with a plus sign on the positive exponent.
    fx.compressor = CompressorConfig{true, -18.0f, 2.0f, 0.0000001f, 25000000000000.0f, 10.0f, 2.0f};
    // A disabled effect is still written in full with `"enabled":false`. Null is kept for an
    // effect that is not set.
    fx.reverb = ReverbConfig{false, 0.5f, 0.5f, 0.3f, 1.0f, 1.0f};
    g.push_back({"ChannelEffectsChanged", SM{SM::ChannelEffectsChanged{3, fx}},
                 R"({"type":"ChannelEffectsChanged","channel_id":3,"effects":{"eq":null,)"
                 R"("compressor":{"enabled":true,"threshold_db":-18.0,"ratio":2.0,"attack_ms":1e-7,)"
                 R"("release_ms":2.5e+13,"knee_db":10.0,"makeup_db":2.0},"reverb":{"enabled":false,)"
                 R"("room_size":0.5,"damping":0.5,"wet":0.3,"dry":1.0,"width":1.0}}})"});
  }
  {
    // Members not assigned below appear in the text with their defaults, such as port 3001 and 8
    // token hours, so changing a default changes this row.
    ServerConfig c;
    c.stream_config.sample_rate = 44100.0;
    c.stream_config.buffer_size = 256;
    c.stream_config.input_channels = 1;
    c.stream_config.output_channels = 2;
    c.stream_config.output_device_id = 7;
    c.channel_names = {"Vox"};
    c.bus_names = {"FOH"};
    // A missing colour is written as null and not dropped, which keeps the list as long as the
    // list of names.
    c.channel_colors = {std::nullopt};
    c.bus_colors = {"#ff0000"};
    // This is the mapping of the outer settings. The stream settings have lists with the same
    // names, which are not filled here and are written as `[]`.
    c.input_mapping = {{0, false}};
    c.output_mapping = {{0, true}};
    // The unset colour is written as null, while the last two unset members are left out
    // altogether.
    c.file_tracks = {{"Backing", "backtracks/a.wav", std::nullopt, 1.5, std::nullopt, std::nullopt}};
    g.push_back(
        // The settings carry their tag inside "config", last.
        {"ConfigChanged with the settings' tag", SM{SM::ConfigChanged{{c, "00112233445566778899aabbccddeeff"}}},
         R"({"type":"ConfigChanged","config":{"ws_port":3001,"stream_config":{"sample_rate":44100.0,)"
         R"("buffer_size":256,"input_channels":1,"output_channels":2,"input_device_id":null,)"
         R"("output_device_id":7,"input_mapping":[],"output_mapping":[]},"channel_names":["Vox"],)"
         R"("bus_names":["FOH"],"channel_colors":[null],"bus_colors":["#ff0000"],)"
         R"("input_mapping":[{"device_channel":0,"stereo":false}],)"
         R"("output_mapping":[{"device_channel":0,"stereo":true}],)"
         R"("file_tracks":[{"name":"Backing","file_path":"backtracks/a.wav","color":null,"offset_secs":1.5}],)"
         R"("midi_tracks":[],"multitrack_recording":false,"recording_format":"wav",)"
         R"("tempo_source":null,"regions_file":null,"click_enabled":false,"click_sound":"digital",)"
         R"("access_control":false,"token_ttl_hours":8,"auto_advance":true,)"
         R"("etag":"00112233445566778899aabbccddeeff"}})"});
  }
  g.push_back({"SongLoaded", SM{SM::SongLoaded{"id-1", "Ünïcode ✓"}},
               R"({"type":"SongLoaded","song_id":"id-1","song_name":"Ünïcode ✓"})"});
  g.push_back({"SongAutoAdvanced", SM{SM::SongAutoAdvanced{"id-2", "Next"}},
               R"({"type":"SongAutoAdvanced","song_id":"id-2","song_name":"Next"})"});
  g.push_back({"SetlistLoaded", SM{SM::SetlistLoaded{"Back\\slash\r\n"}},
               R"({"type":"SetlistLoaded","setlist_name":"Back\\slash\r\n"})"});
  g.push_back({"TransportStateChanged", SM{SM::TransportStateChanged{true}},
               R"({"type":"TransportStateChanged","playing":true})"});
  // With only the two times given, all the musical fields are left out of the text.
  g.push_back({"TransportPosition bare", SM{SM::TransportPosition{12.5, 180.0}},
               R"({"type":"TransportPosition","position_secs":12.5,"duration_secs":180.0})"});
  // The doubles here stand near the points where the number format changes: 0.00001 is still
  // written in plain decimals, while 1e16 is written as `1e+16`.
  g.push_back({"TransportPosition full",
               SM{SM::TransportPosition{0.1, 0.00001, 3, 2, true, 7, 8, 132.5, 1e16}},
               R"({"type":"TransportPosition","position_secs":0.1,"duration_secs":0.00001,)"
               R"("bar":3,"beat":2,"preroll":true,"time_sig_num":7,"time_sig_den":8,"bpm":132.5,)"
               R"("preroll_target_secs":1e+16})"});
  // The other side of those limits: 1e15 is written out with all its digits and `.0`, and 0.000001
  // becomes `1e-6`. A false `preroll` is left out, just as the unset target time is.
  g.push_back({"TransportPosition no preroll",
               SM{SM::TransportPosition{1e15, 0.000001, 1, 1, false, 4, 4, 120.0, std::nullopt}},
               R"({"type":"TransportPosition","position_secs":1000000000000000.0,)"
               R"("duration_secs":1e-6,"bar":1,"beat":1,"time_sig_num":4,"time_sig_den":4,"bpm":120.0})"});
  g.push_back({"RecordingStateChanged", SM{SM::RecordingStateChanged{false}},
               R"({"type":"RecordingStateChanged","recording":false})"});
  // An empty list is written as `[]`; the field does not disappear.
  g.push_back({"RecordingCompleted empty", SM{SM::RecordingCompleted{}},
               R"({"type":"RecordingCompleted","file_paths":[]})"});
  g.push_back({"RecordingCompleted", SM{SM::RecordingCompleted{{"/a/1.wav", "/a/mix.wav"}}},
               R"({"type":"RecordingCompleted","file_paths":["/a/1.wav","/a/mix.wav"]})"});
  g.push_back({"EffectPresets",
               SM{SM::EffectPresets{{}, {{"Fast Limiter", {true, -10.0f, 12.0f, 0.5f, 50.0f, 2.0f, 3.0f}}},
                                    {{"Dry Stage", {true, 0.2f, 0.8f, 0.12f, 1.0f, 0.5f}}}}},
               R"({"type":"EffectPresets","eq":[],"compressor":[{"name":"Fast Limiter","config":)"
               R"({"enabled":true,"threshold_db":-10.0,"ratio":12.0,"attack_ms":0.5,"release_ms":50.0,)"
               R"("knee_db":2.0,"makeup_db":3.0}}],"reverb":[{"name":"Dry Stage","config":{"enabled":true,)"
               R"("room_size":0.2,"damping":0.8,"wet":0.12,"dry":1.0,"width":0.5}}]})"});
  g.push_back({"PreloadProgress", SM{SM::PreloadProgress{2, 5, "a.wav"}},
               R"({"type":"PreloadProgress","current":2,"total":5,"file_name":"a.wav"})"});
  g.push_back({"PreloadComplete", SM{SM::PreloadComplete{}}, R"({"type":"PreloadComplete"})"});
  g.push_back({"RegionsLoaded", SM{SM::RegionsLoaded{{{"Intro", 0.0, 8.25, "#00ff00"}}}},
               R"({"type":"RegionsLoaded","regions":[{"name":"Intro","start_secs":0.0,"end_secs":8.25,"color":"#00ff00"}]})"});
  g.push_back({"ClientCount", SM{SM::ClientCount{3}}, R"({"type":"ClientCount","count":3})"});
  // 0x1f is the last control character that JSON requires to be escaped. The hex digits are
  // written in lower case.
  g.push_back({"Error", SM{SM::Error{"Invalid message: \x1f"}},
               R"({"type":"Error","message":"Invalid message: \u001f"})"});
  g.push_back({"PanicStateChanged", SM{SM::PanicStateChanged{true}},
               R"({"type":"PanicStateChanged","active":true})"});
  g.push_back({"BusMuteChanged", SM{SM::BusMuteChanged{1, true}},
               R"({"type":"BusMuteChanged","bus_id":1,"mute":true})"});
  g.push_back({"BusVolumeChanged", SM{SM::BusVolumeChanged{1, 4.0f}},
               R"({"type":"BusVolumeChanged","bus_id":1,"volume":4.0})"});
  g.push_back({"AccessPending", SM{SM::AccessPending{}}, R"({"type":"AccessPending"})"});
  g.push_back({"AccessGranted", SM{SM::AccessGranted{"abc.def"}},
               R"({"type":"AccessGranted","token":"abc.def"})"});
  g.push_back({"AuthRequired", SM{SM::AuthRequired{}}, R"({"type":"AuthRequired"})"});
  g.push_back({"AccessDenied", SM{SM::AccessDenied{"Rejected by engineer"}},
               R"({"type":"AccessDenied","reason":"Rejected by engineer"})"});
  // Without a bus, both bus fields are left out instead of being written as null.
  g.push_back({"AccessRequest no bus", SM{SM::AccessRequest{"c1", "stage", std::nullopt, std::nullopt}},
               R"({"type":"AccessRequest","connection_id":"c1","scope":"stage"})"});
  g.push_back({"AccessRequest with bus", SM{SM::AccessRequest{"c2", "musician", 2, "Guitarist IEM"}},
               R"({"type":"AccessRequest","connection_id":"c2","scope":"musician","bus_id":2,"bus_name":"Guitarist IEM"})"});
  g.push_back({"AccessRequestCancelled", SM{SM::AccessRequestCancelled{"c1"}},
               R"({"type":"AccessRequestCancelled","connection_id":"c1"})"});
  // Bus id 0 is a real value and must be written. Only the unset id of the first entry is left
  // out.
  g.push_back({"PendingConnections",
               SM{SM::PendingConnections{{{"c1", "stage", std::nullopt, std::nullopt},
                                          {"c2", "musician", 0, "FOH"}}}},
               R"({"type":"PendingConnections","connections":[{"connection_id":"c1","scope":"stage"},)"
               R"({"connection_id":"c2","scope":"musician","bus_id":0,"bus_name":"FOH"}]})"});
  return g;
}

TEST(ServerMessage, EveryKindHasItsGoldenText) {
  // One flag for each alternative of the message variant, so the vector grows by itself when a
  // kind is added.
  std::vector<bool> kinds_seen(std::variant_size_v<ServerMessage::Kind>, false);
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.label);
    kinds_seen[g.msg.v.index()] = true;
    EXPECT_EQ(serialize_msg(g.msg), g.text);
    // Starts with text already in the buffer, to tell appending from overwriting.
    std::string buf = "prefix:";
    ASSERT_TRUE(write_server_message(buf, g.msg).ok());
    EXPECT_EQ(buf, "prefix:" + g.text);  // appends, leaves what was there
  }
  // Fails for a kind that has no row in the golden list, so a new kind cannot go in without an
  // expected text.
  for (size_t i = 0; i < kinds_seen.size(); ++i) EXPECT_TRUE(kinds_seen[i]) << "kind " << i;
}

// Reads each golden text and writes it again. Comparing texts covers the fields and also the ones
// left out: a reader that turned a missing field into something written would give a longer text.
TEST(ServerMessage, ReadsBackToTheSameText) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.label);
    // Non-finite peaks are written as null, which no float field reads back.
    if (g.text.find("\"peak_l\":null") != std::string::npos) continue;
    auto parsed = parse_server_message(g.text);
    // Stops here on a refused text, because the lines below read the parsed message.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->type_name(), g.msg.type_name());
    std::string back;
    ASSERT_TRUE(write_server_message(back, *parsed).ok());
    EXPECT_EQ(back, g.text);
  }
}

// The reader of server messages follows the same rules as the one for client requests: a missing
// field is reported without a position, trailing characters with one.
TEST(ServerMessage, ReaderReportsBadTexts) {
  // Only the first 25 characters are compared, up to the "e" of "expected", so the list of kinds
  // that follows need not be repeated here.
  EXPECT_EQ(parse_server_message(R"({"type":"Nope"})").error().message.substr(0, 25),
            "unknown variant `Nope`, e");
  EXPECT_EQ(parse_server_message(R"({"type":"ClientCount"})").error().message,
            "missing field `count`");
  // The stray `x` is character 25: the object ends at 23 and a space follows.
  EXPECT_EQ(parse_server_message(R"({"type":"AuthRequired"} x)").error().message,
            "trailing characters at line 1 column 25");
}

// The text made directly from the channels and buses must equal the one made by way of a
// `MixerState` message, or a client would see the same state in two forms. The channel with
// escapes, null peaks and a negative zero takes part in the comparison.
TEST(ServerMessage, GetStateReplyEqualsMixerStateMessage) {
  const std::vector<ChannelState> channels{vocal_channel()};
  const std::vector<Bus> buses{{0, "FOH", 0.8f, true}, {1, "IEM \"1\"", 1.0f, false}};
  EXPECT_EQ(mixer_state_message_text(channels, buses),
            serialize_msg(SM{SM::MixerState{channels, buses}}));
  // Empty lists are checked against a literal text, so this row does not depend on the general
  // serializer.
  EXPECT_EQ(mixer_state_message_text({}, {}), R"({"type":"MixerState","channels":[],"buses":[]})");
}

// Default-built messages are enough here, as the name depends on the kind and not on the field
// values.
TEST(ServerMessage, TypeNameIsTheKindName) {
  EXPECT_EQ(SM{SM::MixerState{}}.type_name(), "MixerState");
  EXPECT_EQ(SM{SM::PendingConnections{}}.type_name(), "PendingConnections");
}

}  // namespace
