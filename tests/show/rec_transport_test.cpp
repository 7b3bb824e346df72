// Recording start and stop, and MIDI playback start, stop and seek, through the server state. The
// engine is a hand-driven stand-in: it applies the transport messages of the control ring and
// fills the recording ring with blocks whose samples tell their channel and frame.
#include "show/rec_transport_support.hpp"

#include "show/midi/midi_support.hpp"

namespace {

TEST_F(RecTransport, MultitrackTakeFromStartToStopWithEveryFileComplete) {
  make({"Kick", "Snare", "Bass", "Gtr", "Keys", "Vox"}, true);
  ASSERT_TRUE(run_task(ws::start_recording(state(), CountIn{true, 100, 4800})).ok());

  // The recording state the render cycle reads, set before the writer started.
  EXPECT_TRUE(rs_->multitrack.load());
  EXPECT_EQ(rs_->selected_count.load(), 6u);
  {
    rec::RecordingState::Reader r(*rs_);
    EXPECT_EQ(std::vector<uint64_t>(r.inputs().begin(), r.inputs().end()),
              (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  }
  EXPECT_FALSE(ring_back());
  EXPECT_TRUE(writer_stored());
  auto seen = engine_->seen();
  ASSERT_EQ(seen.size(), 1u);
  auto* record = std::get_if<ControlMessage::Record>(&seen[0].body);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->count_in.enabled);  // the count-in travels with the message
  EXPECT_EQ(record->count_in.start, 100u);
  EXPECT_EQ(record->count_in.target, 4800u);
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{kPlayOn, kRecOn}));
  EXPECT_THAT(handler_lines(),
              ElementsAre("INFO " + kH + "Recording started: multitrack mode, 8 channels, 7 files"));

  engine_->write_block(8, 300, 0);
  engine_->write_block(8, 200, 300);
  engine_->run_thread();
  EXPECT_TRUE(run_task(ws::stop_recording(state())).ok());

  EXPECT_EQ(engine_->kinds(), (std::vector<size_t>{kRecord, kStopRec}));
  auto msgs = broadcasts();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], kPlayOff);
  EXPECT_EQ(msgs[1], kRecOff);
  const auto files = completed_files(msgs);
  ASSERT_EQ(files.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const fs::path p = real(files[i]);
    ASSERT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(p.parent_path(), nusk_core::paths::song_recordings_dir(kSong));
    const uint64_t width = i < 6 ? 1 : 2;
    EXPECT_EQ(fs::file_size(p), 68 + 500 * 4 * width) << p;
    // Mono file i holds input i; the mix holds the two bus channels after the inputs.
    EXPECT_EQ(sample_at(p, 0), static_cast<float>(i * 1000)) << p;
    EXPECT_EQ(sample_at(p, width * 499), static_cast<float>(i * 1000 + 499)) << p;
  }
  EXPECT_EQ(sample_at(real(files[6]), 1), 7000.0f);
  EXPECT_TRUE(ring_back());
  EXPECT_FALSE(writer_stored());
  auto lines = handler_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO " + kH + "Recording completed: " + ws::quoted_path_list(files));

  // The ring is back: a second take starts and finishes the same way.
  log_.clear();
  ASSERT_TRUE(run_task(ws::start_recording(state(), {})).ok());
  engine_->write_block(8, 10, 0);
  EXPECT_TRUE(run_task(ws::stop_recording(state())).ok());
  EXPECT_EQ(completed_files(broadcasts()).size(), 7u);
  EXPECT_TRUE(ring_back());
}

TEST_F(RecTransport, LayoutFollowsTheModeAndTheFormatText) {
  struct Case {
    std::vector<std::string> names;
    bool multitrack;
    std::string format;
    std::vector<uint64_t> selected;
    std::string start_line;
    std::string extension;
  };
  const std::vector<Case> cases = {
      {{"A", "B", "C"}, false, "wav", {0, 1}, "stereo mode, 2 channels, 1 files", ".wav"},
      {{}, true, "wav", {}, "multitrack mode, 2 channels, 1 files", ".wav"},
      {{"A"}, false, "MP3", {0, 1}, "stereo mode, 2 channels, 1 files", ".wav"},
      {{"A"}, false, "mp3", {0, 1}, "stereo mode, 2 channels, 1 files", ".mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start_line + " " + c.format);
    engine_.reset();
    make(c.names, c.multitrack, c.format);
    log_.clear();
    ASSERT_TRUE(run_task(ws::start_recording(state(), {})).ok());
    EXPECT_EQ(rs_->multitrack.load(), c.multitrack);
    EXPECT_EQ(rs_->selected_count.load(), c.selected.size());
    {
      rec::RecordingState::Reader r(*rs_);
      EXPECT_EQ(std::vector<uint64_t>(r.inputs().begin(), r.inputs().end()), c.selected);
    }
    EXPECT_THAT(handler_lines(), ElementsAre("INFO " + kH + "Recording started: " + c.start_line));
    engine_->write_block(2, 1152, 0);
    engine_->run_thread();
    EXPECT_TRUE(run_task(ws::stop_recording(state())).ok());
    const auto files = completed_files(broadcasts());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(real(files[0]).extension(), c.extension);
    EXPECT_TRUE(fs::exists(real(files[0])));
    EXPECT_TRUE(ring_back());
  }
}

TEST_F(RecTransport, StopWithoutAWriterStillStopsTheEngineAndTellsTheClients) {
  make({"A"}, false);
  EXPECT_TRUE(run_task(ws::stop_recording(state())).ok());
  EXPECT_EQ(engine_->kinds(), std::vector<size_t>{kStopRec});
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{kPlayOff, kRecOff}));
  EXPECT_TRUE(handler_lines().empty());
  EXPECT_TRUE(ring_back());
}

