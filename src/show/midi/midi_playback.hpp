#pragma once
// MIDI playback: one thread per play sends the song's MIDI tracks to their MIDI destinations in
// time with the audio engine. Its outputs are opened before the engine starts and stay open for
// the next plays; the events at the start position go out as the engine starts. It follows the
// engine's playback position, sends every message whose time has come, repositions after a seek
// (with All Notes Off), and silences every output when it ends: when the engine stops playing
// after the thread saw it play, or when it is told to stop. Also lists the MIDI destinations.
//
// While Panic holds (the job's panic flag), nothing but All Notes Off leaves: the playback follows
// the engine without sending, and once Panic lets go it goes on from where the engine has got to,
// as after a seek there, sending nothing of what passed meanwhile.
//
// Log lines have the target "nusk_ws_server::midi".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_engine/playback.hpp"
#include "core/json/fwd.hpp"
#include "core/result.hpp"
#include "platform/midi/midi.hpp"
#include "show/midi/midi_tracks.hpp"

namespace nusk_ws_server {

inline constexpr std::string_view kMidiLogTarget = "nusk_ws_server::midi";

// One destination of the port list.
struct MidiPortInfo {
  uint64_t index = 0;  // position in the platform's destination list, from 0
  std::string name;    // display name
  bool operator==(const MidiPortInfo&) const = default;
};
// JSON form: {"index":…,"name":…}.
void json_write(nusk_core::json::Writer& w, const MidiPortInfo& v);

// The destinations whose names can be read, with their positions (a destination whose name cannot
// be read leaves a gap). Empty, with a WARN line, when no MIDI system can be reached.
std::vector<MidiPortInfo> enumerate_midi_ports();

// ---- Outputs ------------------------------------------------------------------------------------

// One open MIDI output, shared by every playback. Its calls may come from several threads (a
// playback thread that outlived its stop's bound and the next one); they take its lock in turn.
class MidiOutput {
 public:
  MidiOutput(std::string port_name, nusk_platform::midi::Connection connection);
  const std::string& port_name() const { return port_name_; }
  nusk_core::Status send(std::span<const uint8_t> bytes);
  bool alive();

 private:
  std::string port_name_;
  std::mutex mu_;
  nusk_platform::midi::Connection connection_;
};

// The outputs of the process, one per destination name: opened by the first playback that needs
// it (logging "Opened MIDI output: {}"), then kept open across plays, so the next play needs no
// new MIDI client. An output whose destination went away is closed (its JACK client once its
// server runs it, see platform/midi) and a new one is opened once the destination is back (a JACK
// output connects again by itself when it can). Errors are open_midi_output's.
nusk_core::Result<std::shared_ptr<MidiOutput>> acquire_midi_output(std::string_view port_name);

// All Notes Off (see send_all_notes_off) on every output the process holds open; the outputs stay
// open.
void silence_midi_outputs();

// Forgets the outputs kept so far, closing them (each once the playback still holding it lets
// go): at the program's end, and for tests and tools that change MIDI backends.
void close_midi_outputs();

// ---- The playback thread ------------------------------------------------------------------------

// What one playback owns.
struct MidiPlaybackJob {
  std::vector<ParsedMidiTrackData> tracks;  // port names copied, event lists shared
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback;
  double sample_rate = 48000;
  // Polled without waiting, about every millisecond: true once the thread is to end (the stop
  // signal arrived or its sender is gone). A job without it ends at once.
  std::function<bool()> stop_requested;
  // Where the engine starts: events before it are skipped, the events at it go out first.
  uint64_t start_frames = 0;
  // The start to follow: the playback goes with the engine once its transport record shows this
  // id (the id of the Play or Record message that starts it), and ends when another start comes.
  nusk_audio_engine::playback::StartId start_id;
  // The panic flag: while it is true, nothing but All Notes Off is sent. None: never held.
  std::shared_ptr<const std::atomic<bool>> panic;
};

// What one pass of the playback came to.
enum class MidiPass {
  Waiting,  // the engine has not applied the playback's start yet
  Playing,  // following the engine; events are still to come
  AllSent,  // following the engine; every track has sent all of its events
  Over,     // the start ended (stopped, the song's end, another start): the playback is done
};

// One output of the thread, one per distinct port name in the order the tracks first name it.
struct OutputSlot {
  std::string port_name;
  std::shared_ptr<MidiOutput> output;  // none when opening failed
};

// A client "nusk" with the output port "nusk-midi-out" on the first destination named exactly
// `port_name`. Errors: "MIDI support could not be initialized", "MIDI output port '{}' not
// found", "Failed to connect to MIDI port '{}': error creating MIDI output port".
nusk_core::Result<nusk_platform::midi::Connection> open_midi_output(std::string_view port_name);

// All Notes Off (0xB0 + channel, 123, 0) on the channels 0 to 15 of every open output; send
// failures are ignored.
void send_all_notes_off(std::vector<OutputSlot>& outputs);

// A playback ready to go: its outputs open and every track placed at the start.
class PreparedMidiPlayback {
 public:
  // Takes the outputs from the process's outputs (opening those not open yet, which may take a
  // while) and places every track at the job's start. Blocks; run it before the engine starts.
  explicit PreparedMidiPlayback(MidiPlaybackJob job);
  PreparedMidiPlayback(PreparedMidiPlayback&&) noexcept;
  PreparedMidiPlayback& operator=(PreparedMidiPlayback&&) noexcept;
  ~PreparedMidiPlayback();

