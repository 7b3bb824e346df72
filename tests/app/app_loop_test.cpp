// The audio-management loop over the virtual device in step mode: meter frames, transport
// positions, the stopped edges at a song's end while recording, and engine restarts (a failed one
// followed by a good one, and one during a recording).
#include <gtest/gtest.h>

#include "app/app_support.hpp"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "app/audio_loop.hpp"
#include "core/log.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "show/engine_wav.hpp"
#include "show/recording/recording_targets.hpp"
#include "show/recording/recording_writer.hpp"
#include "show/transport_ops.hpp"
#include "core/paths.hpp"
#include "show/engine_state.hpp"
#include "show/transport_commands.hpp"
#include "support/eventually.hpp"

namespace nusk_test {
namespace {

namespace fs = std::filesystem;
namespace kit = nusk_ws_server::kit;
using nusk_core::types::ServerConfig;
using nusk_kivo_lib::AudioLoop;
using Msg = nusk_ws_server::protocol::ServerMessage;

std::string msg(Msg::Kind k) { return nusk_ws_server::protocol::serialize_msg(Msg{std::move(k)}); }

class AppLoop : public LoopHome {
 protected:
  static ServerConfig config(std::vector<std::string> channels = {}) {
    ServerConfig c = ServerConfig::default_config();
    c.stream_config.sample_rate = 48000;
    c.channel_names = std::move(channels);
    return c;
  }
  // Restarts the engine and tells whether the reply was fired.
  bool restart(ServerConfig cfg) { return lr_->restart(std::move(cfg)).has_value(); }
  void tick() { lr_->tick(); }
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback() { return lr_->playback(); }
  std::shared_ptr<nusk_audio_engine::recording::RecordingState> recording() { return lr_->recording(); }
  nusk_ws_server::BroadcastRx& rx() { return *lr_->rx; }
  // Starts a writer on the state's rings, as the recording start does.
  fs::path start_writer(nusk_ws_server::WriterOptions opts = {}) {
    const fs::path file = home_ / "take.wav";
    auto rings = std::move(state().engine.lock_blocking()->writer_ring);
    EXPECT_TRUE(rings.has_value());
    state().engine.lock_blocking()->writer_ring.reset();
    nusk_ws_server::WriterJob job;
    job.paths = {file};
    job.format = "wav";
    job.rings = std::move(*rings);
    job.state = recording();
    job.sample_rate = 48000;
    recording()->active.store(true);
    const uint64_t generation = state().engine.lock_blocking()->generation;
    *state().writer_handle.lock_blocking() =
        nusk_ws_server::RunningTake{nusk_ws_server::start_recording_writer(std::move(job), std::move(opts)), recording(),
                                    generation};
    return file;
  }
};

TEST_F(AppLoop, OneFramePerTickWithItsRecordsAndNoneWithout) {
  ASSERT_TRUE(restart(config({"A", "B", "C"})));
  drain(rx());
  tick();
  EXPECT_TRUE(drain(rx()).empty()) << "no cycle ran: no records, no frame";
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  tick();
  auto sent = drain(rx());
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].binary);
  ASSERT_EQ(sent[0].bytes.size(), 34u);
  EXPECT_EQ(std::vector<uint8_t>(sent[0].bytes.begin(), sent[0].bytes.begin() + 4),
            (std::vector<uint8_t>{1, 0, 3, 0}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[0].bytes[4 + 10 * i], i);
    EXPECT_EQ(sent[0].bytes[5 + 10 * i], 0);
  }
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  tick();
  sent = drain(rx());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 4u + 10 * 6) << "every cycle since the last tick";
  tick();
  EXPECT_TRUE(drain(rx()).empty());
}