TEST_F(RecTransport, ASecondStartLeavesTheRunningTakeAndItsLayoutAlone) {
  make({"A", "B", "C"}, true);
  ASSERT_TRUE(run_task(ws::start_recording(state(), {})).ok());
  engine_->step();
  broadcasts();
  log_.clear();
  // The settings change, and a second start comes while the writer still owns the ring: no
  // failure, nothing changes.
  state().config.write_blocking()->multitrack_recording = false;
  EXPECT_TRUE(run_task(ws::start_recording(state(), {})).ok());
  EXPECT_THAT(handler_lines(), ElementsAre("ERROR " + kH + "No writer ring available for recording"));
  EXPECT_TRUE(broadcasts().empty());
  EXPECT_EQ(engine_->kinds(), std::vector<size_t>{kRecord});
  EXPECT_TRUE(rs_->multitrack.load());
  EXPECT_EQ(rs_->selected_count.load(), 3u);
  EXPECT_TRUE(rs_->active.load());

  engine_->write_block(5, 64, 0);
  engine_->run_thread();
  EXPECT_TRUE(run_task(ws::stop_recording(state())).ok());
  EXPECT_EQ(completed_files(broadcasts()).size(), 4u);
  EXPECT_TRUE(ring_back());
}

// A Record that cannot start is refused with the reason the client is told, and changes nothing:
// no folder is left on disk for the take that never was (the song's folder is missing here, as
// the folder of "My Song" is when the active song was deleted).
TEST_F(RecTransport, ARecordThatCannotStartIsRefusedWithItsReasonAndChangesNothing) {
  struct Case {
    const char* name;
    bool block_folder;  // a plain file where the song's folder should be
    bool no_ring;       // no engine: no recording ring
    bool no_control;    // a ring, and no engine
    std::string error;  // the reason, or its start
  };
  const Case cases[] = {
      {"folder", true, false, false, "Failed to create recordings directory: "},
      {"no ring", false, true, false, "No writer ring available for recording"},
      {"no engine", false, false, true, "Cannot record: the audio engine is not running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.reset();
    make({"A"}, false);
    log_.clear();
    fs::remove_all(nusk_core::paths::song_dir(kSong));
    if (c.block_folder) write(nusk_core::paths::song_dir(kSong), "not a folder");
    if (c.no_ring) state().engine.lock_blocking()->writer_ring.reset();
    if (c.no_control) state().engine.lock_blocking()->control.reset();
    auto started = run_task(ws::start_recording(state(), {}));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message.rfind(c.error, 0), 0u) << started.error().message;
    auto lines = handler_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR " + kH + started.error().message);
    EXPECT_TRUE(broadcasts().empty());
    EXPECT_TRUE(engine_->kinds().empty());
    EXPECT_FALSE(rs_->active.load());
    EXPECT_EQ(ring_back(), !c.no_ring);
    EXPECT_FALSE(writer_stored());
    EXPECT_EQ(fs::exists(nusk_core::paths::song_dir(kSong)), c.block_folder);
    fs::remove_all(nusk_core::paths::song_dir(kSong));
  }
}

// Runs the io_context until `done` holds, bounded (the bound is reached only when broken).
template <class Pred>
bool drive(boost::asio::io_context& ctx, Pred done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    ctx.restart();
    ctx.poll();
    if (!done()) std::this_thread::yield();
  }
  return done();
}

// Spawns on `ctx` a Stop of the running take and runs until the Stop waits on `clock` for the
// take's writer; `stopped` turns true once the Stop has ended, and ended well.
bool spawn_waiting_stop(ws::ServerState& state, boost::asio::io_context& ctx, ws::kit::ManualClock& clock,
                        bool& stopped) {
  boost::asio::co_spawn(
      ctx,
      [&]() -> ws::kit::Task<void> {
        EXPECT_TRUE((co_await ws::stop_recording(state)).ok());
        stopped = true;
      },
      boost::asio::detached);
  return drive(ctx, [&] { return clock.pending() == 1; });
}

TEST_F(RecTransport, StopClearsTheActiveFlagItselfWhenTheEngineNeverDoes) {
  ws::kit::ManualClock clock;
  start_take_the_engine_never_stops(clock);
  boost::asio::io_context ctx;
  bool done = false;
  // The stop waits on the clock; the writer keeps running while the flag stays set.
  ASSERT_TRUE(spawn_waiting_stop(state(), ctx, clock, done));
  EXPECT_FALSE(done);
  EXPECT_TRUE(rs_->active.load());
  clock.advance(ws::kWriterStopBound - 1ms);
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(done);
  EXPECT_TRUE(rs_->active.load());
  // At the bound the stop ends the recording itself; the writer drains and finishes.
  clock.advance(1ms);
  ASSERT_TRUE(drive(ctx, [&] { return done; }));
  EXPECT_FALSE(rs_->active.load());
  const auto files = completed_files(broadcasts());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(real(files[0])), 68u + 256 * 8);
  EXPECT_TRUE(ring_back());
  EXPECT_FALSE(writer_stored());
}

