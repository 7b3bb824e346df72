#pragma once
// The take tests' rig: a server state whose engine is a hand-driven stand-in that applies the
// transport messages of the control ring and fills the recording ring with blocks whose samples
// tell their channel and frame, and what the tests look at (broadcasts, log lines, files).
#include <gmock/gmock.h>

#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <condition_variable>
#include <cerrno>
#include <future>
#include <thread>

#include "audio_engine/control.hpp"
#include "audio_engine/recording.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "show/recording/recording_targets.hpp"
#include "state_test_support.hpp"
#include "core/step_hooks.hpp"
#include "show/engine_state.hpp"
#include "show/song_changes.hpp"
#include "show/transport_commands.hpp"
#include "show/transport_ops.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = nusk_ws_server;
namespace rec = nusk_audio_engine::recording;
using nusk_audio_engine::playback::next_start_id;
using nusk_audio_engine::stream::ControlConsumer;
using nusk_audio_engine::stream::ControlMessage;
using nusk_audio_engine::stream::CountIn;
using nusk_test::run_task;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The takes go to the default song's folder: no song is active in these tests.
const std::string kSong(nusk_ws_server::kDefaultSongName);
const std::string kH = "nusk_ws_server::handlers: ";

// The stand-in engine. It applies Record, StopRecording and Seek as the render cycle does (for
// what these tests look at) and records every message's kind; `ignore_stop` makes it lose the
// stop, as an engine that never applies it would.
class FakeEngine {
 public:
  FakeEngine(ControlConsumer& control, rec::AudioRingPair audio,
             std::shared_ptr<rec::RecordingState> rs,
             std::shared_ptr<nusk_audio_engine::playback::PlaybackState> pb)
      : control_(control), audio_(std::move(audio)), rec_(std::move(rs)), pb_(std::move(pb)) {}
  ~FakeEngine() { stop_thread(); }

  bool ignore_stop = false;