TEST_F(AppLoop, TransportPositionWhilePlayingThenTheStoppedEdge) {
  {
    auto cfg = state().config.write_blocking();
    cfg->tempo_source = nusk_core::types::TempoSource{nusk_core::types::TempoManual{120.0, 4, 4}};
  }
  state().engine.lock_blocking()->song_length_frames = 480000;
  state().engine.lock_blocking()->sample_rate = 48000;
  auto pb = playback();
  pb->position.store(96000);
  pb->playing.store(true);
  tick();
  Msg::TransportPosition tp;
  tp.position_secs = 2.0;
  tp.duration_secs = 10.0;
  tp.bar = 2;
  tp.beat = 1;
  tp.bpm = 120.0;
  tp.time_sig_num = 4;
  tp.time_sig_den = 4;
  EXPECT_EQ(texts(drain(rx())), std::vector<std::string>{msg(tp)});

  pb->preroll.store(true);
  pb->preroll_target.store(192000);
  tick();
  tp.preroll = true;
  tp.preroll_target_secs = 4.0;
  EXPECT_EQ(texts(drain(rx())), std::vector<std::string>{msg(tp)});

  state().engine.lock_blocking()->sample_rate = 0;
  tick();
  EXPECT_TRUE(drain(rx()).empty()) << "no position without a rate";

  pb->playing.store(false);
  tick();
  EXPECT_EQ(texts(drain(rx())), std::vector<std::string>{msg(Msg::TransportStateChanged{false})});
  tick();
  EXPECT_TRUE(drain(rx()).empty());
}

// A Stop then a Play right after it: while the engine has applied the Stop but not yet the Play,
// its flags show a stopped transport, which is not a stop of its own: the Play's announcement
// stays the last word the clients hear, and the tick after the Play is applied says nothing.
TEST_F(AppLoop, AStopThenAPlayNotAppliedYetIsNotAnnouncedAsAStop) {
  ASSERT_TRUE(restart(config({"A"})));
  using nusk_ws_server::TransportLog;
  const auto transport_states = [&] {
    std::vector<std::string> out;
    for (auto& t : texts(drain(rx())))
      if (t.find("\"TransportStateChanged\"") != std::string::npos) out.push_back(std::move(t));
    return out;
  };
  ASSERT_TRUE(run_task(nusk_ws_server::transport_play(state(), TransportLog::Quiet)).ok());
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  ASSERT_TRUE(playback()->playing.load());
  tick();
  drain(rx());

  ASSERT_TRUE(run_task(nusk_ws_server::transport_stop(state(), TransportLog::Quiet)).ok());
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  ASSERT_FALSE(playback()->playing.load()) << "the Stop applied";
  ASSERT_TRUE(run_task(nusk_ws_server::transport_play(state(), TransportLog::Quiet)).ok());
  tick();  // the Play is not applied yet
  EXPECT_EQ(transport_states(), (std::vector<std::string>{msg(Msg::TransportStateChanged{false}),
                                                           msg(Msg::TransportStateChanged{true})}));
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  ASSERT_TRUE(playback()->playing.load());
  tick();
  EXPECT_TRUE(transport_states().empty());
}

TEST_F(AppLoop, SongEndWhileRecordingFinishesPlaybackThenTheTake) {
  ASSERT_TRUE(restart(config({"A"})));
  const fs::path file = start_writer();
  playback()->playing.store(true);
  tick();
  drain(rx());
  nusk_core::LogCapture logs;
  playback()->playing.store(false);
  recording()->active.store(false);
  tick();
  EXPECT_EQ(texts(drain(rx())), (std::vector<std::string>{msg(Msg::TransportStateChanged{false}),
                                                           msg(Msg::RecordingStateChanged{false}),
                                                           msg(Msg::RecordingCompleted{{file.string()}})}));
  std::vector<std::string> own;
  for (auto& e : logs.entries())
    if (e.find(" nusk_kivo_lib: ") != std::string::npos) own.push_back(e);
  EXPECT_EQ(own, std::vector<std::string>{" INFO nusk_kivo_lib: Recording auto-stopped, files: [\"" + file.string() + "\"]"});
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(state().engine.lock_blocking()->writer_ring.has_value()) << "the ring is back";
  EXPECT_FALSE(state().writer_handle.lock_blocking()->has_value());
}