// The show stops (the device went away) while a Stop waits for the take's writer: the take still
// ends through the flag its own writer watches, its file is finished, its ring does not go to the
// no-engine state, and Record works again as soon as a new engine is installed.
TEST_F(RecTransport, AShowStoppedDuringAStopStillFinishesTheTakeAndTheNextEngineRecords) {
  ws::kit::ManualClock clock;
  start_take_the_engine_never_stops(clock);  // the engine stalls: it never applies the stop
  boost::asio::io_context ctx;
  bool stopped = false, show_stopped = false;
  ASSERT_TRUE(spawn_waiting_stop(state(), ctx, clock, stopped));
  // The loop finds the device gone: the show stops, with the stop still waiting.
  boost::asio::co_spawn(
      ctx,
      [&]() -> ws::kit::Task<void> {
        ws::ShowStop how;
        how.error = "Audio device lost: gone";
        co_await ws::stop_show(state(), std::move(how));
        show_stopped = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(drive(ctx, [&] { return show_stopped; }));
  EXPECT_FALSE(run_task(state().engine_running()));
  EXPECT_TRUE(rs_->active.load()) << "with the stream not released here, the take's own flag is the stop's to clear";
  clock.advance(ws::kWriterStopBound);
  ASSERT_TRUE(drive(ctx, [&] { return stopped; }));
  EXPECT_FALSE(rs_->active.load());
  const auto msgs = broadcasts();
  const auto files = completed_files(msgs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(real(files[0])), 68u + 256 * 8) << "finished, its sizes right";
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const std::string& m) { return m.rfind(R"({"type":"RecordingCompleted")", 0) == 0; }),
            1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), R"({"type":"Error","message":"Audio device lost: gone"})"), 1);
  EXPECT_FALSE(writer_stored()) << "no writer left polling";
  EXPECT_FALSE(ring_back()) << "the ring belongs to the engine that went away";
  auto refused = run_task(ws::start_recording(state(), {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Cannot record: the audio engine is not running");

  // A new engine: the next Record starts at once.
  auto [control, consumer] = nusk_audio_engine::stream::make_control_ring();
  auto [audio, writer] = rec::create_recording_ring(2);
  ws::EngineHandles next;
  next.control = std::move(control);
  next.playback = std::make_shared<nusk_audio_engine::playback::PlaybackState>();
  next.recording = std::make_shared<rec::RecordingState>();
  next.writer_ring = std::move(writer);
  next.sample_rate = 48000;
  next.build.config = *state().config.read_blocking();
  (void)run_task(ws::install_engine(state(), std::move(next)));
  EXPECT_TRUE(run_task(ws::start_recording(state(), {})).ok());
  ControlMessage m;
  bool recorded = false;
  while (consumer.pop(m)) recorded = recorded || std::holds_alternative<ControlMessage::Record>(m.body);
  EXPECT_TRUE(recorded);
  state().engine.lock_blocking()->recording->active.store(false);
}

// A Stop reaches an engine that a rebuild then takes away before it applies the StopRecording (a
// phone's Stop just as the engineer loads a song): once the stream is released the take ends
// through its writer's flag, and the Stop answers then, not when its own wait runs out.
TEST_F(RecTransport, AStopTheReleasedEngineNeverAppliedEndsTheTakeAtTheRelease) {
  ws::kit::ManualClock clock;
  start_take_the_engine_never_stops(clock);  // the StopRecording goes with the engine
  boost::asio::io_context ctx;
  bool stopped = false, rebuilt = false, released = false;
  ASSERT_TRUE(spawn_waiting_stop(state(), ctx, clock, stopped));
  boost::asio::co_spawn(
      ctx,
      [&]() -> ws::kit::Task<void> {
        ws::ShowStop how;
        how.engine_alive = true;
        how.rebuild = true;
        how.release_stream = [&] { released = true; };
        co_await ws::stop_show(state(), std::move(how));
        rebuilt = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(drive(ctx, [&] { return rebuilt && stopped; })) << "no clock advanced";
  EXPECT_TRUE(released);
  EXPECT_FALSE(rs_->active.load());
  const auto msgs = broadcasts();
  const auto files = completed_files(msgs);
  ASSERT_EQ(files.size(), 1u) << "the user's Stop: the take is announced, not cut off";
  EXPECT_EQ(fs::file_size(real(files[0])), 68u + 256 * 8);
  EXPECT_FALSE(writer_stored());
}

// The show stops during a take. A rebuild ends the take through the engine it takes away, which
// still runs (the engine applies StopRecording and hands over what it holds); a device fault ends
// it through its writer's flag; quitting through the engine. Each announces the take when it holds
// audio. A take the program cut off (a rebuild, a device fault) before it held a frame (a Record
// just before, or a take still in its count-in) is not announced as completed: its empty files go
// and the clients hear why. On quit an empty take keeps its files and is announced.
TEST_F(RecTransport, AShowStopDuringATakeEndsItAndNeverAnnouncesAnEmptyTakeItCutOff) {
  struct Case {
    const char* what;
    bool rebuild;
    std::optional<std::string> error;
    std::optional<std::string_view> cut_off;  // the Error of an empty take
  };
  const std::string lost = "Audio device lost: The JACK server shut down";
  const Case cases[] = {
      {"rebuild", true, std::nullopt, ws::kTakeCutOffByRestart},
      {"device fault", false, lost, ws::kTakeCutOffByDeviceFault},
      {"quit", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const uint64_t frames : {uint64_t{0}, uint64_t{480}}) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << frames << " frames");
      make({"A", "B"}, true);
      // In its count-in: the engine records nothing until the count-in's end.
      ASSERT_TRUE(run_task(ws::start_recording(state(), CountIn{true, 48000, 240000})).ok());
      if (frames) engine_->write_block(4, frames, 0);
      const bool engine_alive = !c.error;
      if (engine_alive) engine_->run_thread();
      broadcasts();
      ws::ShowStop how;
      how.engine_alive = engine_alive;
      how.rebuild = c.rebuild;
      how.error = c.error;
      run_task(ws::stop_show(state(), std::move(how)));
      const std::vector<size_t> applied = engine_alive ? std::vector<size_t>{kRecord, kStopRec} : std::vector<size_t>{kRecord};
      EXPECT_EQ(engine_->kinds(), applied);
      EXPECT_FALSE(run_task(state().engine_running()));
      const auto msgs = broadcasts();
      ASSERT_GE(msgs.size(), 3u);
      EXPECT_EQ(msgs[0], kPlayOff);
      EXPECT_EQ(msgs[1], kRecOff);
      const fs::path dir = nusk_core::paths::song_recordings_dir(kSong);
      const auto files = completed_files(msgs);
      if (frames == 0 && c.cut_off) {
        EXPECT_EQ(msgs[2], R"({"type":"Error","message":")" + std::string(*c.cut_off) + R"("})");
        EXPECT_TRUE(files.empty()) << "no RecordingCompleted";
        EXPECT_FALSE(fs::exists(nusk_core::paths::song_dir(kSong)))
            << "the empty files are gone, and the folders made for them: no folder is left without a song or a take";
      } else {
        ASSERT_EQ(files.size(), 3u);
        for (const auto& f : files) EXPECT_TRUE(fs::exists(real(f))) << f;
        EXPECT_EQ(fs::file_size(real(files[2])), 68u + frames * 8);
      }
      // The device fault's own Error comes last.
      if (c.error) {
        EXPECT_EQ(msgs.back(), R"({"type":"Error","message":")" + *c.error + R"("})");
      }
      EXPECT_EQ(msgs.size(), 3u + (c.error ? 1 : 0));
      EXPECT_FALSE(ring_back()) << "the ring goes with its engine";
      EXPECT_FALSE(writer_stored());
      engine_.reset();
      fs::remove_all(nusk_core::paths::song_dir(kSong));
    }
  }
}

// A take cut off before its first frame takes away only the folders made for it: in a default
// song's folder that was there before (with an earlier take), that folder and what it holds stay.
TEST_F(RecTransport, ACutOffTakeLeavesTheFoldersThatWereThereBefore) {
  const fs::path earlier = nusk_core::paths::song_recordings_dir(kSong) / "earlier.wav";
  fs::create_directories(earlier.parent_path());
  write(earlier, "RIFF");
  make({"A"}, false);
  ASSERT_TRUE(run_task(ws::start_recording(state(), CountIn{true, 48000, 240000})).ok());
  engine_->run_thread();
  ws::ShowStop how;
  how.engine_alive = true;
  how.rebuild = true;
  run_task(ws::stop_show(state(), std::move(how)));
  EXPECT_TRUE(completed_files(broadcasts()).empty());
  EXPECT_EQ(TempHome::tree(nusk_core::paths::song_dir(kSong)),
            (std::map<std::string, std::string>{{"recordings", "<dir>"}, {"recordings/earlier.wav", "RIFF"}}));
}

// A take the user stops in its count-in was not cut off: its true, empty files stay and are
// announced.
TEST_F(RecTransport, ATakeStoppedInItsCountInKeepsItsEmptyFiles) {
  make({"A"}, false);
  ASSERT_TRUE(run_task(ws::start_recording(state(), CountIn{true, 48000, 240000})).ok());
  engine_->run_thread();
  broadcasts();
  EXPECT_TRUE(run_task(ws::stop_recording(state())).ok());
  const auto msgs = broadcasts();
  ASSERT_EQ(msgs.size(), 3u);
  const auto files = completed_files(msgs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(real(files[0])), 68u);
}

TEST_F(RecTransport, ATakeTheEngineEndedIsCollectedOnlyOnceTheWriterHasFinished) {
  make({"A"}, false);
  ASSERT_TRUE(run_task(ws::start_recording(state(), {})).ok());
  engine_->step();
  engine_->write_block(2, 100, 0);
  broadcasts();
  run_task(ws::collect_finished_recording(state()));  // still running: left alone
  EXPECT_TRUE(writer_stored());
  EXPECT_TRUE(broadcasts().empty());
  // The song ends: the engine clears the flag by itself.
  rs_->active.store(false);
  ASSERT_TRUE(stored_writer_finishes());
  run_task(ws::collect_finished_recording(state()));
  EXPECT_EQ(completed_files(broadcasts()).size(), 1u);
  EXPECT_TRUE(ring_back());
  EXPECT_FALSE(writer_stored());
}

// A writer held up by its disk beyond the stop's bound: the stop gives up on it (the ring is
// not there for a new take, which is refused), and once it has finished the next Record collects
// it and starts a new take.
TEST_F(RecTransport, AWriterSlowerThanTheBoundIsCollectedAndTheNextTakeWorks) {
  make({"A"}, false);
  ws::kit::ManualClock clock;
  state().clock = &clock;
  nusk_test::StallGate gate;
  const fs::path dir = nusk_core::paths::song_recordings_dir(kSong);
  fs::create_directories(dir);
  start_take_with({dir / "slow.wav"}, 0,
                  nusk_test::wrapping_opener(
                      [&](auto inner) { return std::make_unique<nusk_test::StallingTarget>(std::move(inner), gate); },
                      [](const fs::path&) { return true; }));
  engine_->write_block(2, 4096, 0);  // more than the write buffer: the writer meets the stall
  engine_->run_thread();
  broadcasts();

  boost::asio::io_context ctx;
  bool stopped = false;
  boost::asio::co_spawn(
      ctx,
      [&]() -> ws::kit::Task<void> {
        co_await ws::stop_recording(state());
        stopped = true;
      },
      boost::asio::detached);
  for (int bound = 0; bound < 2; ++bound) {
    ASSERT_TRUE(drive(ctx, [&] { return clock.pending() == 1; }));
    clock.advance(ws::kWriterStopBound);
  }
  ASSERT_TRUE(drive(ctx, [&] { return stopped; }));
  EXPECT_THAT(handler_lines(), ElementsAre("ERROR " + kH + "Writer thread failed: the writer did not finish within 10 s"));
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{kPlayOff, kRecOff}));
  EXPECT_TRUE(writer_stored()) << "kept for a later collection";
  EXPECT_FALSE(ring_back());

  // While it still writes, a Record is refused: there is no ring for it.
  auto refused = run_task(ws::start_recording(state(), {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "No writer ring available for recording");

  gate.release();
  stored_writer_finishes();
  log_.clear();
  EXPECT_TRUE(run_task(ws::start_recording(state(), {})).ok());
  auto msgs = broadcasts();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(completed_files(msgs), std::vector<std::string>{"~/NUSK/songs/My Song/recordings/slow.wav"});
  EXPECT_EQ(msgs[1], kPlayOn);
  EXPECT_EQ(msgs[2], kRecOn);
  EXPECT_EQ(fs::file_size(dir / "slow.wav"), 68u + 4096 * 8);
  EXPECT_EQ(handler_lines().back(), "INFO " + kH + "Recording started: stereo mode, 2 channels, 1 files");
  engine_->write_block(2, 10, 0);
  EXPECT_TRUE(run_task(ws::stop_recording(state())).ok());
  EXPECT_EQ(completed_files(broadcasts()).size(), 1u);
  EXPECT_TRUE(ring_back());
}

// A file a failed write cut short is told to every client as the writer gives up on it, not again
// at the stop; what the engine could not hand over is told at the stop, before the files.
TEST_F(RecTransport, WhatATakeLostIsAnnouncedWhenItIsLost) {
  make({"A"}, true);
  const fs::path dir = nusk_core::paths::song_recordings_dir(kSong);
  fs::create_directories(dir);
  // a.wav's disk fills after the header and half a second.
  start_take_with({dir / "a.wav", dir / "mix.wav"}, 1,
                  nusk_test::wrapping_opener(
                      [](auto inner) { return std::make_unique<nusk_test::FillingTarget>(std::move(inner), 68 + 24000 * 4); },
                      [](const fs::path& p) { return p.filename() == "a.wav"; }));
  broadcasts();
  engine_->write_block(3, 48000, 0);
  rs_->dropped_frames.store(12000);  // the render cycle found no free block for a quarter second
  engine_->run_thread();
  const std::string cut_short = R"x({"type":"Error","message":"Recording of ~/NUSK/songs/My Song/recordings/a.wav was cut )x"
                                R"x(short after 0.50 s: No space left on device (os error 28)"})x";
  std::vector<std::string> early;
  for (auto until = std::chrono::steady_clock::now() + 10s; early.empty() && std::chrono::steady_clock::now() < until;) {
    early = broadcasts();
    std::this_thread::yield();
  }
  EXPECT_EQ(early, std::vector<std::string>{cut_short}) << "told while the take runs";
  EXPECT_TRUE(rs_->active.load()) << "the mix file still records";
  log_.clear();
  EXPECT_TRUE(run_task(ws::stop_recording(state())).ok());
  const std::string lost = "Recording lost 0.25 s of audio (12000 frames): the recording writer fell behind";
  const auto msgs = broadcasts();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2], R"({"type":"Error","message":")" + lost + R"("})");
  EXPECT_EQ(completed_files(msgs), (std::vector<std::string>{"~/NUSK/songs/My Song/recordings/a.wav",
                                                             "~/NUSK/songs/My Song/recordings/mix.wav"}));
  EXPECT_THAT(handler_lines(), ::testing::Contains("ERROR " + kH + lost));
}

