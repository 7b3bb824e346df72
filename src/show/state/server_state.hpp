#pragma once
// The one shared server state: every part of the running system reaches the mix, the engine and
// the broadcast to the clients through it. It is created once at start-up and then shared by
// handle (std::shared_ptr<ServerState>); nothing in it is global. The bookkeeping of the
// connections themselves (their count, those waiting for approval) is the WebSocket side's, kept
// beside this state (server/remote/connections.hpp).
//
// Every field sits behind its own fair async lock or is atomic, so unrelated operations never
// wait for each other. An operation takes the locks it needs one after another, copies out what
// it uses and releases them. Where two are held together the order is `config` before
// `tempo_map`, `writer_handle` before `engine`, and `mixer_state` before an engine's control port
// (a mix change is sent and stored under the mixer state's write lock, so a rebuild meanwhile
// hands the new engine the mix the state holds); `engine` is never held while another lock is
// taken. Nobody waits for room in the engine's ring while holding a lock readers need, nor while
// holding the control port: only the whole mix sent at an installation or a load waits (bounded)
// under the mixer state's write lock. The render cycle takes none of them: it sees only the
// control ring and the shared playback and recording records.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
#include "show/state/engine_build.hpp"
#include "kit/blocking.hpp"
#include "kit/broadcast.hpp"
#include "kit/channel.hpp"
#include "kit/lock.hpp"
#include "kit/oneshot.hpp"
#include "show/midi/midi_tracks.hpp"
#include "show/recording/recording_writer.hpp"
#include "show/state/show_ops.hpp"
#include "show/state/song_index.hpp"
#include "protocol/auth.hpp"
#include "protocol/protocol.hpp"

namespace nusk_audio_engine::stream {
class StreamWatch;
}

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

// What the clients are told when the audio device stopped serving the engine: "Audio device
// lost: " and why.
std::string audio_device_lost(std::string_view why);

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

// Both request channels hold four requests; a send waits while the channel is full.
inline constexpr size_t kRequestChannelCapacity = 4;

// A running take: its writer, whose result is the files it wrote and the ring ends it used; the
// recording state whose `active` flag that writer watches (the engine's at the start of the take,
// whichever engine the state holds by the time the take ends); and the engine generation the ring
// ends came from, the only engine they may go back to.
struct RunningTake {
  RecordingWriterHandle writer;
  std::shared_ptr<RecordingState> state;
  uint64_t generation = 0;
  // The folders made for the take, deepest first: they go again with a take that leaves nothing.
  std::vector<std::filesystem::path> made_folders;
  bool valid() const { return writer.valid(); }
};
// The MIDI playback thread running on the blocking pool, with the generation that tells one
// playback from the next.
struct MidiPlaybackHandle {
  kit::JoinHandle<kit::Unit> join;
  uint64_t generation = 0;
};

// ---- the engine ----

// The last message that moves the engine's position sent to one engine: its number (from 1, in
// ring order; 0 while none was sent) and the position the transport has right after the engine
// applies it.
struct PositionSent {
  uint64_t seq = 0;
  uint64_t position = 0;
};

// The last message that moves the position, as a sender saw it (ServerState::expected_position):
// the engine it went to and its number there (0: none yet).
struct PositionSeen {
  uint64_t generation = 0;
  uint64_t seq = 0;
};

// The producer end of one engine's control ring. Every sender of that engine pushes through it,
// one at a time, and holds it only for the push: nobody waits for room while holding it.
struct ControlPort {
  explicit ControlPort(ControlProducer p) : gauge(p.gauge()), producer(std::move(p)) {}
  // The ring's room, for a sender that waits for room holding nothing.
  nusk_audio_engine::ring::RoomGauge<ControlMessage> gauge;
  kit::Mutex<ControlProducer> producer;
  // Numbered as the messages that move the position go into the ring: read and written only with
  // `producer` held.
  PositionSent position_sent;
};

// Slots of the control ring that only Panic, ClearPanic and the transport's Stop (and
// StopRecording) may fill: every other message, mix changes above all, leaves them free, so a
// flood of fader moves into a stalled engine never crowds out a Panic.
inline constexpr size_t kControlReserve = 64;
// Whether `msg` may go into the reserve.
bool may_use_control_reserve(const ControlMessage& msg);

