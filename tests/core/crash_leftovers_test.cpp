// The start-up clean-up under the data-folder lock: exactly the temporary files a crash leaves
// (upload temporaries in .uploads, atomic-write temporaries in the library's own folders and in
// the folders of a song, song copies being built) are removed, nothing else, and a rename a crash
// interrupted is settled (a song's, and a template's an older program left in two files); the log
// files of all but the last ten starts go, by their exact names; a second instance that cannot take
// the lock removes nothing and says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/data_folder.hpp"
#include "core/paths.hpp"
#include "core/songs.hpp"
#include "core/templates.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = nusk_core::paths;

class CrashLeftovers : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(paths::ensure_nusk_dir().ok());
    for (const auto& rel : kRemoved) write(nusk() / rel, "x");
    for (const auto& rel : kKept) write(nusk() / rel, "x");
    fs::create_directories(nusk() / "songs" / "Song" / ".tmp-0123456789cd");  // a folder, not a file
    // A song folder that is a link leads elsewhere: nothing is removed through it.
    write(home_ / "elsewhere" / ".tmp-0123456789ab", "x");
    fs::create_directory_symlink(home_ / "elsewhere", nusk() / "songs" / "Linked");
    fs::create_directory_symlink(home_ / "elsewhere", nusk() / "songs" / "Song" / "linked");
    fs::create_directory_symlink(home_ / "elsewhere", nusk() / "songs" / ".copy-abcdefabcdef");
  }

  std::vector<std::string> present(const std::vector<std::string>& rels) const {
    std::vector<std::string> out;
    for (const auto& rel : rels)
      if (fs::exists(nusk() / rel)) out.push_back(rel);
    return out;
  }

  const std::vector<std::string> kRemoved = {
      ".uploads/upload-0123456789abcdef",
      ".tmp-0123456789ab",
      "setlists/.tmp-abcdefabcdef",
      "templates/.tmp-000000000000",
      "songs/Song/.tmp-a1b2c3d4e5f6",
      "songs/Other Song/.tmp-ffffffffffff",
      "songs/Song/backtracks/.tmp-0123456789ab",
      "songs/Song/midi/.tmp-0123456789ab",
      "songs/Song/regions/.tmp-0123456789ab",
      "songs/Song/recordings/.tmp-0123456789ab",
      "songs/.copy-0123456789ab/Copy.json",
      "songs/.copy-0123456789ab/backtracks/big.wav",
  };
  const std::vector<std::string> kKept = {
      ".uploads/upload-0123456789abcde",      // 15 digits
      ".uploads/upload-0123456789abcdef0",    // 17 digits
      ".uploads/upload-0123456789ABCDEF",     // upper case
      ".uploads/upload-0123456789abcdeg",     // not hexadecimal
      ".uploads/.tmp-0123456789ab",           // the other pattern, in the other place
      ".uploads/notes.txt",
      ".tmp-0123456789a",                     // 11 digits
      ".tmp-0123456789abc",                   // 13 digits
      ".tmp-0123456789ab.json",
      "tmp-0123456789ab",
      "upload-0123456789abcdef",              // the upload pattern outside .uploads
      ".logs/.tmp-0123456789ab",
      "setlists/Gig.json",
      "songs/.tmp-0123456789ab",              // directly in songs/, not in a song folder
      "songs/Song/Song.json",
      "songs/Song/backtracks/deeper/.tmp-0123456789ab",  // not a song's own folder
      "songs/.copy-0123456789a/Copy.json",                // 11 digits
      "songs/copy-0123456789ab/Copy.json",
  };
};

TEST_F(CrashLeftovers, OnlyTheExactTemporaryNamesGo) {
  nusk_core::LogCapture log;
  auto lock = paths::claim_data_folder();
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(present(kRemoved), std::vector<std::string>{});
  EXPECT_EQ(present(kKept), kKept);
  EXPECT_TRUE(fs::is_directory(nusk() / "songs" / "Song" / ".tmp-0123456789cd"));
  EXPECT_TRUE(fs::exists(home_ / "elsewhere" / ".tmp-0123456789ab"));
  EXPECT_TRUE(fs::is_symlink(nusk() / "songs" / ".copy-abcdefabcdef"));
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{" INFO nusk_core::paths: Removed 11 temporary files left by an earlier run"}));
  EXPECT_FALSE(fs::exists(nusk() / "songs" / ".copy-0123456789ab"));

  // Nothing left to remove: nothing logged.
  lock.reset();
  nusk_core::LogCapture quiet;
  EXPECT_TRUE(paths::claim_data_folder().has_value());
  EXPECT_TRUE(quiet.entries().empty());
}

