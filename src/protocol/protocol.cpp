/*
 * Converts the protocol's messages to and from JSON text by means of tables instead of code per
 * kind. Each direction has a name array and a tuple of field tables, and both follow the order of
 * the message's variant, so one index selects the alternative, its "type" name and its fields.
 * Writing goes from the held index to the name and then the fields; parsing looks the name up to
 * get the index, then fills that alternative from buffered members. The server and client halves
 * share the same templates and differ only in the tables passed in.
 */
#include "protocol/protocol.hpp"

#include <array>
#include <tuple>
#include <utility>

#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"

namespace nusk_ws_server::protocol {

using namespace nusk_core::json;
using nusk_core::LogLevel;

namespace {

// Log target of the warning in serialize_msg; nothing else here logs.
constexpr std::string_view kTarget = "nusk_ws_server::protocol";

// ---- inner records ------------------------------------------------------------------------------

const auto kPendingInfo = record<PendingInfo>(
    "struct PendingInfo", "struct PendingInfo with 4 elements",
    field("connection_id", &PendingInfo::connection_id), field("scope", &PendingInfo::scope),
    field("bus_id", &PendingInfo::bus_id).optional().omit_if(Omit::IfNone),
    field("bus_name", &PendingInfo::bus_name).optional().omit_if(Omit::IfNone));

// Builds the table for one preset type. The member pointers depend on the config type, so each
// config needs its own table, while the keys and the struct name in the description texts are the
// same for all three.
template <class C>
constexpr auto named_preset_record() {
  return record<NamedPreset<C>>("struct NamedPreset", "struct NamedPreset with 2 elements",
                                field("name", &NamedPreset<C>::name),
                                field("config", &NamedPreset<C>::config));
}
// Built once and shared by the read and write overloads below, so both directions use the same
// keys.
const auto kEqPreset = named_preset_record<EqConfig>();
const auto kCompressorPreset = named_preset_record<CompressorConfig>();
const auto kReverbPreset = named_preset_record<ReverbConfig>();

}  // namespace

// These overloads stay outside the unnamed namespace because the header declares them. Defined
// inside it they would be separate local functions, and the declared ones would have no
// definition.
bool json_read(Source& s, PendingInfo& v) { return read_record(s, v, kPendingInfo); }
void json_write(Writer& w, const PendingInfo& v) { write_record(w, v, kPendingInfo); }
bool json_read(Source& s, NamedPreset<EqConfig>& v) { return read_record(s, v, kEqPreset); }
void json_write(Writer& w, const NamedPreset<EqConfig>& v) { write_record(w, v, kEqPreset); }
bool json_read(Source& s, NamedPreset<CompressorConfig>& v) {
  return read_record(s, v, kCompressorPreset);
}
void json_write(Writer& w, const NamedPreset<CompressorConfig>& v) {
  write_record(w, v, kCompressorPreset);
}
bool json_read(Source& s, NamedPreset<ReverbConfig>& v) { return read_record(s, v, kReverbPreset); }
void json_write(Writer& w, const NamedPreset<ReverbConfig>& v) { write_record(w, v, kReverbPreset); }

namespace {

// ---- server messages ----------------------------------------------------------------------------

using SM = ServerMessage;

// Wire names indexed by variant position: a held MuteChanged has index 5, and entry 5 is
// "MuteChanged". The same array serves writing, parsing and type_name(), so swapping two entries
// would mislabel both kinds in each of them. A new kind needs an entry here, an alternative in the
// variant and a row in kServerRecords, all at the same position.
constexpr std::array<std::string_view, 34> kServerKinds = {
    "MixerState",          "ChannelVolumeChanged",     "ChannelPanChanged",
    "MasterVolumeChanged", "MasterPanChanged",         "MuteChanged",
    "SoloChanged",         "ChannelSendMuteChanged",   "ChannelSendHiddenChanged",
    "ChannelEffectsChanged", "ConfigChanged",          "SongLoaded",
    "SongAutoAdvanced",    "SetlistLoaded",            "TransportStateChanged",
    "TransportPosition",   "RecordingStateChanged",    "RecordingCompleted",
    "EffectPresets",       "PreloadProgress",          "PreloadComplete",
    "RegionsLoaded",       "ClientCount",              "Error",
    "PanicStateChanged",   "BusMuteChanged",           "BusVolumeChanged",
    "AccessPending",       "AccessGranted",            "AuthRequired",
    "AccessDenied",        "AccessRequest",            "AccessRequestCancelled",
    "PendingConnections"};
// Stops the build when the variant grows or shrinks without the array's declared length following.
// It compares lengths only; the order of the names, and that each slot is filled, must be kept by
// hand.
static_assert(kServerKinds.size() == std::variant_size_v<SM::Kind>);

// Kind here is the macro's parameter, not the variant alias, so record<SM::Kind> becomes, for
// example, record<SM::MuteChanged>. N is passed as words such as "2 elements" and turned into
// text, giving "struct variant ServerMessage::MuteChanged with 2 elements"; it is not derived from
// the fields, so change it whenever a field is added or removed. __VA_OPT__ drops the comma for
// kinds without fields, such as AuthRequired.
#define NUSK_SM_RECORD(Kind, N, ...) \
  record<SM::Kind>("struct variant ServerMessage::" #Kind, \
                   "struct variant ServerMessage::" #Kind " with " #N __VA_OPT__(, ) __VA_ARGS__)

// One field table per kind, in the variant's order.
const auto kServerRecords = std::make_tuple(
    NUSK_SM_RECORD(MixerState, 2 elements, field("channels", &SM::MixerState::channels),
                   field("buses", &SM::MixerState::buses)),
    NUSK_SM_RECORD(ChannelVolumeChanged, 3 elements,
                   field("channel_id", &SM::ChannelVolumeChanged::channel_id),
                   field("bus_id", &SM::ChannelVolumeChanged::bus_id),
                   field("volume", &SM::ChannelVolumeChanged::volume)),
    NUSK_SM_RECORD(ChannelPanChanged, 3 elements,
                   field("channel_id", &SM::ChannelPanChanged::channel_id),
                   field("bus_id", &SM::ChannelPanChanged::bus_id),
                   field("pan", &SM::ChannelPanChanged::pan)),
    NUSK_SM_RECORD(MasterVolumeChanged, 2 elements,
                   field("channel_id", &SM::MasterVolumeChanged::channel_id),
                   field("volume", &SM::MasterVolumeChanged::volume)),
    NUSK_SM_RECORD(MasterPanChanged, 2 elements,
                   field("channel_id", &SM::MasterPanChanged::channel_id),
                   field("pan", &SM::MasterPanChanged::pan)),
    NUSK_SM_RECORD(MuteChanged, 2 elements, field("channel_id", &SM::MuteChanged::channel_id),
                   field("mute", &SM::MuteChanged::mute)),
    NUSK_SM_RECORD(SoloChanged, 2 elements, field("channel_id", &SM::SoloChanged::channel_id),
                   field("solo", &SM::SoloChanged::solo)),
    NUSK_SM_RECORD(ChannelSendMuteChanged, 3 elements,
                   field("channel_id", &SM::ChannelSendMuteChanged::channel_id),
                   field("bus_id", &SM::ChannelSendMuteChanged::bus_id),
                   field("mute", &SM::ChannelSendMuteChanged::mute)),
    NUSK_SM_RECORD(ChannelSendHiddenChanged, 3 elements,
                   field("channel_id", &SM::ChannelSendHiddenChanged::channel_id),
                   field("bus_id", &SM::ChannelSendHiddenChanged::bus_id),
                   field("hidden", &SM::ChannelSendHiddenChanged::hidden)),
    NUSK_SM_RECORD(ChannelEffectsChanged, 2 elements,
                   field("channel_id", &SM::ChannelEffectsChanged::channel_id),
                   field("effects", &SM::ChannelEffectsChanged::effects)),
    NUSK_SM_RECORD(ConfigChanged, 1 element, field("config", &SM::ConfigChanged::config)),
    NUSK_SM_RECORD(SongLoaded, 2 elements, field("song_id", &SM::SongLoaded::song_id),
                   field("song_name", &SM::SongLoaded::song_name)),
    NUSK_SM_RECORD(SongAutoAdvanced, 2 elements, field("song_id", &SM::SongAutoAdvanced::song_id),
                   field("song_name", &SM::SongAutoAdvanced::song_name)),
    NUSK_SM_RECORD(SetlistLoaded, 1 element, field("setlist_name", &SM::SetlistLoaded::setlist_name)),
    NUSK_SM_RECORD(TransportStateChanged, 1 element,
                   field("playing", &SM::TransportStateChanged::playing)),
    NUSK_SM_RECORD(
        TransportPosition, 9 elements, field("position_secs", &SM::TransportPosition::position_secs),
        field("duration_secs", &SM::TransportPosition::duration_secs),
        field("bar", &SM::TransportPosition::bar).optional().omit_if(Omit::IfNone),
        field("beat", &SM::TransportPosition::beat).optional().omit_if(Omit::IfNone),
        field("preroll", &SM::TransportPosition::preroll).or_default().omit_if(Omit::IfFalse),
        field("time_sig_num", &SM::TransportPosition::time_sig_num).optional().omit_if(Omit::IfNone),
        field("time_sig_den", &SM::TransportPosition::time_sig_den).optional().omit_if(Omit::IfNone),
        field("bpm", &SM::TransportPosition::bpm).optional().omit_if(Omit::IfNone),
        field("preroll_target_secs", &SM::TransportPosition::preroll_target_secs)
            .optional()
            .omit_if(Omit::IfNone)),
    NUSK_SM_RECORD(RecordingStateChanged, 1 element,
                   field("recording", &SM::RecordingStateChanged::recording)),
    NUSK_SM_RECORD(RecordingCompleted, 1 element,
                   field("file_paths", &SM::RecordingCompleted::file_paths)),
    NUSK_SM_RECORD(EffectPresets, 3 elements, field("eq", &SM::EffectPresets::eq),
                   field("compressor", &SM::EffectPresets::compressor),
                   field("reverb", &SM::EffectPresets::reverb)),
    NUSK_SM_RECORD(PreloadProgress, 3 elements, field("current", &SM::PreloadProgress::current),
                   field("total", &SM::PreloadProgress::total),
                   field("file_name", &SM::PreloadProgress::file_name)),
    NUSK_SM_RECORD(PreloadComplete, 0 elements),
    NUSK_SM_RECORD(RegionsLoaded, 1 element, field("regions", &SM::RegionsLoaded::regions)),
    NUSK_SM_RECORD(ClientCount, 1 element, field("count", &SM::ClientCount::count)),
    NUSK_SM_RECORD(Error, 1 element, field("message", &SM::Error::message)),
    NUSK_SM_RECORD(PanicStateChanged, 1 element, field("active", &SM::PanicStateChanged::active)),
    NUSK_SM_RECORD(BusMuteChanged, 2 elements, field("bus_id", &SM::BusMuteChanged::bus_id),
                   field("mute", &SM::BusMuteChanged::mute)),
    NUSK_SM_RECORD(BusVolumeChanged, 2 elements, field("bus_id", &SM::BusVolumeChanged::bus_id),
                   field("volume", &SM::BusVolumeChanged::volume)),
    NUSK_SM_RECORD(AccessPending, 0 elements),
    NUSK_SM_RECORD(AccessGranted, 1 element, field("token", &SM::AccessGranted::token)),
    NUSK_SM_RECORD(AuthRequired, 0 elements),
    NUSK_SM_RECORD(AccessDenied, 1 element, field("reason", &SM::AccessDenied::reason)),
    NUSK_SM_RECORD(AccessRequest, 4 elements,
                   field("connection_id", &SM::AccessRequest::connection_id),
                   field("scope", &SM::AccessRequest::scope),
                   field("bus_id", &SM::AccessRequest::bus_id).optional().omit_if(Omit::IfNone),
                   field("bus_name", &SM::AccessRequest::bus_name).optional().omit_if(Omit::IfNone)),
    NUSK_SM_RECORD(AccessRequestCancelled, 1 element,
                   field("connection_id", &SM::AccessRequestCancelled::connection_id)),
    NUSK_SM_RECORD(PendingConnections, 1 element,
                   field("connections", &SM::PendingConnections::connections)));

#undef NUSK_SM_RECORD

// ---- client messages ----------------------------------------------------------------------------

using CM = ClientMessage;

// Same contract as kServerKinds, for requests: position equals variant index, so "GetState" is 0
// and "RejectAccess" is 21. Renaming an entry changes what clients must send.
constexpr std::array<std::string_view, 22> kClientKinds = {
    "GetState",          "GetConfig",          "SetChannelVolume", "SetChannelPan",
    "SetMasterVolume",   "SetMasterPan",       "SetMute",          "SetSolo",
    "SetChannelSendMute", "SetChannelSendHidden", "TransportPlay", "TransportStop",
    "TransportRecord",   "SetChannelEffects",  "TransportSeek",    "GetEffectPresets",
    "Panic",             "ClearPanic",         "SetBusMute",       "SetBusVolume",
    "ApproveAccess",     "RejectAccess"};
// Checks the length against the variant, not the order of the names.
static_assert(kClientKinds.size() == std::variant_size_v<CM::Kind>);

// Channel and bus indexes are machine words: their errors name "usize".
template <class Rec>
constexpr auto index_field(std::string_view key, uint64_t Rec::*member) {
  // Only the request tables use this helper; the server tables describe their numeric ids with
  // plain field. The parameter type admits uint64_t members only, so the textual connection_id of
  // ApproveAccess and RejectAccess goes through field.
  return field_with<UsizeCodec>(key, member);
}

// Counterpart of the server macro with the ClientMessage prefix. Both macros are undefined right
// after their table, which keeps the short names from leaking into the rest of the code.
#define NUSK_CM_RECORD(Kind, N, ...) \
  record<CM::Kind>("struct variant ClientMessage::" #Kind, \
                   "struct variant ClientMessage::" #Kind " with " #N __VA_OPT__(, ) __VA_ARGS__)

// Rows are picked by std::get with the variant index, so they must follow the order of CM::Kind.
// Unlike some server rows, none of these marks a field as optional or defaulted.
const auto kClientRecords = std::make_tuple(
    NUSK_CM_RECORD(GetState, 0 elements), NUSK_CM_RECORD(GetConfig, 0 elements),
    NUSK_CM_RECORD(SetChannelVolume, 3 elements,
                   index_field("channel_id", &CM::SetChannelVolume::channel_id),
                   index_field("bus_id", &CM::SetChannelVolume::bus_id),
                   field("volume", &CM::SetChannelVolume::volume)),
    NUSK_CM_RECORD(SetChannelPan, 3 elements, index_field("channel_id", &CM::SetChannelPan::channel_id),
                   index_field("bus_id", &CM::SetChannelPan::bus_id),
                   field("pan", &CM::SetChannelPan::pan)),
    NUSK_CM_RECORD(SetMasterVolume, 2 elements,
                   index_field("channel_id", &CM::SetMasterVolume::channel_id),
                   field("volume", &CM::SetMasterVolume::volume)),
    NUSK_CM_RECORD(SetMasterPan, 2 elements, index_field("channel_id", &CM::SetMasterPan::channel_id),
                   field("pan", &CM::SetMasterPan::pan)),
    NUSK_CM_RECORD(SetMute, 2 elements, index_field("channel_id", &CM::SetMute::channel_id),
                   field("mute", &CM::SetMute::mute)),
    NUSK_CM_RECORD(SetSolo, 2 elements, index_field("channel_id", &CM::SetSolo::channel_id),
                   field("solo", &CM::SetSolo::solo)),
    NUSK_CM_RECORD(SetChannelSendMute, 3 elements,
                   index_field("channel_id", &CM::SetChannelSendMute::channel_id),
                   index_field("bus_id", &CM::SetChannelSendMute::bus_id),
                   field("mute", &CM::SetChannelSendMute::mute)),
    NUSK_CM_RECORD(SetChannelSendHidden, 3 elements,
                   index_field("channel_id", &CM::SetChannelSendHidden::channel_id),
                   index_field("bus_id", &CM::SetChannelSendHidden::bus_id),
                   field("hidden", &CM::SetChannelSendHidden::hidden)),
    NUSK_CM_RECORD(TransportPlay, 0 elements), NUSK_CM_RECORD(TransportStop, 0 elements),
    NUSK_CM_RECORD(TransportRecord, 0 elements),
    NUSK_CM_RECORD(SetChannelEffects, 2 elements,
                   index_field("channel_id", &CM::SetChannelEffects::channel_id),
                   field("effects", &CM::SetChannelEffects::effects)),
    NUSK_CM_RECORD(TransportSeek, 1 element, field("position_secs", &CM::TransportSeek::position_secs)),
    NUSK_CM_RECORD(GetEffectPresets, 0 elements), NUSK_CM_RECORD(Panic, 0 elements),
    NUSK_CM_RECORD(ClearPanic, 0 elements),
    NUSK_CM_RECORD(SetBusMute, 2 elements, index_field("bus_id", &CM::SetBusMute::bus_id),
                   field("mute", &CM::SetBusMute::mute)),
    NUSK_CM_RECORD(SetBusVolume, 2 elements, index_field("bus_id", &CM::SetBusVolume::bus_id),
                   field("volume", &CM::SetBusVolume::volume)),
    NUSK_CM_RECORD(ApproveAccess, 1 element,
                   field("connection_id", &CM::ApproveAccess::connection_id)),
    NUSK_CM_RECORD(RejectAccess, 1 element, field("connection_id", &CM::RejectAccess::connection_id)));

#undef NUSK_CM_RECORD

// ---- generic tagged-union reading and writing ---------------------------------------------------

// Writes {"type":"<name>", <fields of the held kind>}.
template <size_t I = 0, class Variant, class Records, size_t N>
void write_tagged(Writer& w, const Variant& v, const Records& records,
                  const std::array<std::string_view, N>& names) {
  if constexpr (I < N) {
    // Turns the runtime index into a compile-time one by trying each position in turn. For
    // MuteChanged, index 5, the instances 0 to 4 pass the call on and instance 5 writes
    // {"type":"MuteChanged","channel_id":2,"mute":true}.
    if (v.index() != I) return write_tagged<I + 1>(w, v, records, names);
    w.begin_object();
    // The tag is written before the fields because the protocol promises "type" as the first
    // member.
    w.key("type");
    w.string(names[I]);
    write_fields(w, std::get<I>(v), std::get<I>(records));
    w.end_object();
  }
}

// Reads the fields of kind `index` from the buffered members or elements that followed the tag.
template <size_t I = 0, class Variant, class Records>
bool read_kind(size_t index, ValueSource& fields, Variant& out, const Records& records) {
  // The same compile-time stop as in write_tagged; past the last alternative only the final return
  // remains.
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index != I) return read_kind<I + 1>(index, fields, out, records);
    // Filled as a local value and moved into the variant only after the whole read has succeeded,
    // so a failed read leaves `out` as it was.
    std::variant_alternative_t<I, Variant> kind{};
    if (!read_record(fields, kind, std::get<I>(records))) return false;
    out.template emplace<I>(std::move(kind));
    return true;
  }
  // Reached only when the index matches no alternative.
  return false;
}

// Reads one whole text as a message. The kind is read from the text (its errors carry their
// position); the kind's fields are then read from the buffered members, whose errors carry none;
// only then may trailing characters fail.
template <class Msg, class Records, size_t N>
nusk_core::Result<Msg> parse_tagged(std::string_view text, std::string_view expecting,
                                    const std::array<std::string_view, N>& names,
                                    const Records& records) {
  // Example: {"type":"SetMute","channel_id":3,"mute":true} gives index 6 and leaves channel_id and
  // mute in `rest`; read_kind then steps to alternative 6 and fills it from there.
  TextSource src(text);
  size_t index = 0;
  Value rest;
  // An unknown or missing tag has to end the parse here, since without an index there is no table
  // to read the fields with.
  if (!src.read_tagged("type", expecting, names, index, rest))
    return nusk_core::Error(src.error.to_string());
  // Starts out holding the variant's first alternative, default-made; read_kind replaces it.
  Msg msg;
  ValueSource fields(rest);
  // The error is taken from `fields`, not `src`, because this step reads the buffered members and
  // its failure is recorded there.
  if (!read_kind(index, fields, msg.v, records)) return nusk_core::Error(fields.error.to_string());
  // Comes last so that a text with both a bad field and trailing characters reports the bad field.
  // A message that was read completely is still refused if this check fails.
  if (!src.finish()) return nusk_core::Error(src.error.to_string());
  return msg;
}

}  // namespace

// ---- server messages: public interface ----------------------------------------------------------

std::string_view ServerMessage::type_name() const { return kServerKinds[v.index()]; }

// Adds to whatever `out` already holds; a caller reusing a buffer must clear it first.
nusk_core::Status write_server_message(std::string& out, const ServerMessage& msg) {
  TextWriter w(out);
  write_tagged(w, msg.v, kServerRecords, kServerKinds);
  return {};
}

std::string serialize_msg(const ServerMessage& msg) {
  std::string out;
  // Starting capacity, not a limit; longer messages make the string grow.
  out.reserve(128);
  if (auto st = write_server_message(out, msg); !st.ok()) {
    nusk_core::logf(LogLevel::Warn, kTarget, "Failed to serialize WS message: {}",
                    st.error().to_string());
    // Returns a fresh empty string instead of `out`, so partly written text does not reach the
    // caller. No message serializes to empty text, which lets callers use emptiness as the sign of
    // failure.
    return {};
  }
  return out;
}

// Writes the object by hand from references, which spares copying both lists into a ServerMessage
// first. The price is a second description of the same message: keys and their order must stay in
// step with the MixerState row of kServerRecords.
std::string mixer_state_message_text(const std::vector<ChannelState>& channels,
                                     const std::vector<Bus>& buses) {
  std::string out;
  out.reserve(128);
  TextWriter w(out);
  w.begin_object();
  w.key("type");
  // Relies on MixerState being the first alternative and the first name; moving it would put
  // another kind's name on this message.
  w.string(kServerKinds[0]);
  w.key("channels");
  Codec<std::vector<ChannelState>>::write(w, channels);
  w.key("buses");
  Codec<std::vector<Bus>>::write(w, buses);
  w.end_object();
  return out;
}

// Accepts the same kinds write_server_message produces, since both use the same names and field
// tables.
nusk_core::Result<ServerMessage> parse_server_message(std::string_view text) {
  return parse_tagged<ServerMessage>(text, "internally tagged enum ServerMessage", kServerKinds,
                                     kServerRecords);
}

// ---- client messages: public interface ----------------------------------------------------------

std::string_view ClientMessage::type_name() const { return kClientKinds[v.index()]; }

// Any failure, whether in the tag, a field or the trailing text, comes back as an Error holding
// the message text, and no partly filled request is returned.
nusk_core::Result<ClientMessage> parse_client_message(std::string_view text) {
  return parse_tagged<ClientMessage>(text, "internally tagged enum ClientMessage", kClientKinds,
                                     kClientRecords);
}

// Uses the same tables as parse_client_message, so names and keys agree in both directions. A
// request without fields gives just its tag, as in {"type":"Panic"}.
std::string client_message_to_json(const ClientMessage& msg) {
  std::string out;
  TextWriter w(out);
  write_tagged(w, msg.v, kClientRecords, kClientKinds);
  return out;
}

}  // namespace nusk_ws_server::protocol