// When no file of the take is left to write, the take ends by itself: the writer clears the
// recording flag (the engine stops recording, the transport plays on) and finishes; nothing is
// told twice.
TEST_F(RecTransport, ATakeWithNoFileLeftToWriteEndsByItself) {
  make({"A"}, false);
  const fs::path dir = nusk_core::paths::song_recordings_dir(kSong);
  fs::create_directories(dir);
  start_take_with({dir / "mix.wav"}, 0,
                  nusk_test::wrapping_opener(
                      [](auto inner) { return std::make_unique<nusk_test::FillingTarget>(std::move(inner), 68 + 4800 * 8); },
                      [](const fs::path&) { return true; }));
  broadcasts();
  pb_->playing.store(true);  // as the engine's Record left it
  pb_->recording.store(true);
  engine_->write_block(2, 4096, 0);
  engine_->write_block(2, 4096, 4096);
  engine_->run_thread();
  stored_writer_finishes();
  EXPECT_FALSE(rs_->active.load()) << "the take has ended";
  EXPECT_TRUE(pb_->playing.load()) << "the transport plays on";
  EXPECT_EQ(broadcasts(),
            std::vector<std::string>{R"x({"type":"Error","message":"Recording of ~/NUSK/songs/My Song/recordings/)x"
                                     R"x(mix.wav was cut short after 0.10 s: No space left on device (os error 28)"})x"});
  // The loop's collection of a take that ended announces its files, and only them.
  run_task(ws::collect_finished_recording(state()));
  const auto msgs = broadcasts();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(completed_files(msgs), std::vector<std::string>{"~/NUSK/songs/My Song/recordings/mix.wav"});
  EXPECT_TRUE(ring_back());
}