TEST_F(CrashLeftovers, ASecondInstanceRemovesNothing) {
  auto first = paths::DataFolderLock::take();
  ASSERT_TRUE(first.ok()) << first.error().message;
  nusk_core::LogCapture log;
  EXPECT_FALSE(paths::claim_data_folder().has_value());
  EXPECT_EQ(present(kRemoved), kRemoved);
  EXPECT_EQ(log.entries(), (std::vector<std::string>{
                               " WARN nusk_core::paths: Could not lock the data folder ~/NUSK/: Resource temporarily "
                               "unavailable (os error 11); skipping the clean-up of temporary files"}));
}

// A rename that a crash interrupted leaves two files of one song in one folder: before the folder
// moved, the old name's folder holds its file and the new one; after, the new name's folder holds
// both. The file named after its folder is the song's; the other goes (INFO). Files of two songs,
// and two files of one song in a folder named after neither, stay.
TEST_F(CrashLeftovers, AnInterruptedRenameKeepsTheFileNamedAfterItsFolder) {
  auto song = [](const char* id, const char* name) {
    nusk_core::songs::Song s;
    s.id = id;
    s.name = name;
    return *nusk_core::songs::song_to_json_pretty(s);
  };
  const fs::path songs = nusk() / "songs";
  write(songs / "Intro" / "Intro.json", song("s1", "Intro"));
  write(songs / "Intro" / "Opener.json", song("s1", "Opener"));
  write(songs / "Coda" / "Coda.json", song("s2", "Coda"));
  write(songs / "Coda" / "Outro.json", song("s2", "Outro"));
  write(songs / "Mixed" / "Mixed.json", song("s3", "Mixed"));
  write(songs / "Mixed" / "Other.json", song("s4", "Other"));
  write(songs / "Stray" / "a.json", song("s5", "A"));
  write(songs / "Stray" / "b.json", song("s5", "B"));

  nusk_core::LogCapture log;
  ASSERT_TRUE(paths::claim_data_folder().has_value());
  EXPECT_TRUE(fs::exists(songs / "Intro" / "Intro.json"));
  EXPECT_FALSE(fs::exists(songs / "Intro" / "Opener.json"));
  EXPECT_TRUE(fs::exists(songs / "Coda" / "Coda.json"));
  EXPECT_FALSE(fs::exists(songs / "Coda" / "Outro.json"));
  for (const char* kept : {"Mixed/Mixed.json", "Mixed/Other.json", "Stray/a.json", "Stray/b.json"})
    EXPECT_TRUE(fs::exists(songs / kept)) << kept;
  auto entries = log.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         " INFO nusk_core::paths: Removed 11 temporary files left by an earlier run",
                         " INFO nusk_core::paths: Removed ~/NUSK/songs/Coda/Outro.json, left by an interrupted rename "
                         "of the song in ~/NUSK/songs/Coda/Coda.json",
                         " INFO nusk_core::paths: Removed ~/NUSK/songs/Intro/Opener.json, left by an interrupted "
                         "rename of the song in ~/NUSK/songs/Intro/Intro.json",
                     }));
}

// Twelve earlier starts' log files (some rotated) and the file of this start, whose clock read
// earlier than some of them: this start and the nine newest others are kept, whatever is not named
// like the program's log files stays, and a second instance removes nothing.
class OldLogFiles : public nusk_test::TempHome {};

