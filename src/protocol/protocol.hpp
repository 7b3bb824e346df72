#pragma once
// The WebSocket remote-control protocol: the messages the server sends (ServerMessage), the
// requests clients send (ClientMessage), their JSON forms, and the built-in effect presets.
//
// Every message travels as one text frame holding one compact JSON object whose first member
// "type" names the kind; the kind's members follow in declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/audio_types.hpp"
#include "core/content_tag.hpp"
#include "core/json/fwd.hpp"
#include "core/regions.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace nusk_ws_server::protocol {

using nusk_core::audio_types::Bus;
using nusk_core::audio_types::ChannelState;
using nusk_core::audio_types::CompressorConfig;
using nusk_core::audio_types::EffectsConfig;
using nusk_core::audio_types::EqConfig;
using nusk_core::audio_types::ReverbConfig;
using nusk_core::regions::Region;
using nusk_core::types::ServerConfig;

// One built-in effect preset: a display name and the settings it stands for.
template <class Config>
struct NamedPreset {
  std::string name;
  Config config;
  bool operator==(const NamedPreset&) const = default;
};

// The built-in presets, in their display order; each call builds a new list.
std::vector<NamedPreset<EqConfig>> eq_presets();
std::vector<NamedPreset<CompressorConfig>> compressor_presets();
std::vector<NamedPreset<ReverbConfig>> reverb_presets();

// A connection waiting for the engineer's approval, as shown to clients.
struct PendingInfo {
  std::string connection_id;
  std::string scope;
  std::optional<uint64_t> bus_id;        // left out when absent
  std::optional<std::string> bus_name;   // left out when absent
  bool operator==(const PendingInfo&) const = default;
};

bool json_read(nusk_core::json::Source& s, PendingInfo& v);
void json_write(nusk_core::json::Writer& w, const PendingInfo& v);
bool json_read(nusk_core::json::Source& s, NamedPreset<EqConfig>& v);
void json_write(nusk_core::json::Writer& w, const NamedPreset<EqConfig>& v);
bool json_read(nusk_core::json::Source& s, NamedPreset<CompressorConfig>& v);
void json_write(nusk_core::json::Writer& w, const NamedPreset<CompressorConfig>& v);
bool json_read(nusk_core::json::Source& s, NamedPreset<ReverbConfig>& v);
void json_write(nusk_core::json::Writer& w, const NamedPreset<ReverbConfig>& v);