// ---- takes of the active song while it is renamed or deleted ----


// The active song is renamed after its take's folder was chosen but before the writer made the
// files, and again while the take runs: the files are made in the song's folder under the name it
// has by then, they move with it, and the take is announced where it is. No folder of an old name
// comes back.
TEST_F(RecTransport, ATakeFollowsItsSongsFolderThroughRenames) {
  nusk_test::store_active_song("Old Name");
  make({"A", "B"}, true);
  const fs::path songs = nusk_core::paths::songs_dir();
  auto rename = [&](const std::string& name) {
    auto renamed = run_task(ws::rename_stored_song(state(), "active-song", name));
    ASSERT_TRUE(std::holds_alternative<nusk_core::songs::Song>(renamed)) << name;
  };
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value());
  rename("Mid Name");
  ASSERT_TRUE(run_task(ws::begin_recording(state(), *prepared, {}, next_start_id())).ok());
  engine_->step();
  engine_->write_block(4, 100, 0);
  // The writer has made its three files before the next rename.
  ASSERT_TRUE(holds_files_soon(songs / "Mid Name" / "recordings", 3));
  rename("New Name");
  engine_->run_thread();
  ASSERT_TRUE(run_task(ws::stop_recording(state())).ok());

  const auto files = completed_files(broadcasts());
  ASSERT_EQ(files.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].rfind("~/NUSK/songs/New Name/recordings/", 0), 0u) << files[i];
    const uint64_t width = i < 2 ? 1 : 2;
    EXPECT_EQ(fs::file_size(real(files[i])), 68 + 100 * 4 * width) << files[i];
  }
  EXPECT_THAT(handler_lines().back(), ::testing::EndsWith("Recording completed: " + ws::quoted_path_list(files)));
  EXPECT_FALSE(fs::exists(songs / "Old Name"));
  EXPECT_FALSE(fs::exists(songs / "Mid Name"));
  EXPECT_TRUE(folders_without_song(songs).empty());
}