TEST_F(OldLogFiles, OnlyTheLastTenStartsAreKept) {
  ASSERT_TRUE(paths::ensure_nusk_dir().ok());
  const fs::path logs = paths::logs_dir();
  auto name = [](int day, const char* rest = ".log") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "nusk_kivo_2024-05-%02d_20-00-00%s", day, rest);
    return std::string(buf);
  };
  std::vector<std::string> removed, kept;
  for (int day = 1; day <= 12; ++day) {
    auto& into = day <= 3 ? removed : kept;
    into.push_back(name(day));
    if (day % 2 == 1) into.push_back(name(day, ".1.log"));
    if (day == 3) into.push_back(name(day, ".12.log"));
  }
  const std::string current = "nusk_kivo_2024-04-30_23-59-59.log";  // the clock was set back
  kept.push_back(current);
  const std::vector<std::string> others = {
      "nusk_kivo_2024-05-01_20-00-00.log.bak", "nusk_kivo_2024-05-01_20-00-00.x.log",
      "nusk_kivo_2024-05-01_20-00-00..log",    "nusk_kivo_2024-5-01_20-00-00.log",
      "nusk_kivo_2024-05-01 20-00-00.log",     "NUSK_KIVO_2024-05-01_20-00-00.log",
      "notes.log",                              "nusk_kivo_2024-05-01_20-00-00",
  };
  for (const auto& f : removed) write(logs / f, "x");
  for (const auto& f : kept) write(logs / f, "x");
  for (const auto& f : others) write(logs / f, "x");
  fs::create_directory(logs / name(2, ".2.log"));  // a folder of a removed start's name stays
  ASSERT_TRUE(nusk_core::add_file_sink(logs / current).ok());

  auto in_logs = [&](const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& n : names)
      if (fs::exists(logs / n)) out.push_back(n);
    return out;
  };
  {
    auto first = paths::DataFolderLock::take();
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(paths::claim_data_folder().has_value());
    EXPECT_EQ(in_logs(removed), removed);
  }
  nusk_core::LogCapture log;
  auto lock = paths::claim_data_folder();
  ASSERT_TRUE(lock.has_value());
  nusk_core::clear_log_sinks();
  EXPECT_EQ(in_logs(removed), std::vector<std::string>{});
  EXPECT_EQ(in_logs(kept), kept);
  EXPECT_EQ(in_logs(others), others);
  EXPECT_TRUE(fs::is_directory(logs / name(2, ".2.log")));
  EXPECT_EQ(log.entries(), (std::vector<std::string>{" INFO nusk_core::paths: Removed " +
                                                     std::to_string(removed.size()) +
                                                     " log files of starts before the last 10"}));
}

}  // namespace

// Of the files holding one template (an older program's rename cut short between writing the new
// name's file and removing the old one, or a copy by hand), the one written last stays, the first
// by file name on equal times; a template in one file, files of other templates and a file that
// does not read as a template stay.
TEST_F(CrashLeftovers, OfTheFilesHoldingOneTemplateTheOneWrittenLastStays) {
  auto tmpl = [](const char* id, const char* name) {
    nusk_core::templates::SessionTemplate t;
    t.id = id;
    t.name = name;
    return *nusk_core::templates::template_to_json_pretty(t);
  };
  const fs::path dir = nusk() / "templates";
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto at = [&](const char* file, const std::string& text, std::chrono::seconds later) {
    write(dir / file, text);
    fs::last_write_time(dir / file, then + later);
  };
  at("Old.json", tmpl("t1", "Old"), std::chrono::seconds(0));
  at("New.json", tmpl("t1", "New"), std::chrono::seconds(1));
  at("B.json", tmpl("t2", "B"), std::chrono::seconds(5));
  at("A.json", tmpl("t2", "A"), std::chrono::seconds(5));
  at("Solo.json", tmpl("t3", "Solo"), std::chrono::seconds(9));
  at("Broken.json", R"({"id":"t1","name":"Broken"})", std::chrono::seconds(9));

  nusk_core::LogCapture log;
  ASSERT_TRUE(paths::claim_data_folder().has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"A.json", "Broken.json", "New.json", "Solo.json"}));
  auto entries = log.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         " INFO nusk_core::paths: Removed 11 temporary files left by an earlier run",
                         " INFO nusk_core::paths: Removed ~/NUSK/templates/B.json, a second file of the template in "
                         "~/NUSK/templates/A.json",
                         " INFO nusk_core::paths: Removed ~/NUSK/templates/Old.json, a second file of the template in "
                         "~/NUSK/templates/New.json",
                     }));
}