// The song ends while the writer is held up by its disk: the tick waits no longer than a stop
// does (meters and positions go on), keeps the writer, and a later tick collects it once it has
// finished.
TEST_F(AppLoop, SongEndWithASlowWriterIsBoundedAndTheWriterCollectedLater) {
  ASSERT_TRUE(restart(config({"A"})));
  kit::ManualClock clock;
  state().clock = &clock;
  StallGate gate;
  nusk_ws_server::WriterOptions opts;
  opts.open = wrapping_opener([&](auto inner) { return std::make_unique<StallingTarget>(std::move(inner), gate); },
                              [](const fs::path&) { return true; });
  const fs::path file = start_writer(std::move(opts));
  playback()->playing.store(true);
  playback()->recording.store(true);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(vd::step(vd::kDefaultDevice));  // enough to fill a block
  tick();
  drain(rx());
  // The song's end, as the render cycle makes it.
  playback()->position.store(0);
  playback()->playing.store(false);
  playback()->recording.store(false);
  recording()->active.store(false);

  boost::asio::io_context ctx;
  bool ticked = false;
  boost::asio::co_spawn(
      ctx,
      [&]() -> kit::Task<void> {
        co_await lr_->loop->tick();
        ticked = true;
      },
      boost::asio::detached);
  auto drive = [&](auto done) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !done() && std::chrono::steady_clock::now() < until;) {
      ctx.restart();
      ctx.poll();
      std::this_thread::yield();
    }
    return done();
  };
  for (int bound = 0; bound < 2; ++bound) {
    ASSERT_TRUE(drive([&] { return clock.pending() == 1; }));
    clock.advance(nusk_ws_server::kWriterStopBound);
  }
  ASSERT_TRUE(drive([&] { return ticked; }));
  EXPECT_EQ(texts(drain(rx())), (std::vector<std::string>{msg(Msg::TransportStateChanged{false}),
                                                           msg(Msg::RecordingStateChanged{false})}));
  EXPECT_TRUE(state().writer_handle.lock_blocking()->has_value()) << "kept for later";

  gate.release();
  nusk_test::eventually([&] { return (*state().writer_handle.lock_blocking())->writer.finished(); });
  tick();
  EXPECT_EQ(texts(drain(rx())), std::vector<std::string>{msg(Msg::RecordingCompleted{{file.string()}})});
  EXPECT_TRUE(state().engine.lock_blocking()->writer_ring.has_value()) << "the ring is back";
  EXPECT_FALSE(state().writer_handle.lock_blocking()->has_value());
}

TEST_F(AppLoop, RestartGivesPositionZeroAndAFailedOneIsRecoveredFrom) {
  const fs::path wav = home_ / "backing.wav";
  ASSERT_TRUE(write_test_wav(wav, 48000, 2, 24000));
  ServerConfig cfg = config({"Vox"});
  nusk_core::types::FileTrackConfig track;
  track.name = "Backing";
  track.file_path = wav.string();
  cfg.file_tracks = {track};
  nusk_core::LogCapture logs;
  ASSERT_TRUE(restart(cfg));
  EXPECT_TRUE(lr_->loop->has_stream());
  Msg::TransportPosition zero;
  zero.position_secs = 0;
  zero.duration_secs = 0.5;
  EXPECT_EQ(texts(drain(rx())), std::vector<std::string>{msg(zero)});
  EXPECT_EQ(state().engine.lock_blocking()->song_length_frames, 24000u);

  ServerConfig bad = cfg;
  bad.stream_config.sample_rate = 5;
  logs.clear();
  EXPECT_TRUE(restart(bad)) << "the reply is fired on failure too";
  EXPECT_FALSE(lr_->loop->has_stream());
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 0u);
  ASSERT_FALSE(logs.entries().empty());
  EXPECT_EQ(logs.entries()[0], " INFO nusk_kivo_lib: Audio restart requested, applying new config");
  EXPECT_EQ(logs.entries().back().rfind("ERROR nusk_kivo_lib: Failed to restart audio: Invalid sample rate 5 Hz", 0), 0u)
      << logs.entries().back();
  tick();  // the loop goes on without a stream
  drain(rx());

  logs.clear();
  EXPECT_TRUE(restart(cfg));
  EXPECT_TRUE(lr_->loop->has_stream());
  EXPECT_EQ(logs.entries().back(), " INFO nusk_kivo_lib: Audio engine restarted successfully");
  EXPECT_EQ(texts(drain(rx())), std::vector<std::string>{msg(zero)});
  ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  tick();
  auto sent = drain(rx());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes.size(), 4u + 10 * 2) << "meters again after the recovery";
}

