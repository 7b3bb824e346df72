// The built-in effect presets offered to clients. Each value is the 32-bit float nearest the
// decimal written here, so the wire text gives back exactly these decimals.
#include "protocol/protocol.hpp"

namespace nusk_ws_server::protocol {

namespace {

// The nine numbers go into EqConfig by position, after a leading true shared by every preset. All
// are floats, so swapping two here or in the table below still compiles and only changes the
// values sent.
NamedPreset<EqConfig> eq(const char* name, float lf, float lg, float lq, float mf, float mg, float mq,
                         float hf, float hg, float hq) {
  return {name, EqConfig{true, lf, lg, lq, mf, mg, mq, hf, hg, hq}};
}

// Arguments keep the parameter order: "Gentle" has threshold -18, ratio 2, attack 20, release 200,
// knee 10 and makeup 2.
NamedPreset<CompressorConfig> comp(const char* name, float threshold, float ratio, float attack,
                                   float release, float knee, float makeup) {
  return {name, CompressorConfig{true, threshold, ratio, attack, release, knee, makeup}};
}

// Room comes first and width last, with wet before dry; the rows below rely on that order.
NamedPreset<ReverbConfig> rev(const char* name, float room, float damping, float wet, float dry,
                              float width) {
  return {name, ReverbConfig{true, room, damping, wet, dry, width}};
}

}  // namespace

// Builds a new list on each call, in the order written. Each row holds three groups of three
// numbers; "Flat" has 0 in the middle of each group.
std::vector<NamedPreset<EqConfig>> eq_presets() {
  return {
      eq("Flat", 200.0f, 0.0f, 0.707f, 1000.0f, 0.0f, 1.0f, 5000.0f, 0.0f, 0.707f),
      eq("Vocal Presence", 120.0f, -3.0f, 0.707f, 2500.0f, 3.5f, 1.2f, 8000.0f, 2.0f, 0.707f),
      eq("Warm Vocal", 250.0f, 2.0f, 0.707f, 3000.0f, -1.5f, 1.5f, 6000.0f, 1.0f, 0.707f),
      eq("Bright Guitar", 100.0f, -2.0f, 0.707f, 800.0f, 1.0f, 1.0f, 4000.0f, 4.0f, 0.707f),
      eq("Thick Bass", 80.0f, 5.0f, 0.8f, 600.0f, -2.0f, 1.0f, 3000.0f, 1.5f, 0.707f),
      eq("Kick Drum Punch", 60.0f, 4.0f, 1.0f, 3500.0f, 3.0f, 1.5f, 10000.0f, -1.0f, 0.707f),
      eq("Hi-Fi", 80.0f, 3.0f, 0.707f, 1000.0f, 0.0f, 1.0f, 12000.0f, 3.0f, 0.707f),
      eq("Telephone", 300.0f, -12.0f, 0.707f, 1500.0f, 5.0f, 0.8f, 3500.0f, -12.0f, 0.707f),
  };
}

// Thresholds are negative in every row, from -28 to -10, and ratios run from 1.5 to 12.
std::vector<NamedPreset<CompressorConfig>> compressor_presets() {
  return {
      comp("Gentle", -18.0f, 2.0f, 20.0f, 200.0f, 10.0f, 2.0f),
      comp("Vocal Leveler", -22.0f, 3.5f, 10.0f, 150.0f, 8.0f, 4.0f),
      comp("Fast Limiter", -10.0f, 12.0f, 0.5f, 50.0f, 2.0f, 3.0f),
      comp("Drum Bus", -16.0f, 4.0f, 15.0f, 120.0f, 6.0f, 3.0f),
      comp("Bass Tamer", -20.0f, 5.0f, 5.0f, 80.0f, 4.0f, 5.0f),
      comp("Aggressive", -28.0f, 8.0f, 2.0f, 60.0f, 3.0f, 8.0f),
      comp("Transparent", -14.0f, 1.5f, 30.0f, 300.0f, 12.0f, 1.0f),
  };
}

// Every value lies between 0 and 1. Dry stays at 1 except in "Cathedral" (0.85) and "Ambient Wash"
// (0.7).
std::vector<NamedPreset<ReverbConfig>> reverb_presets() {
  return {
      rev("Small Room", 0.25f, 0.7f, 0.2f, 1.0f, 0.8f),
      rev("Medium Room", 0.5f, 0.5f, 0.3f, 1.0f, 1.0f),
      rev("Large Hall", 0.85f, 0.3f, 0.35f, 1.0f, 1.0f),
      rev("Cathedral", 0.95f, 0.15f, 0.4f, 0.85f, 1.0f),
      rev("Tight Plate", 0.35f, 0.6f, 0.25f, 1.0f, 0.6f),
      rev("Vocal Plate", 0.55f, 0.45f, 0.28f, 1.0f, 0.9f),
      rev("Ambient Wash", 0.8f, 0.2f, 0.5f, 0.7f, 1.0f),
      rev("Dry Stage", 0.2f, 0.8f, 0.12f, 1.0f, 0.5f),
  };
}

}  // namespace nusk_ws_server::protocol
