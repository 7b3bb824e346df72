#pragma once
// The one shared server state: every part of the running system reaches the mix, the engine and
// the connected clients through it. It is created once at start-up and then shared by handle
// (std::shared_ptr<ServerState>); nothing in it is global.
//
// Every field sits behind its own fair async lock or is atomic, so unrelated operations never
// wait for each other. An operation takes the locks it needs one after another, copies out what
// it uses and releases them. Where two are held together the order is `config` before
// `tempo_map` and `song_length_frames` before `sample_rate`. The render cycle takes none of
// them: it sees only the control ring and the shared playback and recording records.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio_engine/control.hpp"
#include "audio_engine/playback.hpp"
#include "audio_engine/recording.hpp"
#include "core/audio_types.hpp"
#include "core/regions.hpp"
#include "core/tempo.hpp"
#include "core/types.hpp"
#include "ws_server/engine_build.hpp"
#include "ws_server/kit/blocking.hpp"
#include "ws_server/kit/broadcast.hpp"
#include "ws_server/kit/channel.hpp"
#include "ws_server/kit/lock.hpp"
#include "ws_server/kit/oneshot.hpp"
#include "ws_server/midi/midi_tracks.hpp"
#include "ws_server/open_connections.hpp"
#include "ws_server/peers.hpp"
#include "ws_server/recording/recording_writer.hpp"
#include "ws_server/song_index.hpp"
#include "ws_server/wire/auth.hpp"
#include "ws_server/wire/protocol.hpp"

namespace nusk_ws_server {

using nusk_audio_engine::playback::PlaybackState;
using nusk_audio_engine::recording::RecordingState;
using nusk_audio_engine::recording::WriterRingPair;
using nusk_audio_engine::stream::ControlMessage;
using nusk_audio_engine::stream::ControlProducer;
using nusk_core::audio_types::MixerState;
using nusk_core::regions::Region;
using nusk_core::tempo::ParsedTempoMap;
using nusk_core::types::ServerConfig;
using protocol::ServerMessage;

// The log target of the operations clients ask for (the transport commands, the admission gate,
// the message dispatch, the connections' registry), wherever in the server they run.
inline constexpr std::string_view kHandlersLogTarget = "nusk_ws_server::handlers";

// ---- records passed between the server and the audio-management thread ----

// The answer to a restart request: success, or the error the rebuild failed with.
using RestartReply = kit::OneshotSender<nusk_core::Status>;

// Ask the audio-management thread to rebuild the engine from `config`. `reply` is answered once
// the request was handled; absent when the sender does not wait. Relative paths are resolved in
// the folder of `song_name`, else of the active song.
struct RestartRequest {
  ServerConfig config;
  std::optional<RestartReply> reply;
  std::optional<std::string> song_name;
};

// Ask the audio-management thread to decode a setlist's file tracks into the cache at
// `sample_rate`; `reply` is fired when the preload has finished, whatever its outcome.
struct PreloadRequest {
  std::string setlist_name;
  uint32_t sample_rate = 0;
  kit::SignalSender reply;
};

// A connection waiting for the engineer's approval, keyed by its connection id.
struct PendingConnection {
  std::string scope;                    // exactly as the client sent it
  std::optional<uint64_t> bus_id;       // the bus asked for, when it names one that exists
  std::optional<std::string> bus_name;  // that bus's name at the time of the request
  kit::OneshotSender<bool> reply;       // true approves, false rejects
  std::string peer_ip;                  // the waiting client's address (caps requests per address)
};

// Both request channels hold four requests; a send waits while the channel is full.
inline constexpr size_t kRequestChannelCapacity = 4;

// The running recording writer, whose result is the files it wrote and the ring ends it used.
using WriterHandle = RecordingWriterHandle;
// The MIDI playback thread running on the blocking pool, with the generation that tells one
// playback from the next.
struct MidiPlaybackHandle {
  kit::JoinHandle<kit::Unit> join;
  uint64_t generation = 0;
};

// ---- broadcast ----

// One item of the broadcast channel: a serialised server message or a binary meter frame.
// Copying it copies only the reference, so every subscriber shares the same text or bytes.
struct BroadcastMessage {
  struct Text {
    std::shared_ptr<const std::string> text;
  };
  struct Binary {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  std::variant<Text, Binary> v;