  // Places every track at another start (the engine's start moved before it was told to start).
  void move_start(uint64_t start_frames);
  // Replaces the job's stop check.
  void set_stop_check(std::function<bool()> stop_requested);
  // Sends the events at the start at once (none while Panic holds): called right after the
  // engine was told to start, so they leave with the first audio (in the same or a neighbouring
  // cycle of the device).
  void send_start_events();
  // One pass of the thread: reads the engine's transport whole (playback::read_transport) and
  // sends what has come due. A seek applied since the last pass places the tracks at its target
  // first (with All Notes Off); so does Panic letting go, at the engine's position. Never waits.
  MidiPass poll();
  // Polls about every millisecond (every 11 ms once every event is sent) from the start until
  // the start is over or the stop signal arrives, then sends All Notes Off and logs "MIDI
  // playback thread finished". The outputs stay open.
  void run() &&;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The thread body: prepares the job, sends the start events, and runs it.
void run_midi_playback_thread(MidiPlaybackJob job);

// microseconds = frames / rate × 1,000,000 in 64-bit floating point, truncated and saturated to
// 0 … 2^64 - 1 (NaN gives 0).
uint64_t position_to_us(uint64_t frames, double sample_rate);

// A playback thread of its own, for tools and tests (the server runs run_midi_playback_thread on
// its blocking pool instead). Destroying the handle stops the thread and waits for it.
class MidiPlayback {
 public:
  // Starts the thread; `job.stop_requested` is replaced by the handle's stop().
  static MidiPlayback start(MidiPlaybackJob job);
  // Runs a prepared playback (whose start events the caller has sent) on a thread of its own.
  static MidiPlayback start(PreparedMidiPlayback prepared);

  MidiPlayback() = default;
  MidiPlayback(MidiPlayback&&) noexcept = default;
  MidiPlayback& operator=(MidiPlayback&& o) noexcept;
  ~MidiPlayback();

  bool joinable() const { return thread_.joinable(); }
  // Tells the thread to end (it still sends All Notes Off).
  void stop();
  // Waits for the thread to end.
  void join();
  // Waits at most `timeout` for the thread to end; true when it has.
  bool wait_finished(std::chrono::milliseconds timeout) const;

  struct Shared;
  struct Started {
    std::thread thread;
    std::shared_ptr<Shared> shared;
  };

 private:
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace nusk_ws_server