// What the server sends to clients. Members marked "left out when absent" are not written when
// they hold no value; `preroll` is written only when true.
struct ServerMessage {
  struct MixerState {
    std::vector<ChannelState> channels;
    std::vector<Bus> buses;
    bool operator==(const MixerState&) const = default;
  };
  struct ChannelVolumeChanged {
    uint64_t channel_id = 0;
    uint64_t bus_id = 0;
    float volume = 0;
    bool operator==(const ChannelVolumeChanged&) const = default;
  };
  struct ChannelPanChanged {
    uint64_t channel_id = 0;
    uint64_t bus_id = 0;
    float pan = 0;
    bool operator==(const ChannelPanChanged&) const = default;
  };
  struct MasterVolumeChanged {
    uint64_t channel_id = 0;
    float volume = 0;
    bool operator==(const MasterVolumeChanged&) const = default;
  };
  struct MasterPanChanged {
    uint64_t channel_id = 0;
    float pan = 0;
    bool operator==(const MasterPanChanged&) const = default;
  };
  struct MuteChanged {
    uint64_t channel_id = 0;
    bool mute = false;
    bool operator==(const MuteChanged&) const = default;
  };
  struct SoloChanged {
    uint64_t channel_id = 0;
    bool solo = false;
    bool operator==(const SoloChanged&) const = default;
  };
  struct ChannelSendMuteChanged {
    uint64_t channel_id = 0;
    uint64_t bus_id = 0;
    bool mute = false;
    bool operator==(const ChannelSendMuteChanged&) const = default;
  };
  struct ChannelSendHiddenChanged {
    uint64_t channel_id = 0;
    uint64_t bus_id = 0;
    bool hidden = false;
    bool operator==(const ChannelSendHiddenChanged&) const = default;
  };
  struct ChannelEffectsChanged {
    uint64_t channel_id = 0;
    EffectsConfig effects;
    bool operator==(const ChannelEffectsChanged&) const = default;
  };
  // The settings with their tag inside "config" (the running settings as handed out).
  struct ConfigChanged {
    nusk_core::Tagged<ServerConfig> config;
  };
  struct SongLoaded {
    std::string song_id;
    std::string song_name;
    bool operator==(const SongLoaded&) const = default;
  };
  // Written like SongLoaded; nothing sends it yet, clients accept it.
  struct SongAutoAdvanced {
    std::string song_id;
    std::string song_name;
    bool operator==(const SongAutoAdvanced&) const = default;
  };
  struct SetlistLoaded {
    std::string setlist_name;
    bool operator==(const SetlistLoaded&) const = default;
  };
  struct TransportStateChanged {
    bool playing = false;
    bool operator==(const TransportStateChanged&) const = default;
  };
  struct TransportPosition {
    double position_secs = 0;
    double duration_secs = 0;
    std::optional<uint32_t> bar;  // left out when absent
    std::optional<uint32_t> beat;  // left out when absent
    bool preroll = false;          // written only when true
    std::optional<uint8_t> time_sig_num;  // left out when absent
    std::optional<uint8_t> time_sig_den;  // left out when absent
    std::optional<double> bpm;            // left out when absent
    std::optional<double> preroll_target_secs;  // left out when absent
    bool operator==(const TransportPosition&) const = default;
  };
  struct RecordingStateChanged {
    bool recording = false;
    bool operator==(const RecordingStateChanged&) const = default;
  };
  struct RecordingCompleted {
    std::vector<std::string> file_paths;
    bool operator==(const RecordingCompleted&) const = default;
  };
  struct EffectPresets {
    std::vector<NamedPreset<EqConfig>> eq;
    std::vector<NamedPreset<CompressorConfig>> compressor;
    std::vector<NamedPreset<ReverbConfig>> reverb;
    bool operator==(const EffectPresets&) const = default;
  };
  struct PreloadProgress {
    uint64_t current = 0;
    uint64_t total = 0;
    std::string file_name;
    bool operator==(const PreloadProgress&) const = default;
  };
  struct PreloadComplete {
    bool operator==(const PreloadComplete&) const = default;
  };
  struct RegionsLoaded {
    std::vector<Region> regions;
    bool operator==(const RegionsLoaded&) const = default;
  };
  struct ClientCount {
    uint64_t count = 0;
    bool operator==(const ClientCount&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct PanicStateChanged {
    bool active = false;
    bool operator==(const PanicStateChanged&) const = default;
  };
  struct BusMuteChanged {
    uint64_t bus_id = 0;
    bool mute = false;
    bool operator==(const BusMuteChanged&) const = default;
  };
  struct BusVolumeChanged {
    uint64_t bus_id = 0;
    float volume = 0;
    bool operator==(const BusVolumeChanged&) const = default;
  };
  struct AccessPending {
    bool operator==(const AccessPending&) const = default;
  };
  struct AccessGranted {
    std::string token;
    bool operator==(const AccessGranted&) const = default;
  };
  struct AuthRequired {
    bool operator==(const AuthRequired&) const = default;
  };
  struct AccessDenied {
    std::string reason;
    bool operator==(const AccessDenied&) const = default;
  };
  struct AccessRequest {
    std::string connection_id;
    std::string scope;
    std::optional<uint64_t> bus_id;        // left out when absent
    std::optional<std::string> bus_name;   // left out when absent
    bool operator==(const AccessRequest&) const = default;
  };
  struct AccessRequestCancelled {
    std::string connection_id;
    bool operator==(const AccessRequestCancelled&) const = default;
  };
  struct PendingConnections {
    std::vector<PendingInfo> connections;
    bool operator==(const PendingConnections&) const = default;
  };

  using Kind = std::variant<MixerState, ChannelVolumeChanged, ChannelPanChanged, MasterVolumeChanged,
                            MasterPanChanged, MuteChanged, SoloChanged, ChannelSendMuteChanged,
                            ChannelSendHiddenChanged, ChannelEffectsChanged, ConfigChanged,
                            SongLoaded, SongAutoAdvanced, SetlistLoaded, TransportStateChanged,
                            TransportPosition, RecordingStateChanged, RecordingCompleted,
                            EffectPresets, PreloadProgress, PreloadComplete, RegionsLoaded,
                            ClientCount, Error, PanicStateChanged, BusMuteChanged,
                            BusVolumeChanged, AccessPending, AccessGranted, AuthRequired,
                            AccessDenied, AccessRequest, AccessRequestCancelled,
                            PendingConnections>;
  Kind v;

  // The kind's name as the "type" member carries it.
  std::string_view type_name() const;
};

// Appends the compact JSON text of one message to `out`.
nusk_core::Status write_server_message(std::string& out, const ServerMessage& msg);
// The JSON text of one message; on a writer error logs WARN "Failed to serialize WS message: {}"
// and gives the empty text.
std::string serialize_msg(const ServerMessage& msg);
// The reply to GetState: byte for byte the MixerState message holding these lists.
std::string mixer_state_message_text(const std::vector<ChannelState>& channels,
                                     const std::vector<Bus>& buses);
// Reads a server message from its JSON text (object form, "type" first or anywhere).
nusk_core::Result<ServerMessage> parse_server_message(std::string_view text);

// What clients ask of the server. Every field is required.
struct ClientMessage {
  struct GetState {
    bool operator==(const GetState&) const = default;
  };
  struct GetConfig {
    bool operator==(const GetConfig&) const = default;
  };
  struct SetChannelVolume {
    uint64_t channel_id = 0;
    uint64_t bus_id = 0;
    float volume = 0;
    bool operator==(const SetChannelVolume&) const = default;
  };
  struct SetChannelPan {
    uint64_t channel_id = 0;
    uint64_t bus_id = 0;
    float pan = 0;
    bool operator==(const SetChannelPan&) const = default;
  };
  struct SetMasterVolume {
    uint64_t channel_id = 0;
    float volume = 0;
    bool operator==(const SetMasterVolume&) const = default;
  };
  struct SetMasterPan {
    uint64_t channel_id = 0;
    float pan = 0;
    bool operator==(const SetMasterPan&) const = default;
  };
  struct SetMute {
    uint64_t channel_id = 0;
    bool mute = false;
    bool operator==(const SetMute&) const = default;
  };
  struct SetSolo {
    uint64_t channel_id = 0;
    bool solo = false;
    bool operator==(const SetSolo&) const = default;
  };
  struct SetChannelSendMute {
    uint64_t channel_id = 0;
    uint64_t bus_id = 0;
    bool mute = false;
    bool operator==(const SetChannelSendMute&) const = default;
  };
  struct SetChannelSendHidden {
    uint64_t channel_id = 0;
    uint64_t bus_id = 0;
    bool hidden = false;
    bool operator==(const SetChannelSendHidden&) const = default;
  };
  struct TransportPlay {
    bool operator==(const TransportPlay&) const = default;
  };
  struct TransportStop {
    bool operator==(const TransportStop&) const = default;
  };
  struct TransportRecord {
    bool operator==(const TransportRecord&) const = default;
  };
  struct SetChannelEffects {
    uint64_t channel_id = 0;
    EffectsConfig effects;
    bool operator==(const SetChannelEffects&) const = default;
  };
  struct TransportSeek {
    double position_secs = 0;
    bool operator==(const TransportSeek&) const = default;
  };
  struct GetEffectPresets {
    bool operator==(const GetEffectPresets&) const = default;
  };
  struct Panic {
    bool operator==(const Panic&) const = default;
  };
  struct ClearPanic {
    bool operator==(const ClearPanic&) const = default;
  };
  struct SetBusMute {
    uint64_t bus_id = 0;
    bool mute = false;
    bool operator==(const SetBusMute&) const = default;
  };
  struct SetBusVolume {
    uint64_t bus_id = 0;
    float volume = 0;
    bool operator==(const SetBusVolume&) const = default;
  };
  struct ApproveAccess {
    std::string connection_id;
    bool operator==(const ApproveAccess&) const = default;
  };
  struct RejectAccess {
    std::string connection_id;
    bool operator==(const RejectAccess&) const = default;
  };

  using Kind = std::variant<GetState, GetConfig, SetChannelVolume, SetChannelPan, SetMasterVolume,
                            SetMasterPan, SetMute, SetSolo, SetChannelSendMute,
                            SetChannelSendHidden, TransportPlay, TransportStop, TransportRecord,
                            SetChannelEffects, TransportSeek, GetEffectPresets, Panic, ClearPanic,
                            SetBusMute, SetBusVolume, ApproveAccess, RejectAccess>;
  Kind v;

  std::string_view type_name() const;
  bool operator==(const ClientMessage&) const = default;
};

// Reads the text of one frame as a client request, or gives the error text that follows
// "Invalid message: " in the reply.
nusk_core::Result<ClientMessage> parse_client_message(std::string_view text);

// The request written back in its object form, "type" first (tools and tests).
std::string client_message_to_json(const ClientMessage& msg);

}  // namespace nusk_ws_server::protocol
