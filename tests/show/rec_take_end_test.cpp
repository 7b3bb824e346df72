// How a take ends and what is told of it: takes of songs and channels with names as long as a
// folder allows, a take after which nothing was kept, and take ends while a library change holds
// the song-index lock.
#include "show/rec_transport_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string error_msg(const std::string& text) { return R"({"type":"Error","message":")" + text + R"("})"; }

// (A suite name of its own: the take tests' fixture is defined in each file that uses it.)
class RecTakeEnd : public RecTransport {};

// A song whose name is as long as a song may have, with two channels named as long, records every
// file: the names are cut to fit, numbered where they end up alike.
TEST_F(RecTakeEnd, ATakeOfSongsAndChannelsWithTheLongestNamesKeepsEveryFile) {
  // Up to 250 bytes: the song file, "<name>.json", fills the folder's 255.
  const std::string names[] = {
      repeat("\xd0\x96", 120),          // Cyrillic, 240 bytes
      repeat("\xe4\xb8\xad", 83),       // CJK, 249 bytes
      std::string(250, 'a'),            // ASCII
      repeat("\xf0\xa0\x80\x80", 62),  // CJK beyond the BMP, 248 bytes
  };
  for (const auto& name : names) {
    SCOPED_TRACE(testing::Message() << name.size() << " bytes");
    fs::remove_all(nusk());
    nusk_test::store_active_song(name);
    make({name, name + "x"}, true);
    ASSERT_TRUE(run_task(ws::start_recording(state(), {})).ok());
    engine_->step();
    engine_->write_block(4, 100, 0);
    engine_->run_thread();
    ASSERT_TRUE(run_task(ws::stop_recording(state())).ok());
    const auto msgs = broadcasts();
    EXPECT_EQ(msgs.size(), 5u) << "no Error among them";
    const auto files = completed_files(msgs);
    ASSERT_EQ(files.size(), 3u);
    const fs::path dir = nusk_core::paths::song_recordings_dir(name);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(real(files[i]).parent_path(), dir);
      EXPECT_EQ(fs::file_size(real(files[i])), 68u + 100 * (i < 2 ? 4 : 8)) << files[i];
    }
    // The channels' names are alike once cut: the second is numbered, as a clash is.
    const std::string first = real(files[0]).stem().string();
    EXPECT_EQ(real(files[1]).stem().string(), first + "_2");
    engine_.reset();
  }
}

// A take none of whose files could be made keeps nothing: however it ends, no RecordingCompleted
// is sent and nothing is told beyond the Error of each file (and a device fault's own), and the
// folders made for it go.
TEST_F(RecTakeEnd, ATakeAfterWhichNothingWasKeptIsNotAnnouncedAndLeavesNoFolder) {
  enum class End { Stop, EngineEnded, Rebuild, DeviceFault };
  const std::string lost = "Audio device lost: The JACK server shut down";
  for (const End end : {End::Stop, End::EngineEnded, End::Rebuild, End::DeviceFault}) {
    SCOPED_TRACE(static_cast<int>(end));
    make({"A"}, true);
    std::vector<fs::path> made;
    auto folder = nusk_core::songs::RecordingsFolder::with_parents(nusk_core::paths::song_recordings_dir(kSong), made);
    ASSERT_TRUE(folder.ok());
    const fs::path dir = folder->opened_path();
    auto full_disk = [](const fs::path&) {
      ws::OpenOutcome o;
      o.error = nusk_core::paths::io_error(ENOSPC);
      return o;
    };
    start_take_with({dir / "a.wav", dir / "mix.wav"}, 1, full_disk,
                    std::make_shared<const nusk_core::songs::RecordingsFolder>(std::move(*folder)), made);
    const std::string listed = "~/NUSK/songs/My Song/recordings/";
    // Told as the writer gives them up, at the take's start.
    std::vector<std::string> failed;
    nusk_test::eventually([&] {
      for (auto& m : broadcasts()) failed.push_back(std::move(m));
      return failed.size() >= 2;
    });
    const auto failed_msg = [&](const std::string& file) {
      return error_msg("Recording of " + listed + file + " failed: No space left on device (os error 28); nothing was kept");
    };
    EXPECT_EQ(failed, (std::vector<std::string>{failed_msg("a.wav"), failed_msg("mix.wav")}));
    engine_->run_thread();
    std::vector<std::string> told{kPlayOff, kRecOff};
    switch (end) {
      case End::Stop:
        ASSERT_TRUE(run_task(ws::stop_recording(state())).ok());
        break;
      case End::EngineEnded:
        rs_->active.store(false);
        ASSERT_TRUE(stored_writer_finishes());
        run_task(ws::collect_finished_recording(state()));
        told.clear();  // the loop tells the stop it saw
        break;
      case End::Rebuild:
      case End::DeviceFault: {
        ws::ShowStop how;
        how.engine_alive = end == End::Rebuild;
        how.rebuild = end == End::Rebuild;
        if (end == End::DeviceFault) how.error = lost;
        run_task(ws::stop_show(state(), std::move(how)));
        if (end == End::DeviceFault) told.push_back(error_msg(lost));
        break;
      }
    }
    EXPECT_EQ(broadcasts(), told);
    EXPECT_FALSE(fs::exists(nusk_core::paths::song_dir(kSong))) << "no folder made for the take is left";
    EXPECT_FALSE(writer_stored());
    engine_.reset();
  }
}

