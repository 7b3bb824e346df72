#pragma once
// MIDI playback: one thread per play sends the song's MIDI tracks to their MIDI destinations in
// time with the audio engine. It follows the engine's playback position, sends every message whose
// time has come, repositions after a seek (with All Notes Off), and silences every output when it
// ends: when the engine stops playing after the thread saw it play, or when it is told to stop.
// Also lists the MIDI destinations.
//
// Log lines have the target "nusk_ws_server::midi".
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_engine/playback.hpp"
#include "core/json/fwd.hpp"
#include "core/result.hpp"
#include "platform/midi/midi.hpp"
#include "ws_server/midi_tracks.hpp"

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

// ---- The playback thread ------------------------------------------------------------------------

// What one playback thread owns.
struct MidiPlaybackJob {
  std::vector<ParsedMidiTrackData> tracks;  // port names copied, event lists shared
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback;
  double sample_rate = 48000;
  // Polled without waiting, about every millisecond: true once the thread is to end (the stop
  // signal arrived or its sender is gone). A job without it ends at once.
  std::function<bool()> stop_requested;
};

// One output of the thread, one per distinct port name in the order the tracks first name it.
struct OutputSlot {
  std::string port_name;
  std::optional<nusk_platform::midi::Connection> connection;  // none when opening failed
};

// A client "nusk" with the output port "nusk-midi-out" on the first destination named exactly
// `port_name`. Errors: "MIDI support could not be initialized", "MIDI output port '{}' not
// found", "Failed to connect to MIDI port '{}': error creating MIDI output port".
nusk_core::Result<nusk_platform::midi::Connection> open_midi_output(std::string_view port_name);

// All Notes Off (0xB0 + channel, 123, 0) on the channels 0 to 15 of every open output; send
// failures are ignored.
void send_all_notes_off(std::vector<OutputSlot>& outputs);

// The thread body: opens the outputs, follows the engine until it stops playing or the stop
// signal arrives, then sends All Notes Off, logs "MIDI playback thread finished" and releases
// everything it holds.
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

 private:
  struct Shared;
  std::thread thread_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace nusk_ws_server