TEST_F(AppLoop, RestartDuringARecordingFinishesTheTakeFirst) {
  ASSERT_TRUE(restart(config({"A"})));
  const fs::path file = start_writer();
  playback()->playing.store(true);
  playback()->recording.store(true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(vd::step(vd::kDefaultDevice));
  tick();
  drain(rx());
  // The engine runs its cycles meanwhile, so it applies the recording stop as a running one does.
  std::atomic<bool> done{false};
  std::thread cycles([&done] {
    while (!done) {
      vd::step(vd::kDefaultDevice);
      std::this_thread::yield();
    }
  });
  const bool replied = restart(config({"A", "B"}));
  done = true;
  cycles.join();
  ASSERT_TRUE(replied);
  EXPECT_EQ(texts(drain(rx())), (std::vector<std::string>{msg(Msg::TransportStateChanged{false}),
                                                           msg(Msg::RecordingStateChanged{false}),
                                                           msg(Msg::RecordingCompleted{{file.string()}})}));
  EXPECT_TRUE(fs::exists(file));
  tick();
  EXPECT_TRUE(texts(drain(rx())).empty()) << "the take is not finished twice";
}

// A rebuild takes the old engine away before the new one is built: a Play announced to the old
// engine is announced stopped (also when the engine never got to apply it), a Play meanwhile is
// refused and announced to nobody, and the new engine takes Play again.
TEST_F(AppLoop, ARebuildAnnouncesTheStopOfAnAnnouncedPlayAndRefusesPlayUntilItsEngineRuns) {
  ASSERT_TRUE(restart(config({"A"})));
  drain(rx());
  // No cycle runs: the engine never applies the Play it is sent.
  ASSERT_TRUE(run_task(nusk_ws_server::transport_play(state(), nusk_ws_server::TransportLog::Quiet)).ok());
  EXPECT_EQ(texts(drain(rx())), std::vector<std::string>{msg(Msg::TransportStateChanged{true})});
  ASSERT_FALSE(playback()->playing.load());

  ASSERT_TRUE(restart(config({"A", "B"})));
  EXPECT_EQ(texts(drain(rx())), std::vector<std::string>{msg(Msg::TransportStateChanged{false})});
  tick();
  EXPECT_TRUE(drain(rx()).empty()) << "the stop is announced once";

  // Between the old engine and the new one: refused, nothing announced.
  ASSERT_FALSE(run_task(nusk_ws_server::withdraw_engine(state())).played);
  const auto refused = run_task(nusk_ws_server::transport_play(state(), nusk_ws_server::TransportLog::Quiet));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, nusk_ws_server::kNoAudioEngine);
  EXPECT_TRUE(drain(rx()).empty());

  ASSERT_TRUE(restart(config({"A"})));
  EXPECT_TRUE(drain(rx()).empty()) << "nothing was announced playing";
  EXPECT_TRUE(run_task(nusk_ws_server::transport_play(state(), nusk_ws_server::TransportLog::Quiet)).ok());
}

