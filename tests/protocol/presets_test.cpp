// The built-in effect presets as clients receive them.
#include <string>

#include <gtest/gtest.h>

#include "protocol/protocol.hpp"

namespace {

using namespace nusk_ws_server::protocol;
using SM = ServerMessage;

// Builds all three lists anew on each call and passes them through the same serializer as any
// other server message, so the tests see the complete reply and not just the tables.
std::string presets_text() {
  return serialize_msg(SM{SM::EffectPresets{eq_presets(), compressor_presets(), reverb_presets()}});
}

// The whole reply, written out from the preset tables: every value reads back as the decimal
// shown there, whole numbers with ".0", every preset enabled.
constexpr const char* kPresetsText =
    R"({"type":"EffectPresets","eq":[)"
    R"({"name":"Flat","config":{"enabled":true,"low_freq":200.0,"low_gain_db":0.0,"low_q":0.707,"mid_freq":1000.0,"mid_gain_db":0.0,"mid_q":1.0,"high_freq":5000.0,"high_gain_db":0.0,"high_q":0.707}},)"
    R"({"name":"Vocal Presence","config":{"enabled":true,"low_freq":120.0,"low_gain_db":-3.0,"low_q":0.707,"mid_freq":2500.0,"mid_gain_db":3.5,"mid_q":1.2,"high_freq":8000.0,"high_gain_db":2.0,"high_q":0.707}},)"
    R"({"name":"Warm Vocal","config":{"enabled":true,"low_freq":250.0,"low_gain_db":2.0,"low_q":0.707,"mid_freq":3000.0,"mid_gain_db":-1.5,"mid_q":1.5,"high_freq":6000.0,"high_gain_db":1.0,"high_q":0.707}},)"
    R"({"name":"Bright Guitar","config":{"enabled":true,"low_freq":100.0,"low_gain_db":-2.0,"low_q":0.707,"mid_freq":800.0,"mid_gain_db":1.0,"mid_q":1.0,"high_freq":4000.0,"high_gain_db":4.0,"high_q":0.707}},)"
    R"({"name":"Thick Bass","config":{"enabled":true,"low_freq":80.0,"low_gain_db":5.0,"low_q":0.8,"mid_freq":600.0,"mid_gain_db":-2.0,"mid_q":1.0,"high_freq":3000.0,"high_gain_db":1.5,"high_q":0.707}},)"
    R"({"name":"Kick Drum Punch","config":{"enabled":true,"low_freq":60.0,"low_gain_db":4.0,"low_q":1.0,"mid_freq":3500.0,"mid_gain_db":3.0,"mid_q":1.5,"high_freq":10000.0,"high_gain_db":-1.0,"high_q":0.707}},)"
    R"({"name":"Hi-Fi","config":{"enabled":true,"low_freq":80.0,"low_gain_db":3.0,"low_q":0.707,"mid_freq":1000.0,"mid_gain_db":0.0,"mid_q":1.0,"high_freq":12000.0,"high_gain_db":3.0,"high_q":0.707}},)"
    R"({"name":"Telephone","config":{"enabled":true,"low_freq":300.0,"low_gain_db":-12.0,"low_q":0.707,"mid_freq":1500.0,"mid_gain_db":5.0,"mid_q":0.8,"high_freq":3500.0,"high_gain_db":-12.0,"high_q":0.707}}],)"
    R"("compressor":[)"
    R"({"name":"Gentle","config":{"enabled":true,"threshold_db":-18.0,"ratio":2.0,"attack_ms":20.0,"release_ms":200.0,"knee_db":10.0,"makeup_db":2.0}},)"
    R"({"name":"Vocal Leveler","config":{"enabled":true,"threshold_db":-22.0,"ratio":3.5,"attack_ms":10.0,"release_ms":150.0,"knee_db":8.0,"makeup_db":4.0}},)"
    R"({"name":"Fast Limiter","config":{"enabled":true,"threshold_db":-10.0,"ratio":12.0,"attack_ms":0.5,"release_ms":50.0,"knee_db":2.0,"makeup_db":3.0}},)"
    R"({"name":"Drum Bus","config":{"enabled":true,"threshold_db":-16.0,"ratio":4.0,"attack_ms":15.0,"release_ms":120.0,"knee_db":6.0,"makeup_db":3.0}},)"
    R"({"name":"Bass Tamer","config":{"enabled":true,"threshold_db":-20.0,"ratio":5.0,"attack_ms":5.0,"release_ms":80.0,"knee_db":4.0,"makeup_db":5.0}},)"
    R"({"name":"Aggressive","config":{"enabled":true,"threshold_db":-28.0,"ratio":8.0,"attack_ms":2.0,"release_ms":60.0,"knee_db":3.0,"makeup_db":8.0}},)"
    R"({"name":"Transparent","config":{"enabled":true,"threshold_db":-14.0,"ratio":1.5,"attack_ms":30.0,"release_ms":300.0,"knee_db":12.0,"makeup_db":1.0}}],)"
    R"("reverb":[)"
    R"({"name":"Small Room","config":{"enabled":true,"room_size":0.25,"damping":0.7,"wet":0.2,"dry":1.0,"width":0.8}},)"
    R"({"name":"Medium Room","config":{"enabled":true,"room_size":0.5,"damping":0.5,"wet":0.3,"dry":1.0,"width":1.0}},)"
    R"({"name":"Large Hall","config":{"enabled":true,"room_size":0.85,"damping":0.3,"wet":0.35,"dry":1.0,"width":1.0}},)"
    R"({"name":"Cathedral","config":{"enabled":true,"room_size":0.95,"damping":0.15,"wet":0.4,"dry":0.85,"width":1.0}},)"
    R"({"name":"Tight Plate","config":{"enabled":true,"room_size":0.35,"damping":0.6,"wet":0.25,"dry":1.0,"width":0.6}},)"
    R"({"name":"Vocal Plate","config":{"enabled":true,"room_size":0.55,"damping":0.45,"wet":0.28,"dry":1.0,"width":0.9}},)"
    R"({"name":"Ambient Wash","config":{"enabled":true,"room_size":0.8,"damping":0.2,"wet":0.5,"dry":0.7,"width":1.0}},)"
    R"({"name":"Dry Stage","config":{"enabled":true,"room_size":0.2,"damping":0.8,"wet":0.12,"dry":1.0,"width":0.5}}]})";

// The presets hold floats, and the text has to show the short decimal that reads back to the same
// float. A Q of 0.707 must appear as `0.707`, not with the extra digits it would show if widened
// to a double and printed in full.
TEST(Presets, ReplyIsWrittenWithTheTablesDecimals) {
  // The counts can be checked against the text above: eight EQ presets from "Flat" to "Telephone",
  // seven compressor presets from "Gentle" to "Transparent", and eight reverb presets from "Small
  // Room" to "Dry Stage". These checks do not stop the test, so a wrong count is reported along
  // with the text difference.
  EXPECT_EQ(eq_presets().size(), 8u);
  EXPECT_EQ(compressor_presets().size(), 7u);
  EXPECT_EQ(reverb_presets().size(), 8u);
  // One comparison covers names, order, field order and numbers. Any edit to a preset table, even
  // moving an entry, needs the same edit in the expected text.
  EXPECT_EQ(presets_text(), kPresetsText);
}

// A caller may alter the list it was given without changing what later callers receive.
TEST(Presets, EachCallBuildsTheSameFreshLists) {
  // `first` is the test's own list, and the two lines below change a name and a number in it.
  auto first = eq_presets();
  first[0].name = "changed";
  first[0].config.low_q = 3.0f;
  // Read from a new call after the change, so the first entry must still carry its table name.
  EXPECT_EQ(eq_presets()[0].name, "Flat");
  // The reply is built twice, also after the change, and must come out the same. What it contains
  // is checked by the test above; this one shows only that repeated calls agree.
  EXPECT_EQ(presets_text(), presets_text());
}

}  // namespace
