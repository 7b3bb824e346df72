#pragma once
// The audio-management loop: the one owner of the running audio stream and the decoded-audio
// cache. Every 50 ms (missed ticks fire in a burst) it sends the meter records of the last tick as
// one binary frame and, while playing, the transport position; it finishes MIDI playback and the
// recording when the engine stops by itself; it serves engine restarts and setlist preloads.
// Whatever is pending is served in a fixed order: restart requests, then the tick, then a preload.
// The loop never waits for the song-index lock: a take's announcement made while a library change
// holds it waits for it in a task of its own (announce_take), and the ticks go on meanwhile.
//
// Without a stream (a headless start, or a restart whose engine did not start) the loop keeps
// running, so a later restart with good settings brings the engine back. A rebuild that fails and
// a device that stops serving the stream (checked every tick) are logged at ERROR and stop the
// show (stop_show: the take finished, MIDI silenced, the clients told with an Error), leaving the
// state as a headless start does. The virtual device never stands in for real devices (one the
// engine ran on, or a sound server that did not answer) without a warning to the log and the
// clients, and such an engine is recorded as a stand-in, so the next settings or song tries the
// real device again.
//
// A setlist preload reads and decodes on the blocking pool: the loop goes on ticking and serving
// restarts meanwhile (one preload at a time); a restart that needs a file the preload is decoding
// waits for it instead of decoding it again.
#include <chrono>
#include <memory>

#include "app/preload.hpp"
#include "kit/channel.hpp"
#include "show/nusk_server.hpp"
#include "show/state/server_state.hpp"

namespace nusk_kivo_lib {

using nusk_ws_server::PreloadRequest;
using nusk_ws_server::RestartRequest;
using nusk_ws_server::SharedState;

inline constexpr std::chrono::milliseconds kTickPeriod{50};

// Whether `stream` runs on the virtual device in place of real devices: by default (no device
// configured for that side) where this process has seen real devices.
bool virtual_device_stands_in(const nusk_audio_engine::stream::AudioStream& stream,
                              const nusk_core::audio_types::StreamConfig& wanted);

// What the log and the clients are told of an engine that stands in.
inline constexpr std::string_view kVirtualStandIn =
    "Audio device not available: running on the virtual device, no sound reaches an audio interface";

class AudioLoop {
 public:
  AudioLoop(std::unique_ptr<nusk_ws_server::NuskServer> server,
            nusk_ws_server::kit::Receiver<RestartRequest> restart_rx,
            nusk_ws_server::kit::Receiver<PreloadRequest> preload_rx, SharedState state);

  // Runs the passes for ever on the calling coroutine's executor (a single-thread runtime).
  nusk_ws_server::kit::Task<void> run();

  // One tick: meter frame, transport position, and the stopped edges of playing and recording.
  nusk_ws_server::kit::Task<void> tick();
  nusk_ws_server::kit::Task<void> handle_restart_request(RestartRequest request);
  // Runs a preload to its end (reading and decoding on the blocking pool); the reply is fired
  // then.
  nusk_ws_server::kit::Task<void> handle_preload(PreloadRequest request);
  // Stops the show for the process's exit (the engine still runs: the take ends through it).
  nusk_ws_server::kit::Task<void> stop_show_for_exit();

  bool has_stream() const { return stream_ != nullptr; }
  bool preloading() const { return preloading_; }
  nusk_ws_server::NuskServer& server() { return *server_; }

 private:
  // The engine is gone (its rebuild failed, its device went away): the show stops, `error` to the
  // clients.
  nusk_ws_server::kit::Task<void> run_without_engine(std::string error);
  void release_stream();
  // Before a rebuild for `request`: waits while the running preload decodes a file the rebuild
  // plays, then stores what the preload has decoded so far.
  nusk_ws_server::kit::Task<void> await_preloaded_files(const RestartRequest& request, const std::string& song_name);

  std::unique_ptr<nusk_ws_server::NuskServer> server_;
  nusk_ws_server::kit::Receiver<RestartRequest> restart_rx_;
  nusk_ws_server::kit::Receiver<PreloadRequest> preload_rx_;
  SharedState state_;
  std::unique_ptr<nusk_audio_engine::stream::AudioStream> stream_;
  std::vector<nusk_audio_engine::stream::MeterData> records_;
  bool was_playing_ = false;
  bool was_recording_ = false;
  uint32_t running_rate_ = 0;        // the rate the current engine runs at (whole hertz)
  uint64_t midi_generation_ = 0;  // the MIDI playback running when the engine was last seen playing
  bool preloading_ = false;       // a preload runs (its decoding below while files are decoded)
  std::shared_ptr<PreloadDecoding> preload_decoding_;
};

// Ends the show on the running loop's thread for the process's exit and waits at most `bound`;
// false when no loop runs or it did not finish in time.
bool stop_show_on_loop_for_exit(std::chrono::milliseconds bound);

// The thread body: a single-thread runtime running the loop.
void audio_management_thread(std::unique_ptr<nusk_ws_server::NuskServer> server,
                             nusk_ws_server::kit::Receiver<RestartRequest> restart_rx,
                             nusk_ws_server::kit::Receiver<PreloadRequest> preload_rx, SharedState state);

}  // namespace nusk_kivo_lib