TEST_F(VirtualDeviceHome, LoopServesRequestsFromItsChannelsWithReplies) {
  auto rig = make_state();
  auto rx = rig.state->broadcast_tx.subscribe();
  boost::asio::io_context io(1);
  auto [rtx_, rrx] = kit::channel<nusk_ws_server::RestartRequest>();
  auto [ptx_, prx] = kit::channel<nusk_ws_server::PreloadRequest>();
  std::optional<kit::Sender<nusk_ws_server::RestartRequest>> rtx(std::move(rtx_));
  std::optional<kit::Sender<nusk_ws_server::PreloadRequest>> ptx(std::move(ptx_));
  auto loop = std::make_shared<AudioLoop>(
      std::make_unique<nusk_ws_server::NuskServer>(rig.state, nullptr, nusk_ws_server::DecodeCache{}),
      std::move(rrx), std::move(prx), rig.state);
  boost::asio::co_spawn(io, [loop]() -> kit::Task<void> { co_await loop->run(); }, boost::asio::detached);
  std::thread runner([&io] { io.run(); });

  ServerConfig cfg = ServerConfig::default_config();
  cfg.channel_names = {"A", "B"};
  auto [restart_reply, restart_done] = kit::oneshot<nusk_core::Status>();
  nusk_ws_server::RestartRequest restart{cfg, std::move(restart_reply), std::nullopt};
  ASSERT_TRUE(rtx->send_blocking(std::move(restart)));
  EXPECT_TRUE(restart_done.wait_blocking().has_value());

  auto [preload_reply, preload_done] = kit::signal();
  nusk_ws_server::PreloadRequest preload{"Nope", 48000, std::move(preload_reply)};
  ASSERT_TRUE(ptx->send_blocking(std::move(preload)));
  EXPECT_TRUE(preload_done.wait_blocking().has_value());
  // Every sender gone: the loop's request sources end; one handler round trip lets them finish.
  rtx.reset();
  ptx.reset();
  std::promise<void> drained;
  boost::asio::post(io, [&drained] { drained.set_value(); });
  drained.get_future().wait();
  io.stop();
  runner.join();
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 2u) << "the restart started an engine";
  EXPECT_EQ(texts(drain(rx)), std::vector<std::string>{msg(Msg::PreloadComplete{})});
}

// The loop running on a thread of its own over a fresh state, as the program runs it, with the
// senders of its requests and a watcher of the broadcasts.
struct ThreadedLoop {
  nusk_test::StateRig rig = make_state();
  nusk_ws_server::BroadcastRx rx = rig.state->broadcast_tx.subscribe();
  boost::asio::io_context io{1};
  std::optional<kit::Sender<nusk_ws_server::RestartRequest>> rtx;
  std::optional<kit::Sender<nusk_ws_server::PreloadRequest>> ptx;
  std::shared_ptr<AudioLoop> loop;
  std::thread runner;