// A Record that comes while a rename moves the active song's folder: the rename holds the
// song-index lock from the move until the index has the new name, so the Record reads the name
// only then, and its take goes into the moved folder.
TEST_F(RecTransport, ARecordDuringARenameGoesToTheRenamedFolder) {
  nusk_test::store_active_song("Old Name");
  make({"A"}, false);
  std::thread record;
  std::optional<nusk_core::Status> recorded;
  nusk_core::set_step_hook_for_tests<nusk_core::songs::SongRenameStep>([&](nusk_core::songs::SongRenameStep s) {
    if (s != nusk_core::songs::SongRenameStep::RemoveOldFile) return 0;
    EXPECT_FALSE(state().song_index.try_lock().has_value()) << "the folder moves under the song-index lock";
    record = std::thread([&] { recorded = run_task(ws::transport_record(state(), ws::TransportLog::Quiet)); });
    return 0;
  });
  auto renamed = run_task(ws::rename_stored_song(state(), "active-song", "New Name"));
  ASSERT_TRUE(std::holds_alternative<nusk_core::songs::Song>(renamed));
  record.join();
  ASSERT_TRUE(recorded && recorded->ok());
  ASSERT_NO_FATAL_FAILURE(expect_take_of_renamed_song("Old Name", "New Name"));
}

// A rename that writes its new file holds no lock a Record needs: held there (by its step hook),
// the Record is answered all the same, and its take follows the song's folder when the rename then
// moves it.
TEST_F(RecTransport, ARecordWhileARenameWritesItsNewFileIsAnsweredBeforeTheRenameEnds) {
  nusk_test::store_active_song("Old Name");
  make({"A"}, false);
  using Step = nusk_core::songs::SongRenameStep;
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  nusk_core::set_step_hook_for_tests<Step>([&](Step s) {
    if (s == Step::WriteNewFile) {
      reached.set_value();
      released.wait();
    }
    return 0;
  });
  std::atomic<bool> rename_ended{false};
  std::optional<ws::ShowResult<nusk_core::songs::Song>> renamed;
  std::thread rename([&] {
    renamed = run_task(ws::rename_stored_song(state(), "active-song", "New Name"));
    rename_ended = true;
  });
  reached.get_future().wait();
  auto recording = std::async(std::launch::async, [&] { return run_task(ws::transport_record(state(), ws::TransportLog::Quiet)); });
  // Bounded only so that a Record that waits for the rename fails the test instead of hanging it.
  const bool answered = recording.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the Record waited for the rename";
  EXPECT_FALSE(rename_ended);
  release.set_value();
  rename.join();
  ASSERT_TRUE(answered);
  ASSERT_TRUE(recording.get().ok());
  ASSERT_TRUE(renamed && std::holds_alternative<nusk_core::songs::Song>(*renamed));
  ASSERT_NO_FATAL_FAILURE(expect_take_of_renamed_song("Old Name", "New Name"));
}

// With no active song a Record makes the default song's folder ("My Song") for its take. A rename
// to that name that wrote its new file before the Record came finds the folder taken when it moves:
// it answers that the folder exists and changes nothing; the take stays alone in that folder, and
// no folder of the rename is left.
TEST_F(RecTransport, ARecordWithNoActiveSongDuringARenameToTheDefaultNameLeavesNoStrayFolder) {
  ASSERT_TRUE(nusk_core::paths::ensure_nusk_dir().ok());
  nusk_core::songs::Song old;
  old.id = "old-song";
  old.name = "Old";
  old.created_at = old.updated_at = "2025-01-01T00:00:00+00:00";
  ASSERT_TRUE(nusk_core::songs::save_song(old).ok());
  ASSERT_TRUE(nusk_core::songs::save_named_setlist({"Gig", {old.id}, std::nullopt}).ok());
  ASSERT_TRUE(nusk_core::paths::write_last_setlist("Gig").ok());
  make({"A"}, false);
  const fs::path songs = nusk_core::paths::songs_dir();
  const auto old_folder = TempHome::tree(songs / "Old");
  using Step = nusk_core::songs::SongRenameStep;
  std::optional<nusk_core::Status> recorded;
  nusk_core::set_step_hook_for_tests<Step>([&](Step s) {
    if (s == Step::WriteNewFile) recorded = run_task(ws::transport_record(state(), ws::TransportLog::Quiet));
    return 0;
  });
  auto renamed = run_task(ws::rename_stored_song(state(), old.id, kSong));
  ASSERT_TRUE(recorded && recorded->ok());
  ASSERT_TRUE(std::holds_alternative<ws::ShowError>(renamed));
  EXPECT_EQ(std::get<ws::ShowError>(renamed).error.message, "A folder named 'My Song' already exists in the songs folder");
  EXPECT_TRUE(nusk_core::paths::is_name_conflict(std::get<ws::ShowError>(renamed).error));
  std::vector<std::string> files;
  ASSERT_NO_FATAL_FAILURE(record_and_stop(files));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(real(files[0]).parent_path(), nusk_core::paths::song_recordings_dir(kSong));
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(songs)) folders.push_back(e.path().filename().string());
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::string>{"My Song", "Old"}));
  EXPECT_EQ(TempHome::tree(songs / "Old"), old_folder);
  EXPECT_EQ(TempHome::tree(songs / kSong),
            (std::map<std::string, std::string>{{"recordings", "<dir>"},
                                                {"recordings/" + real(files[0]).filename().string(),
                                                 TempHome::read(real(files[0]))}}));
  EXPECT_EQ(state().song_index.lock_blocking()->song_metas.at(old.id).name, "Old");
}