  static BroadcastMessage text(std::string s) {
    return {Text{std::make_shared<const std::string>(std::move(s))}};
  }
  static BroadcastMessage binary(std::vector<uint8_t> b) {
    return {Binary{std::make_shared<const std::vector<uint8_t>>(std::move(b))}};
  }
  const Text* as_text() const { return std::get_if<Text>(&v); }
  const Binary* as_binary() const { return std::get_if<Binary>(&v); }
};

inline constexpr size_t kBroadcastCapacity = 256;
using BroadcastTx = kit::BroadcastSender<BroadcastMessage>;
using BroadcastRx = kit::BroadcastReceiver<BroadcastMessage>;

// ---- the state ----

struct ServerState {
  // Builds the state: the broadcast channel (no subscriber yet), the song index (which reads and
  // may write the library), and `sample_rate` from the configured stream rate (fraction
  // dropped). Called once, from the start-up thread, before any client can connect.
  ServerState(ControlProducer control_producer, MixerState mixer_state, ServerConfig config,
              std::shared_ptr<PlaybackState> playback_state,
              std::shared_ptr<RecordingState> recording_state,
              std::optional<WriterRingPair> writer_ring, uint64_t song_length_frames,
              std::shared_ptr<const auth::AuthConfig> auth);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Fields, in declaration (and release) order.
  kit::Mutex<ControlProducer> control_producer;
  BroadcastTx broadcast_tx{kBroadcastCapacity};
  kit::RwLock<MixerState> mixer_state;
  kit::RwLock<ServerConfig> config;
  kit::Mutex<std::optional<kit::Sender<RestartRequest>>> restart_tx;
  kit::Mutex<std::optional<kit::Sender<PreloadRequest>>> preload_tx;
  kit::Mutex<std::shared_ptr<PlaybackState>> playback_state;
  kit::Mutex<std::shared_ptr<RecordingState>> recording_state;
  kit::Mutex<std::optional<WriterRingPair>> writer_ring;
  kit::Mutex<std::optional<WriterHandle>> writer_handle;
  kit::Mutex<std::vector<ParsedMidiTrackData>> midi_tracks;
  kit::Mutex<std::optional<MidiPlaybackHandle>> midi_handle;
  kit::Mutex<std::optional<kit::SignalSender>> midi_stop_tx;
  kit::Mutex<uint64_t> song_length_frames;
  kit::Mutex<uint32_t> sample_rate;
  kit::Mutex<SongIndex> song_index;
  kit::RwLock<std::vector<Region>> regions;
  kit::RwLock<std::optional<ParsedTempoMap>> tempo_map;
  std::atomic<size_t> client_count{0};
  std::shared_ptr<const auth::AuthConfig> auth;
  kit::RwLock<std::map<std::string, PendingConnection>> pending_connections;
  std::atomic<bool> panic_active{false};
  // What the running engine was built from; nothing while no engine runs (a headless start, a
  // failed rebuild, a lost device). Set by whoever installs an engine.
  kit::Mutex<std::optional<EngineBuild>> engine_build;
  // The admitted WebSocket connections (closed by switching access control on when they came in
  // unchecked from elsewhere).
  OpenConnections open_connections;
  // The connections that may approve waiting ones (this computer's): only they hear of access
  // requests.
  Approvers approvers;
  // Per remote address: the wait after an access request that was not approved, and the count of
  // connections behind the log's summaries (whose minutes end on the steady clock unless a test
  // puts in another).
  KnockCooldowns knock_cooldowns;
  std::shared_ptr<PeerLog> peer_log = std::make_shared<PeerLog>(kit::steady_clock());

  // The clock that time limits (the 10 s restart reply, for one) are measured on; tests replace
  // it with a kit::ManualClock before use.
  kit::Clock* clock = &kit::steady_clock();

  // Installs the sender of a request channel, dropping any held before.
  kit::Task<void> set_restart_tx(kit::Sender<RestartRequest> tx);
  kit::Task<void> set_preload_tx(kit::Sender<PreloadRequest> tx);

  // After an engine rebuild: each replaces one engine handle (releasing the old one).
  kit::Task<void> swap_control_producer(ControlProducer producer);
  kit::Task<void> swap_playback_state(std::shared_ptr<PlaybackState> state);
  kit::Task<void> swap_recording_state(std::shared_ptr<RecordingState> state);
  kit::Task<void> swap_writer_ring(std::optional<WriterRingPair> rings);

  // Pushes one message into the engine's 1024-slot ring; false (message lost) when it is full.
  // Never waits for the engine to make room.
  kit::Task<bool> send_control(ControlMessage msg);
  // Pushes the messages in order under one lock; a message that finds the ring full is dropped
  // and the next one is still tried.
  kit::Task<void> send_control_batch(std::vector<ControlMessage> msgs);

  // Serialises the message once and sends it to every subscribed connection; dropped silently
  // when it cannot be serialised or nobody is subscribed. Never blocks; any thread may call it.
  void broadcast(const ServerMessage& msg) const;

  // The active song's name, or "My Song".
  kit::Task<std::string> active_song_name();

  // The count-in length in frames at the running rate: two bars at the song's first tempo and
  // metre; 0 for none.
  kit::Task<uint64_t> compute_preroll();

  // The two operations below are defined with the show's operations, above the state:
  // auto_save_active_song in autosave.cpp, parse_midi_tracks in midi_load.cpp.

  // Writes the running mix and settings back into the active song's file (Auto-save). Every
  // outcome is reported only in the log.
  kit::Task<void> auto_save_active_song();

  // Re-reads the configuration's MIDI tracks (those with a file and an output port) into
  // `midi_tracks`, resolving their files in the folder of `song` (the active song when absent);
  // the files are read and parsed on the blocking pool, failures logged and left out. The song's
  // length follows the new tracks.
  kit::Task<void> parse_midi_tracks(std::optional<std::string> song = std::nullopt);
};

using SharedState = std::shared_ptr<ServerState>;

// The pre-roll arithmetic: sample_rate × ((60 ÷ bpm) × (beats + beats)) in 64-bit floats,
// truncated to an unsigned integer (negative or non-numeric values give 0, values beyond the
// range the largest value).
uint64_t preroll_frames(double sample_rate, double bpm, double beats_per_bar);

}  // namespace nusk_ws_server