// The running engine's handles, as one unit: whoever installs an engine (or takes the state to
// running without one) replaces all of them in one assignment under one lock, so nobody sees a new
// control ring with an old recording state. Readers copy out what they use.
struct RunningEngine {
  // The control ring; none while no engine runs (a headless start, a failed rebuild, a lost
  // device): messages then have nowhere to go.
  std::shared_ptr<ControlPort> control;
  // Position and transport flags shared with the render cycle (a still one without an engine).
  std::shared_ptr<PlaybackState> playback = std::make_shared<PlaybackState>();
  // Recording flags shared with the render cycle.
  std::shared_ptr<RecordingState> recording = std::make_shared<RecordingState>();
  // The writer's ends of the recording rings while no take holds them.
  std::optional<WriterRingPair> writer_ring;
  // The rate the stream runs at (whole hertz); kept while no engine runs.
  uint32_t sample_rate = 0;
  // The active song's length in frames at that rate; 0 while no engine runs.
  uint64_t song_length_frames = 0;
  // What the engine was built from; nothing while no engine runs.
  std::optional<EngineBuild> build;
  // Whether the stream's devices are known to have stopped serving it; none while no engine runs.
  std::shared_ptr<const nusk_audio_engine::stream::StreamWatch> stream;
  // How long one render cycle lasts (a control message waiting for room looks again after it).
  std::chrono::nanoseconds cycle{std::chrono::milliseconds(1)};
  // Counts every installation, so a take's rings go back only to the engine they came from.
  uint64_t generation = 0;
  // The Plays this engine took that were announced (counted under the lock, with the
  // announcement): whoever takes the engine away announces the stop when there was one, whether
  // or not the engine got to apply it; a stop the audio loop saw is not announced after a Play
  // announced since it looked.
  uint64_t plays_announced = 0;

  bool running() const { return control != nullptr; }
};

// What became of control messages sent to the engine.
enum class Delivery {
  Sent,      // in the ring, for the engine's next cycle
  NoEngine,  // no engine runs: nothing was sent (the next engine gets the stored mix)
  RingFull,  // the ring stayed full for kControlRoomBound: (some of) the messages did not go in
  Moved,     // (SendOptions::position_seen) the position moved since it was seen: nothing was sent
};

// How long a control message waits for room in a full ring; the wait starts again whenever room
// appears, so a long batch into a running engine is never cut short.
inline constexpr std::chrono::milliseconds kControlRoomBound{1000};

// How send_control and send_control_batch send.
struct SendOptions {
  // Receives the generation of the engine the messages went to (or would have).
  uint64_t* generation = nullptr;
  // Only this engine generation takes the messages: with another one (or none) running, nothing
  // is sent and NoEngine comes back.
  std::optional<uint64_t> only_generation;
  // The batch's first slot is filled, while the producer side is held, with the panic flag's
  // state: Panic when it is on, ClearPanic when it is off. A new engine so starts from the flag
  // as it is when its first messages go in, whatever Panic or ClearPanic came meanwhile (each of
  // them changes the flag before it pushes).
  bool panic_state_first = false;
  // Only while the last message that moves the position is still the one seen here (the engine of
  // that generation runs, and the message numbered `seq` is still its last) do the messages go in;
  // otherwise nothing is sent and Moved comes back. A start whose count-in was computed from that
  // position is so never sent after a Seek, Stop or start it did not see.
  std::optional<PositionSeen> position_seen;
};

// An interactive mix change: the messages for the engine, made at the rate of the engine running
// (so effect coefficients fit it), and what stores the change in the mixer state and announces it.
using MixMessages = std::function<std::vector<ControlMessage>(float rate)>;
using MixStore = std::function<void(MixerState&)>;