// The active song's folder is gone: a Record never makes it again. Deleted with its files after
// the take's folder was chosen, the take's files are never made; missing when the Record comes,
// the Record is refused and makes nothing.
TEST_F(RecTransport, ATakeNeverMakesTheFolderOfADeletedSongAgain) {
  nusk_test::store_active_song("Gone");
  make({"A"}, false);
  const fs::path songs = nusk_core::paths::songs_dir();
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value());
  auto deleted = run_task(ws::delete_stored_song(state(), "active-song", true));
  ASSERT_TRUE(std::holds_alternative<ws::kit::Unit>(deleted));
  ASSERT_TRUE(run_task(ws::begin_recording(state(), *prepared, {}, next_start_id())).ok());
  engine_->step();
  engine_->write_block(2, 100, 0);
  engine_->run_thread();
  ASSERT_TRUE(run_task(ws::stop_recording(state())).ok());
  EXPECT_TRUE(completed_files(broadcasts()).empty());
  EXPECT_FALSE(fs::exists(songs / "Gone"));
  EXPECT_TRUE(fs::is_empty(songs));
  EXPECT_TRUE(ring_back());

  // The song is still active but its folder went by hand.
  engine_->stop_thread();
  engine_.reset();
  nusk_test::store_active_song("Gone");
  make({"A"}, false);
  fs::remove_all(songs / "Gone");
  log_.clear();
  auto refused = run_task(ws::start_recording(state(), {}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Failed to create recordings directory: No such file or directory");
  EXPECT_FALSE(fs::exists(songs / "Gone"));
  EXPECT_TRUE(ring_back());
  EXPECT_TRUE(engine_->kinds().empty());
}

// The active song deleted while its take records, however the take then ends (a Stop, the song's
// end, a rebuild, a device fault). With its files the take goes with the song's folder: no
// RecordingCompleted for any of its three files, and every client hears why. Without them the
// folder stays, and the whole take is announced where its files are.
TEST_F(RecTransport, ATakeOfASongDeletedWithItsFilesIsNeverAnnounced) {
  enum class End { Stop, SongEnd, Rebuild, DeviceFault };
  const struct {
    const char* what;
    End end;
  } ends[] = {{"stop", End::Stop}, {"song's end", End::SongEnd}, {"rebuild", End::Rebuild}, {"device fault", End::DeviceFault}};
  const fs::path songs = nusk_core::paths::songs_dir();
  const std::string went = R"({"type":"Error","message":")" + std::string(ws::kTakeWentWithDeletedSong) + R"("})";
  for (const auto& c : ends) {
    for (const bool with_files : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.what << (with_files ? ", deleted with its files" : ", deleted without"));
      nusk_test::store_active_song("Doomed");
      make({"A", "B"}, true);
      ASSERT_TRUE(run_task(ws::start_recording(state(), {})).ok());
      engine_->step();
      engine_->write_block(4, 480, 0);
      const fs::path dir = songs / "Doomed" / "recordings";
      ASSERT_TRUE(holds_files_soon(dir, 3));
      auto deleted = run_task(ws::delete_stored_song(state(), "active-song", with_files));
      ASSERT_TRUE(std::holds_alternative<ws::kit::Unit>(deleted));
      broadcasts();
      ws::ShowStop how;
      switch (c.end) {
        case End::Stop:
          engine_->run_thread();
          ASSERT_TRUE(run_task(ws::stop_recording(state())).ok());
          break;
        case End::SongEnd: {
          rs_->active.store(false);
          ASSERT_TRUE(stored_writer_finishes());
          run_task(ws::collect_finished_recording(state()));
          break;
        }
        case End::Rebuild:
          engine_->run_thread();
          how.engine_alive = true;
          how.rebuild = true;
          run_task(ws::stop_show(state(), std::move(how)));
          break;
        case End::DeviceFault:
          how.error = "Audio device lost: The JACK server shut down";
          run_task(ws::stop_show(state(), std::move(how)));
          break;
      }
      const auto msgs = broadcasts();
      const auto completions = std::count_if(msgs.begin(), msgs.end(), [](const std::string& m) {
        return m.rfind(R"({"type":"RecordingCompleted")", 0) == 0;
      });
      if (with_files) {
        EXPECT_EQ(completions, 0);
        EXPECT_THAT(msgs, ::testing::Contains(went));
        EXPECT_FALSE(fs::exists(songs / "Doomed"));
      } else {
        EXPECT_EQ(completions, 1);
        EXPECT_THAT(msgs, ::testing::Not(::testing::Contains(went)));
        const auto files = completed_files(msgs);
        ASSERT_EQ(files.size(), 3u);
        for (size_t i = 0; i < files.size(); ++i) {
          EXPECT_EQ(real(files[i]).parent_path(), dir) << files[i];
          EXPECT_EQ(fs::file_size(real(files[i])), 68 + 480 * 4 * (i < 2 ? 1 : 2)) << files[i];
        }
      }
      engine_->stop_thread();
      engine_.reset();
      fs::remove_all(songs);
    }
  }
}

TEST(RecPathList, QuotesAndEscapesEachPath) {
  EXPECT_EQ(ws::quoted_path_list({}), "[]");
  EXPECT_EQ(ws::quoted_path_list({"a.wav", "b \"c\"\\d\n.wav"}),
            R"(["a.wav", "b \"c\"\\d\n.wav"])");
}

// ---- MIDI playback through the state ----

class RecMidi : public midi_test::MemoryMidi {
 protected:
  void SetUp() override {
    MemoryMidi::SetUp();
    home_.emplace();
    rig_.emplace(nusk_test::make_state());
    state().engine.lock_blocking()->playback = engine;
    started_id_ = kStart.id;  // play() applies this start
  }
  void TearDown() override {
    run_task(ws::stop_midi_playback(state()));
    rig_.reset();
    MemoryMidi::TearDown();
  }
  ws::ServerState& state() { return *rig_->state; }
  void set_tracks(std::vector<ws::ParsedMidiTrackData> t) {
    *state().midi_tracks.lock_blocking() = std::move(t);
  }
  // The engine applies the messages waiting in the control ring (only Seek is sent here).
  void apply_control() {
    ControlMessage m;
    while (rig_->consumer.pop(m))
      if (auto* s = std::get_if<ControlMessage::Seek>(&m.body)) seek(s->position);
  }
  bool running() { return state().midi_handle.lock_blocking()->has_value(); }
  // The start these playbacks follow; the engine's record names it once play() applies it.
  const ws::MidiStart kStart{0, next_start_id()};

  struct Home : nusk_test::TempHome {
    Home() { SetUp(); }
    ~Home() override { TearDown(); }
    void TestBody() override {}
  };
  std::optional<Home> home_;
  std::optional<nusk_test::StateRig> rig_;
};

using midi_test::all_notes_off;
using midi_test::Bytes;
using midi_test::concat;
using midi_test::note_on;
using midi_test::track;
namespace mem = midi_test::mem;

const std::string kStarted = "INFO nusk_ws_server::handlers: MIDI playback started";