// ---- take ends while a library change holds the song-index lock ----

class RecTakeEndUnderLock : public RecTransport {
 protected:
  // Starts `task` on the test's context and runs the context until the task has ended.
  template <class T>
  bool run_to_end(ws::kit::Task<T> task) {
    auto done = boost::asio::co_spawn(ctx_, std::move(task), boost::asio::use_future);
    return nusk_test::eventually([&] {
      poll();
      return done.wait_for(0s) == std::future_status::ready;
    });
  }
  void poll() {
    ctx_.restart();
    ctx_.poll();
  }
  // The broadcasts until `n` have come (running the context meanwhile).
  std::vector<std::string> broadcasts_until(size_t n) {
    std::vector<std::string> out;
    nusk_test::eventually([&] {
      poll();
      for (auto& m : broadcasts()) out.push_back(std::move(m));
      return out.size() >= n;
    });
    return out;
  }
  // A stereo take of 100 frames, its engine running.
  void start_take() {
    make({"A"}, false);
    ASSERT_TRUE(run_task(ws::start_recording(state(), {})).ok());
    engine_->step();
    engine_->write_block(2, 100, 0);
    engine_->run_thread();
    broadcasts();
  }

  boost::asio::io_context ctx_;
};

// A Stop while the lock is held ends at once; the take is announced once the lock is free, before
// the start of a take pressed meanwhile.
TEST_F(RecTakeEndUnderLock, AStopEndsAtOnceAndTheNextTakeStartsAfterTheCompletion) {
  start_take();
  std::optional<ws::kit::Mutex<ws::SongIndex>::Guard> held(state().song_index.lock_blocking());
  ASSERT_TRUE(run_to_end(ws::stop_recording(state())));
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{kPlayOff, kRecOff}));
  auto next = boost::asio::co_spawn(ctx_, ws::start_recording(state(), {}), boost::asio::use_future);
  poll();
  EXPECT_TRUE(broadcasts().empty()) << "the next take waits for the lock too";

  held.reset();
  const auto msgs = broadcasts_until(3);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].rfind(R"({"type":"RecordingCompleted")", 0), 0u) << msgs[0];
  const auto files = completed_files(msgs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(real(files[0])), 68u + 100 * 8);
  EXPECT_EQ(msgs[1], kPlayOn);
  EXPECT_EQ(msgs[2], kRecOn);
  ASSERT_TRUE(nusk_test::eventually([&] {
    poll();
    return next.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_TRUE(next.get().ok());
  ASSERT_TRUE(run_to_end(ws::stop_recording(state())));
}

// A device fault while the lock is held stops the show at once; its Error follows the take's
// completion, once the lock is free.
TEST_F(RecTakeEndUnderLock, ADeviceFaultStopsAtOnceAndItsErrorFollowsTheCompletion) {
  start_take();
  const std::string lost = "Audio device lost: The JACK server shut down";
  std::optional<ws::kit::Mutex<ws::SongIndex>::Guard> held(state().song_index.lock_blocking());
  ws::ShowStop how;
  how.error = lost;
  ASSERT_TRUE(run_to_end(ws::stop_show(state(), std::move(how))));
  EXPECT_EQ(broadcasts(), (std::vector<std::string>{kPlayOff, kRecOff}));
  held.reset();
  const auto msgs = broadcasts_until(2);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(completed_files(msgs).size(), 1u);
  EXPECT_EQ(msgs[1], error_msg(lost));
}

}  // namespace