// What the asker is told when the engine did not take its command.
inline constexpr std::string_view kControlRingFull =
    "The audio engine did not take the command: its control queue stayed full";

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
  // may write the library), and the engine's handles with the rate from the configured stream
  // rate (fraction dropped); an empty producer stands for no engine. Called once, from the
  // start-up thread, before any client can connect.
  ServerState(ControlProducer control_producer, MixerState mixer_state, ServerConfig config,
              std::shared_ptr<PlaybackState> playback_state,
              std::shared_ptr<RecordingState> recording_state,
              std::optional<WriterRingPair> writer_ring, uint64_t song_length_frames,
              std::shared_ptr<const auth::AuthConfig> auth);
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Fields, in declaration (and release) order.
  BroadcastTx broadcast_tx{kBroadcastCapacity};
  kit::RwLock<MixerState> mixer_state;
  kit::RwLock<ServerConfig> config;
  kit::Mutex<std::optional<kit::Sender<RestartRequest>>> restart_tx;
  kit::Mutex<std::optional<kit::Sender<PreloadRequest>>> preload_tx;
  // The engine's handles, one unit (see RunningEngine).
  kit::Mutex<RunningEngine> engine;
  // The take running, or one whose writer outlasted its stop's bound and is still to be collected.
  kit::Mutex<std::optional<RunningTake>> writer_handle;
  kit::Mutex<std::vector<ParsedMidiTrackData>> midi_tracks;
  kit::Mutex<std::optional<MidiPlaybackHandle>> midi_handle;
  kit::Mutex<std::optional<kit::SignalSender>> midi_stop_tx;
  // Held across the library's file reads and writes (on the blocking pool), unbounded on a stalled
  // disk: whoever waits for it (a Record placing its take among them) waits as long.
  kit::Mutex<SongIndex> song_index;
  kit::RwLock<std::vector<Region>> regions;
  kit::RwLock<std::optional<ParsedTempoMap>> tempo_map;
  std::shared_ptr<const auth::AuthConfig> auth;
  // The panic flag (true from a Panic until ClearPanic). Its storage is shared with the MIDI
  // playbacks, which look at it before they send and may outlive the state by their stop's bound.
  const std::shared_ptr<std::atomic<bool>> panic_flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& panic_active = *panic_flag;
  // Held while the panic flag is read and announced (announce_panic).
  mutable std::mutex panic_announce_mu;
  // The show-operations lock: song and setlist loads, auto-saves, the library's song changes and
  // the settings post run one at a time under it (show_ops.hpp says what it covers and what never
  // waits for it). Taken before any other lock of the state.
  ShowOperations show_ops;

  // The clock that time limits (the 10 s restart reply, for one) are measured on; tests replace
  // it with a kit::ManualClock before use.
  kit::Clock* clock = &kit::steady_clock();

  // Installs the sender of a request channel, dropping any held before.
  kit::Task<void> set_restart_tx(kit::Sender<RestartRequest> tx);
  kit::Task<void> set_preload_tx(kit::Sender<PreloadRequest> tx);

  // Replaces the engine's handles in one assignment (the generation counts on from the one held)
  // and returns the new generation.
  kit::Task<uint64_t> install(RunningEngine next);

  // Pushes one message into the engine's 1024-slot ring (send_control_batch of one).
  kit::Task<Delivery> send_control(ControlMessage msg, SendOptions options = {});
  // Pushes the messages, in order, into the ring of the engine running now (push_to). An empty
  // batch only says whether an engine runs.
  kit::Task<Delivery> send_control_batch(std::vector<ControlMessage> msgs, SendOptions options = {});
  // Pushes the messages, in order, into `port`'s ring. A batch that fits the ring goes in whole or
  // not at all (the render cycle never applies half of it); a longer one goes in as room appears.
  // While the ring is full the batch waits for the engine to make room, looking again once a
  // `cycle` (on the state's clock) with the producer side let go, and gives up when no room
  // appeared for kControlRoomBound. Only a batch of messages that may use the reserve
  // (kControlReserve) fills the ring's last slots; any other counts them as no room. The messages
  // that move the position are numbered as they go in (ControlPort::position_sent).
  // `panic_state_first` as in SendOptions.
  // With `moves_seen`, nothing goes in once the last message that moves the position is another
  // than the one of that number: Moved.
  kit::Task<Delivery> push_to(ControlPort& port, std::chrono::nanoseconds cycle, std::vector<ControlMessage> msgs,
                              bool panic_state_first = false, std::optional<uint64_t> moves_seen = std::nullopt);

  // An interactive mix or effects change, so that no reader of the mix waits on the engine's ring:
  // it waits for room in the ring (leaving the reserve, kControlReserve, free) holding no lock; then, under the mixer state's write lock, it
  // makes the messages at the running engine's rate, takes that engine's producer side without
  // waiting (busy counts as no room) and, when they fit, pushes them, then stores and announces
  // the change (`store`) before the lock goes. With no room it stores nothing, lets the lock go
  // and waits again, up to kControlRoomBound from the start: then RingFull, nothing stored or
  // announced. Without an engine the change is stored and announced (the next engine gets the
  // stored mix): NoEngine. So the engine takes the changes in the order they are stored, and no
  // reader sees a value the engine has not taken.
  kit::Task<Delivery> change_mix(MixMessages messages, MixStore store);

  // The position the engine will have when it applies a message pushed now: where the last
  // message that moves the position (ControlPort::position_sent) leaves it, while the engine has
  // not applied that message yet (its PlaybackState::applied_seq is below the number); otherwise
  // the engine's own position. So a Play or Record sees every Seek, Stop or Play taken before it,
  // whether or not the engine has run a cycle since. Waits for nothing but the producer side,
  // held for the read. `seen` receives the last message that moves the position as of the read
  // (SendOptions::position_seen sends only while it is still the last).
  kit::Task<uint64_t> expected_position(PositionSeen* seen = nullptr);

  // Whether an engine runs, and the rate it runs at (kept after it went away).
  kit::Task<bool> engine_running();
  // Why the running engine's device is known to have stopped serving it (audio_device_lost's
  // text), or nothing: a Play or Record asks, once its MIDI is ready, before it is sent. The loop
  // that owns the stream finds the same at its next tick and stops the show.
  kit::Task<std::optional<std::string>> device_loss();
  kit::Task<uint32_t> running_rate();

  // Serialises the message once and sends it to every subscribed connection; dropped silently
  // when it cannot be serialised or nobody is subscribed. Never blocks; any thread may call it.
  void broadcast(const ServerMessage& msg) const;
  // The same on a copy of the sender, for a thread that may outlive its holder of the state.
  static void broadcast_on(const BroadcastTx& tx, const ServerMessage& msg);

  // Announces the panic flag as it stands now (PanicStateChanged), after a Panic or ClearPanic
  // changed it. The announcements are made one at a time, each reading the flag as it sends, so
  // the last one every screen hears carries the flag's last value, whatever order Panic and
  // ClearPanic commands pressed at once finish in (a Panic stops MIDI playback before it
  // announces, which can take a moment, and a ClearPanic may be done meanwhile).
  void announce_panic() const;

  // The active song's name, or "My Song".
  kit::Task<std::string> active_song_name();
  // The name of the song whose settings run, whose folder their files (tracks, MIDI, tempo map,
  // regions) are found in: that song's name as the index knows it now; the active song's while it
  // is not known yet; the deleted song's own name once it was deleted. "My Song" when none is known.
  // `show` is the record of the show-operations lock the caller holds.
  kit::Task<std::string> running_song_name(const ShowRecord& show);

  // The count-in length in frames at the running rate: two bars at the song's first tempo and
  // metre; 0 for none.
  kit::Task<uint64_t> compute_preroll();

  // The two operations below are defined with the show's operations, above the state:
  // auto_save_active_song in autosave.cpp, parse_midi_tracks in midi_load.cpp.

  // Writes the running mix and settings back into the file of the song they belong to
  // (Auto-save), after a Stop or a Panic: under the show-operations lock, or not at all while a load or a settings
  // post holds it or waits for it (logged). Every outcome is logged; a failure is also told to
  // every client (auto_save_held).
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

// How long one render cycle of `buffer_size` frames lasts at `rate` Hz; at least a millisecond.
std::chrono::nanoseconds cycle_length(uint64_t buffer_size, uint32_t rate);

}  // namespace nusk_ws_server
