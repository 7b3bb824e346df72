// How a take ends and what is told of it: takes of songs and channels with names as long as a
// folder allows.
#include "show/rec_transport_support.hpp"

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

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

}  // namespace
