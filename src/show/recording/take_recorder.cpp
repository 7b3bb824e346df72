#include "show/recording/take_recorder.hpp"

#include <ctime>
#include <numeric>

#include "core/files.hpp"
#include "core/recording_paths.hpp"

namespace nusk_ws_server {

namespace rec = nusk_audio_engine::recording;

nusk_core::Result<TakeRecorder> TakeRecorder::prepare(Settings s) {
  std::error_code ec;
  std::filesystem::create_directories(s.dir, ec);
  if (ec) return nusk_core::paths::io_error(ec);

  const std::string format = s.mp3 ? "mp3" : "wav";
  TakeRecorder t;
  // The program's names for one recording, made in `dir`.
  t.job_.paths = nusk_core::songs::recording_paths_in(s.dir, std::time(nullptr), s.name, s.channel_names,
                                                      s.multitrack, format);
  const size_t mono = s.multitrack ? s.channel_names.size() : 0;

  t.state_ = std::make_shared<rec::RecordingState>();
  t.state_->multitrack.store(s.multitrack);
  std::vector<uint64_t> inputs(s.multitrack ? mono : 2);
  std::iota(inputs.begin(), inputs.end(), uint64_t{0});
  t.state_->set_selected_inputs(std::move(inputs));

  auto [audio, writer] = rec::create_recording_ring(mono + 2);
  t.audio_ = std::move(audio);
  t.job_.format = format;
  t.job_.rings = std::move(writer);
  t.job_.state = t.state_;
  t.job_.mono_count = mono;
  return t;
}

rec::AudioRingPair TakeRecorder::take_audio_side() {
  rec::AudioRingPair a = std::move(*audio_);
  audio_.reset();
  return a;
}

void TakeRecorder::begin(uint32_t sample_rate) {
  job_.sample_rate = sample_rate;
  // On before the writer looks at it: the engine sets it only when it applies the Record message,
  // and a writer that found it off with nothing queued would end at once.
  state_->active.store(true);
  writer_ = start_recording_writer(std::move(job_));
}

nusk_core::Result<std::vector<std::string>> TakeRecorder::finish(std::chrono::milliseconds bound) {
  if (!writer_.valid()) return nusk_core::Error("the recording was not started");
  auto r = writer_.wait_for(bound);
  if (!r) {
    state_->active.store(false);
    r = writer_.wait_for(bound);
  }
  if (!r) return nusk_core::Error("the recording writer did not finish");
  return std::move(r->files);
}

}  // namespace nusk_ws_server
