/*
 * Ties each mixer, effect and stream record to its JSON form through one constant field table per
 * type. A table pairs each JSON key with a pointer to the struct member, and both the json_read
 * and the json_write overload of that type work from it, so the two directions cannot drift apart.
 * Records that hold other records, such as a mixer with its channels and their sends, nest by
 * type, with a table for each level. The tables hold no range limits.
 */
#include "core/audio_types.hpp"

#include "core/json/json.hpp"
#include "core/json/record.hpp"

namespace nusk_core::audio_types {

using namespace nusk_core::json;

namespace {

// The key and the member pointer are matched by hand: the float members share one type, so pairing
// "low_q" with mid_q would still compile. The element count in the second string is plain text
// too, here enabled plus three bands of three values, 10, and must be changed along with the
// fields.
const auto kEq = record<EqConfig>(
    "struct EqConfig", "struct EqConfig with 10 elements", field("enabled", &EqConfig::enabled),
    field("low_freq", &EqConfig::low_freq), field("low_gain_db", &EqConfig::low_gain_db),
    field("low_q", &EqConfig::low_q), field("mid_freq", &EqConfig::mid_freq),
    field("mid_gain_db", &EqConfig::mid_gain_db), field("mid_q", &EqConfig::mid_q),
    field("high_freq", &EqConfig::high_freq), field("high_gain_db", &EqConfig::high_gain_db),
    field("high_q", &EqConfig::high_q));

const auto kCompressor = record<CompressorConfig>(
    "struct CompressorConfig", "struct CompressorConfig with 7 elements",
    field("enabled", &CompressorConfig::enabled), field("threshold_db", &CompressorConfig::threshold_db),
    field("ratio", &CompressorConfig::ratio), field("attack_ms", &CompressorConfig::attack_ms),
    field("release_ms", &CompressorConfig::release_ms), field("knee_db", &CompressorConfig::knee_db),
    field("makeup_db", &CompressorConfig::makeup_db));

const auto kReverb = record<ReverbConfig>(
    "struct ReverbConfig", "struct ReverbConfig with 6 elements", field("enabled", &ReverbConfig::enabled),
    field("room_size", &ReverbConfig::room_size), field("damping", &ReverbConfig::damping),
    field("wet", &ReverbConfig::wet), field("dry", &ReverbConfig::dry), field("width", &ReverbConfig::width));

// Each effect is a std::optional in the struct and may be absent from the JSON, so an effects
// object can name just the ones in use.
const auto kEffects = record<EffectsConfig>(
    "struct EffectsConfig", "struct EffectsConfig with 3 elements",
    field("eq", &EffectsConfig::eq).or_default(), field("compressor", &EffectsConfig::compressor).or_default(),
    field("reverb", &EffectsConfig::reverb).or_default());

// gain_l and gain_r have no entry, so writing drops them. A send with gains 1.0 and 0.0 that is
// written and read into a fresh BusSend comes back with both at kReadSendGain, and then compares
// unequal to the original, because operator== covers the gains. Code that needs the gains of the
// pan must set them again after reading.
const auto kBusSend = record<BusSend>(
    "struct BusSend", "struct BusSend with 5 elements", field("bus_id", &BusSend::bus_id),
    field("volume", &BusSend::volume), field("pan", &BusSend::pan), field("mute", &BusSend::mute).or_default(),
    field("hidden", &BusSend::hidden).or_default());

const auto kBus = record<Bus>("struct Bus", "struct Bus with 4 elements", field("id", &Bus::id),
                              field("name", &Bus::name), field("volume", &Bus::volume),
                              field("mute", &Bus::mute).or_default());

// is_click is left out of the output while false and defaults to false when absent, so an ordinary
// channel is written with 10 of the 11 members and still reads back the same. The two markers
// depend on each other: without or_default, the omitted member would be missing on reading.
const auto kChannel = record<ChannelState>(
    "struct ChannelState", "struct ChannelState with 11 elements", field("id", &ChannelState::id),
    field("name", &ChannelState::name), field("volume", &ChannelState::volume),
    field("pan", &ChannelState::pan), field("mute", &ChannelState::mute), field("solo", &ChannelState::solo),
    field("sends", &ChannelState::sends), field("peak_l", &ChannelState::peak_l),
    field("peak_r", &ChannelState::peak_r), field("effects", &ChannelState::effects).or_default(),
    field("is_click", &ChannelState::is_click).or_default().omit_if(Omit::IfFalse));

const auto kMixer = record<MixerState>("struct MixerState", "struct MixerState with 2 elements",
                                       field("channels", &MixerState::channels),
                                       field("buses", &MixerState::buses));

// device_channel has the same C++ type as the ids in the other tables, so its codec cannot be
// picked by type and is named here.
const auto kMapping = record<ChannelMapping>(
    "struct ChannelMapping", "struct ChannelMapping with 2 elements",
    field_with<UsizeCodec>("device_channel", &ChannelMapping::device_channel),
    field("stereo", &ChannelMapping::stereo));

// The device ids and both mappings may be absent. A missing mapping reads as an empty list, for
// which stream::requested_channels takes its fallback count. Limits on rate, buffer size and
// channels are left to stream::check_stream_config.
const auto kStream = record<StreamConfig>(
    "struct StreamConfig", "struct StreamConfig with 8 elements",
    field("sample_rate", &StreamConfig::sample_rate), field("buffer_size", &StreamConfig::buffer_size),
    field("input_channels", &StreamConfig::input_channels),
    field("output_channels", &StreamConfig::output_channels),
    field("input_device_id", &StreamConfig::input_device_id).optional(),
    field("output_device_id", &StreamConfig::output_device_id).optional(),
    field("input_mapping", &StreamConfig::input_mapping).or_default(),
    field("output_mapping", &StreamConfig::output_mapping).or_default());

}  // namespace

bool json_read(Source& s, EqConfig& v) { return read_record(s, v, kEq); }
bool json_read(Source& s, CompressorConfig& v) { return read_record(s, v, kCompressor); }
bool json_read(Source& s, ReverbConfig& v) { return read_record(s, v, kReverb); }
bool json_read(Source& s, EffectsConfig& v) { return read_record(s, v, kEffects); }
bool json_read(Source& s, BusSend& v) { return read_record(s, v, kBusSend); }
bool json_read(Source& s, Bus& v) { return read_record(s, v, kBus); }
bool json_read(Source& s, ChannelState& v) { return read_record(s, v, kChannel); }
bool json_read(Source& s, MixerState& v) { return read_record(s, v, kMixer); }
bool json_read(Source& s, ChannelMapping& v) { return read_record(s, v, kMapping); }
bool json_read(Source& s, StreamConfig& v) { return read_record(s, v, kStream); }

void json_write(Writer& w, const EqConfig& v) { write_record(w, v, kEq); }
void json_write(Writer& w, const CompressorConfig& v) { write_record(w, v, kCompressor); }
void json_write(Writer& w, const ReverbConfig& v) { write_record(w, v, kReverb); }
void json_write(Writer& w, const EffectsConfig& v) { write_record(w, v, kEffects); }
void json_write(Writer& w, const BusSend& v) { write_record(w, v, kBusSend); }
void json_write(Writer& w, const Bus& v) { write_record(w, v, kBus); }
void json_write(Writer& w, const ChannelState& v) { write_record(w, v, kChannel); }
void json_write(Writer& w, const MixerState& v) { write_record(w, v, kMixer); }
void json_write(Writer& w, const ChannelMapping& v) { write_record(w, v, kMapping); }
void json_write(Writer& w, const StreamConfig& v) { write_record(w, v, kStream); }

// The json:: qualifier is needed: a plain to_value(m) would find this function first and call
// itself without end.
json::Value to_value(const MixerState& m) { return json::to_value(m); }

}  // namespace nusk_core::audio_types