TEST_F(RecMidi, NoTracksStartsNothing) {
  run_task(ws::start_midi_playback(state(), kStart));
  EXPECT_FALSE(running());
  EXPECT_TRUE(lines("nusk_ws_server::handlers").empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(RecMidi, StartedFollowsTheEngineSoughtAndStopped) {
  mem::add_destination("A");
  mem::add_destination("B");
  // 4800 frames at 48 kHz is 100,000 µs.
  set_tracks({track("A", {0, 100'000, 200'000}), track("B", {150'000}, 70)});
  run_task(ws::start_midi_playback(state(), {4800, kStart.id}));
  EXPECT_TRUE(running());
  EXPECT_THAT(lines("nusk_ws_server::handlers"), ElementsAre(kStarted));
  EXPECT_TRUE(state().midi_stop_tx.lock_blocking()->has_value());
  // The event at the start has gone with the start; the earlier one is skipped.
  EXPECT_EQ(bytes_sent("A"), std::vector<Bytes>{note_on(61)});

  position(4800);
  play();
  // A seek through the state: the engine applies it, the thread silences and repositions.
  run_task(ws::seek_midi_playback(state(), 0));
  apply_control();
  wait_sent("A", 1 + 16 + 1);
  wait_sent("B", 16);
  EXPECT_EQ(bytes_sent("A"), concat({{note_on(61)}, all_notes_off(), {note_on(60)}}));

  run_task(ws::stop_midi_playback(state()));
  EXPECT_FALSE(running());
  EXPECT_FALSE(state().midi_stop_tx.lock_blocking()->has_value());
  EXPECT_EQ(bytes_sent("A"),
            concat({{note_on(61)}, all_notes_off(), {note_on(60)}, all_notes_off()}));
  EXPECT_EQ(bytes_sent("B"), concat({all_notes_off(), all_notes_off()}));
  EXPECT_EQ(mem::open_connections(), 2u) << "the outputs stay open for the next play";
  // Stopping again only finds nothing to stop.
  run_task(ws::stop_midi_playback(state()));
}

TEST_F(RecMidi, AStartEndsThePreviousPlaybackFirstAndACollectedEndIsQuiet) {
  mem::add_destination("A");
  set_tracks({track("A", {1'000'000})});
  run_task(ws::start_midi_playback(state(), kStart));
  run_task(ws::start_midi_playback(state(), kStart));
  // The first thread ended (All Notes Off) before the second began; both used one output.
  EXPECT_EQ(bytes_sent("A"), all_notes_off());
  EXPECT_THAT(lines("nusk_ws_server::handlers"), ElementsAre(kStarted, kStarted));

  // The song ends: the engine stops playing and the thread ends by itself.
  play();
  position(48000);
  wait_sent("A", 16 + 1);
  EXPECT_EQ(mem::connections().size(), 1u);
  engine->playing.store(false);
  wait_sent("A", 16 + 1 + 16);
  run_task(ws::stop_midi_playback(state()));
  EXPECT_EQ(bytes_sent("A"), concat({all_notes_off(), {note_on(60)}, all_notes_off()}));
  EXPECT_EQ(mem::open_connections(), 1u);
}

// The audio-management loop stops only the playback it saw running: a play that came in between
// keeps its own.
TEST_F(RecMidi, AStopForAnEarlierGenerationLeavesTheCurrentPlaybackAlone) {
  mem::add_destination("A");
  set_tracks({track("A", {1'000'000})});
  EXPECT_EQ(run_task(ws::midi_playback_generation(state())), 0u);
  run_task(ws::start_midi_playback(state(), kStart));
  const uint64_t seen = run_task(ws::midi_playback_generation(state()));
  EXPECT_NE(seen, 0u);
  run_task(ws::start_midi_playback(state(), kStart));  // a new play
  const uint64_t current = run_task(ws::midi_playback_generation(state()));
  EXPECT_NE(current, seen);
  run_task(ws::stop_midi_playback(state(), seen));
  EXPECT_TRUE(running());
  EXPECT_EQ(bytes_sent("A"), all_notes_off()) << "only the first playback ended";
  run_task(ws::stop_midi_playback(state(), current));
  EXPECT_FALSE(running());
  EXPECT_EQ(bytes_sent("A"), concat({all_notes_off(), all_notes_off()}));
}

// Play without an engine is refused before anything of MIDI starts: no thread, no event sent.
TEST_F(RecMidi, PlayWithoutAnEngineStartsNoMidi) {
  mem::add_destination("A");
  set_tracks({track("A", {0})});
  ws::RunningEngine none;
  none.playback = engine;
  run_task(state().install(std::move(none)));
  auto played = run_task(ws::transport_play(state(), ws::TransportLog::Quiet));
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error().message, "Cannot play: the audio engine is not running");
  EXPECT_FALSE(running());
  EXPECT_TRUE(bytes_sent("A").empty());
}

// Stopping the show (quitting, a lost device) ends the playback and sends All Notes Off to every
// output the process holds open, the ones this song does not use included; the outputs stay open.
TEST_F(RecMidi, StoppingTheShowSilencesEveryOpenOutput) {
  mem::add_destination("A");
  mem::add_destination("B");
  set_tracks({track("B", {10'000'000})});
  run_task(ws::start_midi_playback(state(), kStart));  // an earlier song opened B
  run_task(ws::stop_midi_playback(state()));
  set_tracks({track("A", {10'000'000})});
  run_task(ws::start_midi_playback(state(), kStart));
  ASSERT_TRUE(running());
  const size_t b_before = bytes_sent("B").size();
  ws::ShowStop how;
  how.engine_alive = true;
  run_task(ws::stop_show(state(), std::move(how)));
  EXPECT_FALSE(running());
  EXPECT_EQ(bytes_sent("A"), concat({all_notes_off(), all_notes_off()})) << "the playback's own, then the show's";
  EXPECT_EQ(bytes_sent("B").size(), b_before + 16);
  EXPECT_EQ(mem::open_connections(), 2u) << "the outputs stay open";
  EXPECT_FALSE(run_task(state().engine_running()));
}

}  // namespace
