#pragma once
// Recording what an engine plays, for command-line tools that run an engine without the server
// state: the recording rings and state to start the engine with, the writer over them, and a stop
// that waits for the writer with a bound.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_engine/recording.hpp"
#include "core/result.hpp"
#include "show/recording/recording_writer.hpp"

namespace nusk_ws_server {

class TakeRecorder {
 public:
  struct Settings {
    std::filesystem::path dir;               // created when missing
    std::string name;                        // names the mix file
    std::vector<std::string> channel_names;  // the mixer's channels in order (multitrack)
    bool multitrack = false;                 // one mono file per channel, then the mix
    bool mp3 = false;
  };

  // Creates the folder and the rings, and sets up the recording state for the layout. The files
  // are named like the program's recordings ("<local time>_<name>.wav") inside `dir`.
  static nusk_core::Result<TakeRecorder> prepare(Settings settings);

  // The engine's side of the rings, for AudioStream::start (taken once).
  nusk_audio_engine::recording::AudioRingPair take_audio_side();
  const std::shared_ptr<nusk_audio_engine::recording::RecordingState>& state() const { return state_; }

  // Marks the recording active and starts the writer for the rate the stream runs at.
  void begin(uint32_t sample_rate);

  // After the engine was told to stop recording: waits up to `bound` for the writer; when the
  // recording is still on then (the engine never ended it), ends it here and waits again as long.
  // The finished files, or an error when the writer has not ended.
  nusk_core::Result<std::vector<std::string>> finish(std::chrono::milliseconds bound);

 private:
  TakeRecorder() = default;
  std::shared_ptr<nusk_audio_engine::recording::RecordingState> state_;
  std::optional<nusk_audio_engine::recording::AudioRingPair> audio_;
  WriterJob job_;
  RecordingWriterHandle writer_;
};

}  // namespace nusk_ws_server
