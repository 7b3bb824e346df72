// The library's scans remember what each song file held: a search for an id reads only the song
// files that are new or changed since a scan last read them, so an id not found stays not found
// until the library changes, and a song copied in or repaired by hand is found at the next search;
// a file that cannot be read or parsed is named at WARN when first met, and again only once it
// has changed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/songs.hpp"
#include "core/step_hooks.hpp"
#include "support/song_records.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace songs = nusk_core::songs;
using nusk_core::LogCapture;
using nusk_test::make_song;

class SongScan : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    nusk_core::set_step_hook_for_tests<songs::SongScanStep>([this](songs::SongScanStep) {
      ++reads_;
      return 0;
    });
  }
  // The WARN lines among `cap`'s.
  static int warnings(const LogCapture& cap) {
    int n = 0;
    for (const auto& e : cap.entries()) n += e.starts_with(" WARN");
    return n;
  }

  std::atomic<int> reads_{0};
};

// A library of three songs and one file a hand edit broke (the song "wanted"). Its first search
// reads every file and names the broken one; then, after each change, the next search reads only
// what changed, and a search after that reads only the file that holds the id, if one does.
TEST_F(SongScan, ASearchReadsOnlyTheSongFilesNewOrChangedSinceTheLastOne) {
  const std::string broken = R"({"id": "wanted", "name": )";
  const fs::path outside = home_ / "outside";
  write(outside / "Copied" / "Copied.json", *songs::song_to_json_pretty(make_song("wanted", "Copied")));
  struct Case {
    const char* what;
    std::function<void(const fs::path& songs_dir)> change;
    int reads;   // files the search after the change reads
    bool found;  // whether it finds "wanted"
    int warned;  // its WARN lines
  };
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, 0, false, 0},
      {"another song saved by the program",
       [](const fs::path&) { ASSERT_TRUE(songs::save_song(make_song("s1", "One")).ok()); }, 1, false, 0},
      {"the broken file touched",
       [](const fs::path& d) {
         fs::last_write_time(d / "Broken" / "Broken.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
       },
       1, false, 1},
      {"the broken file repaired by hand",
       [](const fs::path& d) { write(d / "Broken" / "Broken.json", *songs::song_to_json_pretty(make_song("wanted", "Broken"))); },
       1, true, 0},
      {"a song folder copied in by hand",
       [&](const fs::path& d) { fs::copy(outside / "Copied", d / "Copied", fs::copy_options::recursive); }, 1, true, 0},
      {"a second file put into a song folder",
       [](const fs::path& d) { write(d / "Two" / "Wanted.json", *songs::song_to_json_pretty(make_song("wanted", "W"))); },
       1, true, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a library of its own.
    const fs::path home = home_ / ("case-" + std::to_string(n++));
    ::setenv("HOME", home.c_str(), 1);
    const fs::path songs_dir = nusk_core::paths::songs_dir();
    for (const auto& [id, name] : {std::pair{"s1", "One"}, {"s2", "Two"}, {"s3", "Three"}})
      ASSERT_TRUE(songs::save_song(make_song(id, name)).ok());
    write(songs_dir / "Broken" / "Broken.json", broken);

    LogCapture cap;
    reads_ = 0;
    EXPECT_EQ(songs::find_song("wanted").error().message, "Song not found: wanted");
    EXPECT_EQ(reads_, 4);
    EXPECT_EQ(warnings(cap), 1);

    c.change(songs_dir);
    cap.clear();
    reads_ = 0;
    auto found = songs::find_song("wanted");
    EXPECT_EQ(found.ok(), c.found);
    EXPECT_EQ(reads_, c.reads);
    EXPECT_EQ(warnings(cap), c.warned);

    cap.clear();
    reads_ = 0;
    EXPECT_EQ(songs::find_song("wanted").ok(), c.found);
    EXPECT_EQ(reads_, c.found ? 1 : 0);
    EXPECT_EQ(warnings(cap), 0);
  }
}

// The start-up index reads a broken file once: the searches and a deletion's scan after it read it
// no more, nor name it again, until it changes; a file the scans never read (a second file in a
// folder, which the index does not look at) is read by the first search only.
TEST_F(SongScan, EveryScanSharesWhatTheOthersRead) {
  const fs::path songs_dir = nusk_core::paths::songs_dir();
  ASSERT_TRUE(songs::save_song(make_song("s1", "One")).ok());
  write(songs_dir / "Broken" / "Broken.json", "{");
  LogCapture cap;
  EXPECT_FALSE(songs::read_scanned_song(songs_dir / "Broken" / "Broken.json").has_value());
  EXPECT_TRUE(songs::read_scanned_song(songs_dir / "One" / "One.json").has_value());
  EXPECT_EQ(reads_, 2);
  EXPECT_EQ(warnings(cap), 1);
  reads_ = 0;
  EXPECT_FALSE(songs::read_scanned_song(songs_dir / "Broken" / "Broken.json").has_value());
  EXPECT_FALSE(songs::find_song("nope").ok());
  EXPECT_FALSE(songs::find_song_files("nope").ok());
  EXPECT_EQ(songs::find_song_files("s1")->size(), 1u);
  EXPECT_EQ(reads_, 1);  // One.json, which holds s1
  EXPECT_EQ(warnings(cap), 1);

  write(songs_dir / "One" / "extra.json", "[");
  reads_ = 0;
  EXPECT_FALSE(songs::find_song("nope").ok());
  EXPECT_FALSE(songs::find_song("nope").ok());
  EXPECT_EQ(reads_, 1);
  EXPECT_EQ(warnings(cap), 2);
}

}  // namespace