  ThreadedLoop() {
    auto [rtx_, rrx] = kit::channel<nusk_ws_server::RestartRequest>();
    auto [ptx_, prx] = kit::channel<nusk_ws_server::PreloadRequest>();
    rtx.emplace(std::move(rtx_));
    ptx.emplace(std::move(ptx_));
    loop = std::make_shared<AudioLoop>(
        std::make_unique<nusk_ws_server::NuskServer>(rig.state, nullptr, nusk_ws_server::DecodeCache{}),
        std::move(rrx), std::move(prx), rig.state);
    boost::asio::co_spawn(io, [l = loop]() -> kit::Task<void> { co_await l->run(); }, boost::asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  ~ThreadedLoop() {
    boost::asio::post(io, [this] { io.stop(); });
    runner.join();
    loop.reset();
  }
  // A restart with one_channel_config, answered with success.
  bool restart() {
    auto [reply, done] = kit::oneshot<nusk_core::Status>();
    nusk_ws_server::RestartRequest r{one_channel_config(), std::move(reply), std::nullopt};
    EXPECT_TRUE(rtx->send_blocking(std::move(r)));
    auto answer = done.wait_blocking();
    return answer && answer->ok();
  }
};

// A preload reads and decodes on the blocking pool: while its file cannot be read yet (a FIFO
// nobody writes), the loop goes on sending meter frames and serves a restart; the preload ends once
// the file gives way.
TEST_F(VirtualDeviceHome, TheLoopTicksAndServesRestartsWhileAPreloadWaitsForItsFiles) {
  vd::set_step_mode(vd::kDefaultDevice, false);  // the engine runs on the device's clock
  ASSERT_TRUE(nusk_core::paths::ensure_nusk_dir().ok());
  nusk_core::songs::Song song;
  song.id = "s1";
  song.name = "Slow";
  nusk_core::types::FileTrackConfig track;
  track.name = "Slow";
  track.file_path = "slow.wav";
  song.file_tracks = {track};
  ASSERT_TRUE(nusk_core::songs::save_song(song).ok());
  const fs::path fifo = nusk_core::paths::song_dir("Slow") / "slow.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(nusk_core::songs::save_named_setlist({"Gig", {"s1"}, std::string("s1")}).ok());

  ThreadedLoop threaded;
  auto& rx = threaded.rx;
  ASSERT_TRUE(threaded.restart());

  auto [preload_reply, preload_done] = kit::signal();
  nusk_ws_server::PreloadRequest preload{"Gig", 48000, std::move(preload_reply)};
  ASSERT_TRUE(threaded.ptx->send_blocking(std::move(preload)));
  // Meter frames keep coming while the preload waits.
  size_t frames = 0;
  bool completed = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       frames < 5 && std::chrono::steady_clock::now() < until;) {
    for (const auto& sent : drain(rx)) {
      frames += sent.binary ? 1 : 0;
      completed = completed || sent.text == msg(Msg::PreloadComplete{});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(frames, 5u) << "the loop ticks on";
  EXPECT_TRUE(threaded.restart()) << "and serves a restart";
  EXPECT_FALSE(completed);

  // The FIFO gives way: each reader opening it finds it empty.
  std::atomic<bool> stop_writer{false};
  std::thread writer([&] {
    while (!stop_writer) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(preload_done.wait_blocking().has_value());
  stop_writer = true;
  writer.join();
  bool complete_sent = false;
  for (const auto& sent : drain(rx)) complete_sent = complete_sent || sent.text == msg(Msg::PreloadComplete{});
  EXPECT_TRUE(complete_sent);
  EXPECT_FALSE(threaded.loop->preloading());
}

// A take ends while a library change (a song deleted or renamed) holds the song-index lock: the
// loop goes on sending meter frames and positions, and the take's completion follows once the lock
// is free.
TEST_F(VirtualDeviceHome, MetersAndPositionsFlowWhileATakesEndWaitsForTheSongIndexLock) {
  vd::set_step_mode(vd::kDefaultDevice, false);  // the engine runs on the device's clock
  ThreadedLoop threaded;
  auto& rx = threaded.rx;
  nusk_ws_server::ServerState& st = *threaded.rig.state;
  ASSERT_TRUE(threaded.restart());
  ASSERT_TRUE(run_task(nusk_ws_server::start_recording(st, {})).ok());

  // What came since the last look: meter frames, positions, and the other messages in order.
  size_t frames = 0, positions = 0;
  std::vector<std::string> others;
  const auto look = [&] {
    for (const auto& sent : drain(rx)) {
      if (sent.binary)
        ++frames;
      else if (sent.text.find("\"TransportPosition\"") != std::string::npos)
        ++positions;
      else
        others.push_back(sent.text);
    }
  };
  const auto flowing = [&] {
    frames = positions = 0;
    return nusk_test::eventually([&] {
      look();
      return frames >= 5 && positions >= 5;
    }, std::chrono::seconds(20));
  };
  ASSERT_TRUE(flowing()) << "the take runs";
  auto rec = st.engine.lock_blocking()->recording;
  others.clear();
  {
    auto held = st.song_index.lock_blocking();
    // The take ends (the transport plays on).
    rec->active.store(false);
    EXPECT_TRUE(nusk_test::eventually([&] {
      look();
      return !others.empty();
    }, std::chrono::seconds(20)));
    EXPECT_EQ(others, std::vector<std::string>{msg(Msg::RecordingStateChanged{false})});
    EXPECT_TRUE(flowing()) << "meters and positions go on while the lock is held";
    EXPECT_EQ(others.size(), 1u) << "no completion while the lock is held";
  }
  EXPECT_TRUE(nusk_test::eventually([&] {
    look();
    return others.size() >= 2;
  }, std::chrono::seconds(20)));
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[1].rfind(R"({"type":"RecordingCompleted","file_paths":["~/NUSK/songs/My Song/recordings/)", 0), 0u)
      << others[1];

  (void)run_task(nusk_ws_server::transport_stop(st, nusk_ws_server::TransportLog::Quiet));
}

}  // namespace
}  // namespace nusk_test