  void step() {
    ControlMessage m;
    while (control_.pop(m)) {
      std::lock_guard l(mu_);
      seen_.push_back(m);
      if (auto* r = std::get_if<ControlMessage::Record>(&m.body)) {
        pb_->position.store(r->count_in.enabled ? r->count_in.start : 0);
        pb_->recording.store(true);
        pb_->playing.store(true);
        rec_->active.store(true);
      } else if (std::holds_alternative<ControlMessage::StopRecording>(m.body) && !ignore_stop) {
        pb_->playing.store(false);
        pb_->recording.store(false);
        rec_->active.store(false);
      } else if (auto* s = std::get_if<ControlMessage::Seek>(&m.body)) {
        nusk_audio_engine::playback::write_jump(*pb_, s->position, [] {});
      }
    }
  }
  // Applies messages on a thread of its own until destroyed.
  void run_thread() {
    thread_ = std::thread([this] {
      while (!quit_.load()) {
        step();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stop_thread() {
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // One block as the render cycle writes it: sample (frame f, channel c) = c * 1000 + first + f.
  void write_block(uint64_t channels, uint64_t frames, uint64_t first) {
    rec::RecordingBlock b;
    ASSERT_TRUE(audio_.free_consumer.pop(b));
    b.samples.assign(channels * frames, 0.0f);
    for (uint64_t f = 0; f < frames; ++f)
      for (uint64_t c = 0; c < channels; ++c)
        b.samples[f * channels + c] = static_cast<float>(c * 1000 + first + f);
    b.channels = channels;
    b.frames = frames;
    ASSERT_TRUE(audio_.filled_producer.push(std::move(b)));
  }

  // Every message applied so far (waiting ones are applied first unless the thread does it).
  std::vector<ControlMessage> seen() {
    if (!thread_.joinable()) step();
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<size_t> kinds() {
    std::vector<size_t> out;
    for (auto& m : seen()) out.push_back(m.kind());
    return out;
  }

 private:
  ControlConsumer& control_;
  rec::AudioRingPair audio_;
  std::shared_ptr<rec::RecordingState> rec_;
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> pb_;
  std::mutex mu_;
  std::vector<ControlMessage> seen_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

inline size_t kind_of(ControlMessage m) { return m.kind(); }
const size_t kRecord = kind_of(ControlMessage::Record{{}, next_start_id()});
const size_t kStopRec = kind_of(ControlMessage::StopRecording{});
const size_t kSeek = kind_of(ControlMessage::Seek{});

// The song folders that hold no song file.
inline std::vector<std::string> folders_without_song(const fs::path& songs) {
  std::vector<std::string> out;
  for (const auto& folder : fs::directory_iterator(songs)) {
    bool song_file = false;
    for (const auto& e : fs::directory_iterator(folder.path()))
      song_file = song_file || (e.path().extension() == ".json" && e.is_regular_file());
    if (!song_file) out.push_back(folder.path().filename().string());
  }
  return out;
}

// Whether `dir` holds `n` entries within the wait bound (a writer thread makes a take's files).
inline bool holds_files_soon(const fs::path& dir, size_t n) {
  const auto entries = [&] {
    std::error_code ec;
    size_t count = 0;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++count;
    return count;
  };
  return nusk_test::eventually([&] { return entries() >= n; }) && entries() == n;
}

class RecTransport : public nusk_test::TempHome {
 protected:
  // A state with the given layout and a recording ring of `ring_channels` channels.
  void make(std::vector<std::string> names, bool multitrack, std::string format = "wav",
            uint64_t ring_channels = 0) {
    auto cfg = nusk_test::test_config();
    cfg.channel_names = std::move(names);
    cfg.multitrack_recording = multitrack;
    cfg.recording_format = std::move(format);
    if (ring_channels == 0) ring_channels = multitrack ? cfg.channel_names.size() + 2 : 2;
    rig_.emplace(nusk_test::make_state(cfg));
    auto [audio, writer] = rec::create_recording_ring(ring_channels);
    state().engine.lock_blocking()->writer_ring = std::move(writer);
    rs_ = state().engine.lock_blocking()->recording;
    pb_ = state().engine.lock_blocking()->playback;
    engine_.emplace(rig_->consumer, std::move(audio), rs_, pb_);
    bcast_.emplace(state().broadcast_tx.subscribe());
  }
  ws::ServerState& state() { return *rig_->state; }

  // A take of one stereo file holding 256 frames, on the clock `clock`, whose engine loses every
  // StopRecording (a stalled engine, or one taken away before it applies the stop).
  void start_take_the_engine_never_stops(ws::kit::ManualClock& clock) {
    make({"A"}, false);
    state().clock = &clock;
    ASSERT_TRUE(run_task(ws::start_recording(state(), {})).ok());
    engine_->ignore_stop = true;
    engine_->step();
    engine_->write_block(2, 256, 0);
    broadcasts();
  }

  // Broadcast messages as JSON text, in order.
  std::vector<std::string> broadcasts() {
    std::vector<std::string> out;
    for (;;) {
      auto r = bcast_->try_recv();
      if (r.status != ws::BroadcastRx::Status::Ok) return out;
      out.push_back(*r.value->as_text()->text);
    }
  }
  // Log entries "<LEVEL> <target>: <message>" of the recording start and stop (the writer's own
  // lines about each file left out).
  std::vector<std::string> handler_lines() const {
    std::vector<std::string> out;
    for (auto e : log_.entries()) {
      e.erase(0, e.find_first_not_of(' '));
      const auto at = e.find(" " + kH);
      if (at == std::string::npos) continue;
      const std::string msg = e.substr(at + 1 + kH.size());
      for (const char* p : {"Recording started: ", "Recording completed: ", "No writer ring", "Cannot record: ",
                            "Failed to create recordings directory: ", "Writer thread failed: ", "Recording lost "})
        if (msg.rfind(p, 0) == 0) out.push_back(e);
    }
    return out;
  }
  // A listed file ("~/NUSK/…") as a real path.
  fs::path real(const std::string& listed) const {
    EXPECT_EQ(listed.rfind("~/NUSK/", 0), 0u) << listed;
    return nusk() / listed.substr(7);
  }
  // The files of the RecordingCompleted broadcast among `msgs`.
  static std::vector<std::string> completed_files(const std::vector<std::string>& msgs) {
    for (auto& m : msgs) {
      if (m.rfind(R"({"type":"RecordingCompleted")", 0) != 0) continue;
      std::vector<std::string> out;
      for (size_t p = 0;;) {
        p = m.find("\"~/", p);
        if (p == std::string::npos) break;
        const size_t e = m.find('"', p + 1);
        out.push_back(m.substr(p + 1, e - p - 1));
        p = e + 1;
      }
      return out;
    }
    return {};
  }
  static float sample_at(const fs::path& p, uint64_t index) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(68 + index * 4));
    float v = -1;
    in.read(reinterpret_cast<char*>(&v), 4);
    return v;
  }
  bool ring_back() { return state().engine.lock_blocking()->writer_ring.has_value(); }
  // A take started as start_recording starts it, but with its files opened by `open` (in
  // `folder`, made with the folders `made` for the take, when given).
  void start_take_with(std::vector<fs::path> paths, size_t mono, ws::TargetOpener open,
                       std::shared_ptr<const nusk_core::songs::RecordingsFolder> folder = nullptr,
                       std::vector<fs::path> made = {}) {
    auto rings = std::move(state().engine.lock_blocking()->writer_ring);
    ASSERT_TRUE(rings.has_value());
    state().engine.lock_blocking()->writer_ring.reset();
    ws::WriterJob job;
    job.paths = std::move(paths);
    job.format = "wav";
    job.rings = std::move(*rings);
    job.state = rs_;
    job.mono_count = mono;
    job.sample_rate = 48000;
    job.file_failed = ws::failed_file_announcer(state(), 48000);
    job.folder = std::move(folder);
    rs_->active.store(true);
    ws::WriterOptions opts;
    opts.open = std::move(open);
    const uint64_t generation = state().engine.lock_blocking()->generation;
    *state().writer_handle.lock_blocking() =
        ws::RunningTake{ws::start_recording_writer(std::move(job), std::move(opts)), rs_, generation, std::move(made)};
    engine_->step();
  }
  bool writer_stored() { return state().writer_handle.lock_blocking()->has_value(); }
  // Whether the stored take's writer finishes within the wait bound.
  bool stored_writer_finishes() {
    return nusk_test::eventually([&] { return (*state().writer_handle.lock_blocking())->writer.finished(); });
  }
  // A take prepared up to its Record message; nothing when refused.
  std::optional<ws::PreparedTake> prepare() {
    std::optional<ws::PreparedTake> take;
    run_task([&]() -> ws::kit::Task<void> {
      auto prepared = co_await ws::prepare_recording(state());
      if (prepared.ok()) take.emplace(std::move(*prepared));
    }());
    return take;
  }

  // Records 100 frames of the stereo take just started and stops it; `files` are those its
  // RecordingCompleted names.
  void record_and_stop(std::vector<std::string>& files) {
    engine_->step();
    engine_->write_block(2, 100, 0);
    engine_->run_thread();
    ASSERT_TRUE(run_task(ws::stop_recording(state())).ok());
    files = completed_files(broadcasts());
  }
  // Records 100 frames of the stereo take just started, stops it, and expects its one file complete
  // in the recordings folder of the song renamed from `old_name` to `new_name`, with no folder of
  // the old name and no song folder without its song left.
  void expect_take_of_renamed_song(const std::string& old_name, const std::string& new_name) {
    std::vector<std::string> files;
    ASSERT_NO_FATAL_FAILURE(record_and_stop(files));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(real(files[0]).parent_path(), nusk_core::paths::song_recordings_dir(new_name));
    EXPECT_EQ(fs::file_size(real(files[0])), 68u + 100 * 8);
    const fs::path songs = nusk_core::paths::songs_dir();
    EXPECT_FALSE(fs::exists(songs / old_name));
    EXPECT_TRUE(folders_without_song(songs).empty());
  }

  nusk_core::LogCapture log_;
  std::optional<nusk_test::StateRig> rig_;
  std::shared_ptr<rec::RecordingState> rs_;
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> pb_;
  std::optional<FakeEngine> engine_;
  std::optional<ws::BroadcastRx> bcast_;
};

const std::string kPlayOn = R"({"type":"TransportStateChanged","playing":true})";
const std::string kRecOn = R"({"type":"RecordingStateChanged","recording":true})";
const std::string kPlayOff = R"({"type":"TransportStateChanged","playing":false})";
const std::string kRecOff = R"({"type":"RecordingStateChanged","recording":false})";

}  // namespace
