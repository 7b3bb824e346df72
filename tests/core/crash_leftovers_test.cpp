// The start-up clean-up under the data-folder lock: exactly the temporary files a crash leaves
// (upload temporaries in .uploads, atomic-write temporaries in the library's own folders and in
// the folders of a song, song copies being built) are removed, nothing else, and a rename a crash
// interrupted is settled (a song's; a template's is finished, and template files sharing an id are
// all kept, each with an id of its own); the log files of all but the last ten starts go, by their
// exact names; a start that finds the folder another running program's changes nothing, and one
// that cannot lock it for another reason skips only the clean-up, saying so.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/data_folder.hpp"
#include "core/paths.hpp"
#include "core/songs.hpp"
#include "core/step_hooks.hpp"
#include "core/template_settle.hpp"
#include "core/templates.hpp"
#include "core/text.hpp"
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
  auto claim = paths::claim_data_folder();
  ASSERT_TRUE(claim.lock.has_value());
  EXPECT_FALSE(claim.in_use);
  EXPECT_EQ(present(kRemoved), std::vector<std::string>{});
  EXPECT_EQ(present(kKept), kKept);
  EXPECT_TRUE(fs::is_directory(nusk() / "songs" / "Song" / ".tmp-0123456789cd"));
  EXPECT_TRUE(fs::exists(home_ / "elsewhere" / ".tmp-0123456789ab"));
  EXPECT_TRUE(fs::is_symlink(nusk() / "songs" / ".copy-abcdefabcdef"));
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{" INFO nusk_core::paths: Removed 11 temporary files left by an earlier run"}));
  EXPECT_FALSE(fs::exists(nusk() / "songs" / ".copy-0123456789ab"));

  // Nothing left to remove: nothing logged.
  claim.lock.reset();
  nusk_core::LogCapture quiet;
  EXPECT_TRUE(paths::claim_data_folder().lock.has_value());
  EXPECT_TRUE(quiet.entries().empty());
}

// A folder another running program holds is left exactly as it is (no clean-up, no older folder
// name moved, nothing logged: the caller ends the start). A lock that cannot be taken for another
// reason (the lock file cannot be opened) is no other program: the start goes on without the
// clean-up, with a WARN, and the folder is laid out as usual.
TEST_F(CrashLeftovers, AFolderInUseIsLeftAloneAndAnUnopenableLockSkipsOnlyTheCleanUp) {
  write(nusk() / ".last_tracklist", "Gig");  // an older name, moved by a start that goes on
  {
    auto first = paths::DataFolderLock::take();
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(first->has_value());
    const auto before = tree(nusk());
    nusk_core::LogCapture log;
    auto claim = paths::claim_data_folder();
    EXPECT_TRUE(claim.in_use);
    EXPECT_FALSE(claim.lock.has_value());
    EXPECT_EQ(tree(nusk()), before);
    EXPECT_TRUE(log.entries().empty());
  }
  fs::remove(nusk() / ".lock");
  fs::create_directory(nusk() / ".lock");
  nusk_core::LogCapture log;
  auto claim = paths::claim_data_folder();
  EXPECT_FALSE(claim.in_use);
  EXPECT_FALSE(claim.lock.has_value());
  EXPECT_EQ(present(kRemoved), kRemoved);
  EXPECT_EQ(read(nusk() / ".last_setlist"), "Gig");
  EXPECT_EQ(log.entries(), (std::vector<std::string>{
                               " INFO nusk_core::paths: Migrating: .last_tracklist \u2192 .last_setlist",
                               " WARN nusk_core::paths: Could not lock the data folder ~/NUSK/: Is a directory (os "
                               "error 21); skipping the clean-up of temporary files"}));
}

// A rename that a crash interrupted leaves two files of one song in one folder, and its note
// naming them (the old file, then the new one): before the folder moved, the old name's folder
// holds both; after, the new name's folder does. The file named after its folder is the song's;
// the other side goes (INFO) and so does the note. Without a note nothing is removed: a copy the
// user made beside the song's file (the same name, a new name only, the shape of a rename's other
// side, as an earlier version's cut rename leaves) is kept with a WARN. Files of two songs, two
// files of one song in a folder named after neither, and a note naming what is not there stay
// silently, the note going.
TEST_F(CrashLeftovers, AnInterruptedRenameKeepsTheFileNamedAfterItsFolder) {
  const fs::path songs = nusk() / "songs";
  auto song = [](const char* id, const char* name, const char* when) {
    nusk_core::songs::Song s;
    s.id = id;
    s.name = name;
    s.created_at = "2026-01-01T00:00:00Z";
    s.updated_at = when;
    return s;
  };
  auto put = [&](const char* rel, const nusk_core::songs::Song& s) {
    write(songs / rel, *nusk_core::songs::song_to_json_pretty(s));
  };
  auto note = [&](const char* folder, const char* text) { write(songs / folder / ".song-rename", text); };
  const char* t1 = "2026-03-01T20:00:00.100Z";
  const char* t2 = "2026-03-01T21:00:00.200Z";
  put("Intro/Intro.json", song("s1", "Intro", t2));  // after the move
  put("Intro/Opener.json", song("s1", "Opener", t1));
  note("Intro", "Opener.json\nIntro.json\n");
  put("Coda/Coda.json", song("s2", "Coda", t1));  // before the move
  put("Coda/Outro.json", song("s2", "Outro", t2));
  note("Coda", "Coda.json\nOutro.json\n");
  put("Band/Band.json", song("s6", "Band", t1));
  put("Band/Band backup.json", song("s6", "Band", t1));
  put("Band/Band Acoustic.json", song("s6", "Band Acoustic", t1));
  put("Eta2/Eta2.json", song("s8", "Eta2", t2));
  put("Eta2/Eta.json", song("s8", "Eta", t1));
  put("Mixed/Mixed.json", song("s3", "Mixed", t1));
  put("Mixed/Other.json", song("s4", "Other", t1));
  note("Mixed", "Other.json\nMixed.json\n");
  put("Stray/a.json", song("s5", "A", t1));
  put("Stray/b.json", song("s5", "B", t2));
  note("Stray", "../Band/Band backup.json\nStray.json\n");
  put("Done/Done.json", song("s9", "Done", t2));  // cut after the old file went
  note("Done", "Before.json\nDone.json\n");

  nusk_core::LogCapture log;
  ASSERT_TRUE(paths::claim_data_folder().lock.has_value());
  for (const char* gone : {"Intro/Opener.json", "Coda/Outro.json"}) EXPECT_FALSE(fs::exists(songs / gone)) << gone;
  for (const char* kept : {"Intro/Intro.json", "Coda/Coda.json", "Band/Band.json", "Band/Band backup.json",
                           "Band/Band Acoustic.json", "Eta2/Eta2.json", "Eta2/Eta.json", "Mixed/Mixed.json",
                           "Mixed/Other.json", "Stray/a.json", "Stray/b.json", "Done/Done.json"})
    EXPECT_TRUE(fs::exists(songs / kept)) << kept;
  for (const char* folder : {"Intro", "Coda", "Mixed", "Stray", "Done"})
    EXPECT_FALSE(fs::exists(songs / folder / ".song-rename")) << folder;
  auto entries = log.entries();
  std::sort(entries.begin(), entries.end());
  auto kept_line = [](const char* file, const char* own, const char* name, const char* id) {
    return fmt::format(" WARN nusk_core::paths: Kept ~/NUSK/songs/{} beside ~/NUSK/songs/{}: both hold the song '{}' "
                       "({}), which the library reads from the latter; remove the copy if it is not wanted",
                       file, own, name, id);
  };
  std::vector<std::string> expected = {
      " INFO nusk_core::paths: Removed 11 temporary files left by an earlier run",
      " INFO nusk_core::paths: Removed ~/NUSK/songs/Coda/Outro.json, left by an interrupted rename "
      "of the song in ~/NUSK/songs/Coda/Coda.json",
      " INFO nusk_core::paths: Removed ~/NUSK/songs/Intro/Opener.json, left by an interrupted "
      "rename of the song in ~/NUSK/songs/Intro/Intro.json",
      kept_line("Band/Band Acoustic.json", "Band/Band.json", "Band", "s6"),
      kept_line("Band/Band backup.json", "Band/Band.json", "Band", "s6"),
      kept_line("Eta2/Eta.json", "Eta2/Eta2.json", "Eta2", "s8"),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
}

// The same with the files a rename really leaves: the song's folder moved to its new name, its old
// file still there when the process dies. The start-up finds the two sides of one rename by its
// note, and the song reads as renamed; a copy the user keeps beside the song's file stays.
class CutSongRename : public nusk_test::TempHome {};

TEST_F(CutSongRename, ARenameCutAfterItsFolderMovedIsFinished) {
  namespace songs = nusk_core::songs;
  ASSERT_TRUE(paths::ensure_nusk_dir().ok());
  const fs::path root = nusk() / "songs";
  songs::Song old;
  old.id = "s9";
  old.name = "Old Name";
  old.updated_at = "2026-03-01T20:00:00.100Z";
  old.file_tracks.push_back({.file_path = paths::path_text(root / "Old Name" / "backtracks" / "a.wav")});
  write(root / "Old Name" / "Old Name.json", *songs::song_to_json_pretty(old));
  write(root / "Old Name" / "Backup.json", *songs::song_to_json_pretty(old));

  auto found = songs::read_song("s9");
  ASSERT_TRUE(found.ok()) << found.error().message;
  songs::Song renamed = found->song;
  renamed.name = "New Name";
  renamed.updated_at = nusk_core::ids::rfc3339_utc_now();
  // The process dies just before the old file is removed: what the disk holds then is kept aside,
  // and put back once the rename has undone itself.
  const fs::path at_crash = home_ / "at-crash";
  nusk_core::set_step_hook_for_tests<songs::SongRenameStep>([&](songs::SongRenameStep step) {
    if (step == songs::SongRenameStep::RemoveOldFile) fs::copy(root, at_crash, fs::copy_options::recursive);
    return step == songs::SongRenameStep::RemoveOldFile ? EIO : 0;
  });
  EXPECT_FALSE(songs::rename_song(renamed, found->file).ok());
  nusk_core::set_step_hook_for_tests<songs::SongRenameStep>({});
  ASSERT_TRUE(fs::exists(at_crash / "New Name" / "Old Name.json"));
  fs::remove_all(root);
  fs::rename(at_crash, root);

  nusk_core::LogCapture log;
  ASSERT_TRUE(paths::claim_data_folder().lock.has_value());
  auto entries = log.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         " INFO nusk_core::paths: Removed ~/NUSK/songs/New Name/Old Name.json, left by an "
                         "interrupted rename of the song in ~/NUSK/songs/New Name/New Name.json",
                         " WARN nusk_core::paths: Kept ~/NUSK/songs/New Name/Backup.json beside ~/NUSK/songs/New "
                         "Name/New Name.json: both hold the song 'New Name' (s9), which the library reads from the "
                         "latter; remove the copy if it is not wanted"}));
  EXPECT_TRUE(fs::exists(root / "New Name" / "Backup.json"));
  EXPECT_FALSE(fs::exists(root / "New Name" / ".song-rename"));
  auto after = songs::read_song("s9");
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->song.name, "New Name");
  EXPECT_EQ(after->file, root / "New Name" / "New Name.json");
}

// Twelve earlier starts' log files (some rotated) and the file of this start, whose clock read
// earlier than some of them: this start and the nine newest others are kept, whatever is not named
// like the program's log files stays, and a start that finds the folder in use removes nothing.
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
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_TRUE(paths::claim_data_folder().in_use);
    EXPECT_EQ(in_logs(removed), removed);
  }
  nusk_core::LogCapture log;
  auto claim = paths::claim_data_folder();
  ASSERT_TRUE(claim.lock.has_value());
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

// Template files sharing an id: a copy made by hand (its name changed inside, its time kept by
// `cp -p` or not) or the two files of an older version's rename cut short. Nothing is removed:
// the file written first keeps the id (on equal times the first by file name), each other gets a
// fresh one with the rest of its text as it was (a key this program does not know included), and
// a WARN names both files. A `builtin-` id is left alone; a disk that takes no write leaves both
// files as they were, with a WARN.
TEST_F(CrashLeftovers, TemplateFilesSharingAnIdAreAllKept) {
  struct File {
    const char* stem;  // the file name without ".json", and the name inside
    const char* id;
    int secs;  // written this long after the first
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<std::string> keep_id;  // the stems still holding their id afterwards
    int write_fails = 0;               // the error of every atomic write
    std::vector<std::string> warns;    // "<new:stem>" stands for the id that file was given
  };
  const std::string dir = "~/NUSK/templates/";
  const Case cases[] = {
      {"the copy newer", {{"Band", "t1", 0}, {"Band Acoustic", "t1", 5}}, {"Band"}, 0,
       {"Template file " + dir + "Band Acoustic.json held the id t1 of " + dir +
        "Band.json; it now has the new id <new:Band Acoustic>"}},
      {"the original newer", {{"Band", "t1", 5}, {"Band Acoustic", "t1", 0}}, {"Band Acoustic"}, 0,
       {"Template file " + dir + "Band.json held the id t1 of " + dir +
        "Band Acoustic.json; it now has the new id <new:Band>"}},
      {"equal times (cp -p)", {{"Band", "t1", 0}, {"Band Acoustic", "t1", 0}}, {"Band Acoustic"}, 0,
       {"Template file " + dir + "Band.json held the id t1 of " + dir +
        "Band Acoustic.json; it now has the new id <new:Band>"}},
      {"three files", {{"C", "t1", 2}, {"A", "t1", 1}, {"B", "t1", 1}, {"Solo", "t2", 0}}, {"A", "Solo"}, 0,
       {"Template file " + dir + "B.json held the id t1 of " + dir + "A.json; it now has the new id <new:B>",
        "Template file " + dir + "C.json held the id t1 of " + dir + "A.json; it now has the new id <new:C>"}},
      {"a builtin- id", {{"Band", "builtin-duo", 0}, {"Band Acoustic", "builtin-duo", 5}},
       {"Band", "Band Acoustic"}, 0, {}},
      {"a disk that takes no write", {{"Band", "t1", 0}, {"Band Acoustic", "t1", 5}}, {"Band", "Band Acoustic"},
       EROFS,
       {"Template file " + dir + "Band Acoustic.json holds the id t1 of " + dir +
        "Band.json and could not be given a new id: Read-only file system (os error 30); both are listed, and a "
        "delete removes both"}},
  };
  const fs::path templates = nusk() / "templates";
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Each file as a user might leave it: written by the program, then a key of their own added.
  auto text_of = [](const File& f) {
    nusk_core::templates::SessionTemplate t;
    t.id = f.id;
    t.name = f.stem;
    t.channel_names = {"Vox"};
    nusk_core::audio_types::ChannelState ch;
    ch.name = "Vox";
    ch.volume = 0.8f;
    t.mixer_state.channels.push_back(ch);
    std::string text = *nusk_core::templates::template_to_json_pretty(t);
    return text.substr(0, text.size() - 2) + ",\n  \"my_note\": \"by hand\"\n}";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(templates);
    for (const auto& f : c.files) {
      const fs::path p = templates / (std::string(f.stem) + ".json");
      write(p, text_of(f));
      fs::last_write_time(p, then + std::chrono::seconds(f.secs));
    }
    paths::set_atomic_rename_failure_for_tests(c.write_fails);
    nusk_core::LogCapture log;
    ASSERT_TRUE(paths::claim_data_folder().lock.has_value());
    paths::set_atomic_rename_failure_for_tests(0);

    std::map<std::string, std::string> new_ids;
    std::set<std::string> ids;
    for (const auto& f : c.files) {
      SCOPED_TRACE(f.stem);
      const fs::path p = templates / (std::string(f.stem) + ".json");
      ASSERT_TRUE(fs::exists(p));
      const std::string text = read(p);
      auto t = nusk_core::templates::template_from_json(text);
      ASSERT_TRUE(t.ok());
      const bool keeps = std::count(c.keep_id.begin(), c.keep_id.end(), f.stem) > 0;
      if (keeps) {
        EXPECT_EQ(text, text_of(f));
      } else {
        EXPECT_NE(t->id, f.id);
        EXPECT_EQ(t->id.size(), 36u);
        // Only the id changed.
        std::string want = text_of(f);
        const std::string old_id = std::string("\"id\": \"") + f.id + "\"";
        want.replace(want.find(old_id), old_id.size(), "\"id\": \"" + t->id + "\"");
        EXPECT_EQ(text, want);
        new_ids[f.stem] = t->id;
      }
      ids.insert(t->id);
    }
    if (c.write_fails == 0 && std::string(c.files[0].id).rfind("builtin-", 0) != 0) {
      EXPECT_EQ(ids.size(), c.files.size());  // one id per file
    }
    const auto in_dir = std::distance(fs::directory_iterator(templates), fs::directory_iterator());
    EXPECT_EQ(static_cast<size_t>(in_dir), c.files.size());  // nothing removed, no temporary left

    std::vector<std::string> want;
    for (std::string w : c.warns) {
      for (const auto& [stem, id] : new_ids) {
        const std::string mark = "<new:" + stem + ">";
        if (auto at = w.find(mark); at != std::string::npos) w.replace(at, mark.size(), id);
      }
      want.push_back(" WARN nusk_core::templates: " + w);
    }
    std::vector<std::string> got;
    for (const auto& e : log.entries())
      if (e.find("nusk_core::templates") != std::string::npos) got.push_back(e);
    EXPECT_EQ(got, want);
  }
}

// A rename of this program rewrites the template's file, then moves it to the new name's file; a
// crash between the two leaves the new name in the old name's file. The start-up moves such a file
// (or a copy by hand under another file name) to its name's file, never over anything: a name's
// file that is taken, a disk that refuses the move or a name too long for the file system leave it
// where it is with a WARN naming both paths. Links, a name's path that leads to the file itself
// and `builtin-` ids are left alone.
TEST_F(CrashLeftovers, ATemplateFileNotAtItsNamesFileIsMovedThere) {
  struct File {
    std::string file;  // in templates/
    std::string name;
    const char* id;
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<std::string> after;  // the template files afterwards, each "<file>: <name>"
    std::vector<std::string> lines;  // the templates' log lines
    int move_fails = 0;
    bool link = false;  // the first file is a link to a file outside the folder
  };
  const std::string dir = "~/NUSK/templates/";
  const std::string too_long(300, 'x');
  const Case cases[] = {
      {"a rename cut before its move", {{"Band Default.json", "Band Live", "t1"}}, {"Band Live.json: Band Live"},
       {" INFO nusk_core::templates: Moved template file " + dir + "Band Default.json to " + dir +
        "Band Live.json, the file of its name"}},
      {"a copy by hand under another file name (cp -p)",
       {{"Band.json", "Band", "t1"}, {"copy.json", "Band Acoustic", "t1"}},
       {"Band Acoustic.json: Band Acoustic", "Band.json: Band"},
       {" WARN nusk_core::templates: Template file " + dir + "copy.json held the id t1 of " + dir +
            "Band.json; it now has the new id <new>",
        " INFO nusk_core::templates: Moved template file " + dir + "copy.json to " + dir +
            "Band Acoustic.json, the file of its name"}},
      {"the name's file taken", {{"Band Default.json", "Band Live", "t1"}, {"Band Live.json", "Band Live", "t2"}},
       {"Band Default.json: Band Live", "Band Live.json: Band Live"},
       {" WARN nusk_core::templates: Could not move template file " + dir + "Band Default.json to " + dir +
        "Band Live.json, the file of its name: File exists (os error 17)"}},
      {"a disk that refuses the move", {{"Band Default.json", "Band Live", "t1"}}, {"Band Default.json: Band Live"},
       {" WARN nusk_core::templates: Could not move template file " + dir + "Band Default.json to " + dir +
        "Band Live.json, the file of its name: Read-only file system (os error 30)"},
       EROFS},
      {"a name too long", {{"Long.json", too_long, "t1"}}, {"Long.json: " + too_long},
       {" WARN nusk_core::templates: Could not move template file " + dir + "Long.json to " + dir + too_long +
        ".json, the file of its name: File name too long (os error 36)"}},
      {"a link", {{"Band Default.json", "Band Live", "t1"}}, {"Band Default.json: Band Live"}, {}, 0, true},
      {"a builtin- id", {{"Band Default.json", "Band Live", "builtin-band"}}, {"Band Default.json: Band Live"}, {}},
  };
  const fs::path templates = nusk() / "templates";
  const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(templates);
    fs::remove_all(home_ / "elsewhere");
    for (size_t i = 0; i < c.files.size(); ++i) {
      const auto& f = c.files[i];
      nusk_core::templates::SessionTemplate t;
      t.id = f.id;
      t.name = f.name;
      const fs::path p = templates / f.file;
      if (i == 0 && c.link) {
        write(home_ / "elsewhere" / "t.json", *nusk_core::templates::template_to_json_pretty(t));
        fs::create_directories(templates);
        fs::create_symlink(home_ / "elsewhere" / "t.json", p);
        continue;
      }
      write(p, *nusk_core::templates::template_to_json_pretty(t));
      fs::last_write_time(p, then);
    }
    nusk_core::set_step_hook_for_tests<nusk_core::templates::TemplateSettleStep>(
        [&](nusk_core::templates::TemplateSettleStep s) {
          return s == nusk_core::templates::TemplateSettleStep::Move ? c.move_fails : 0;
        });
    nusk_core::LogCapture log;
    ASSERT_TRUE(paths::claim_data_folder().lock.has_value());
    nusk_core::set_step_hook_for_tests<nusk_core::templates::TemplateSettleStep>({});

    std::vector<std::string> after;
    std::string new_id;
    for (const auto& e : fs::directory_iterator(templates)) {
      auto t = nusk_core::templates::template_from_json(read(e.path()));
      ASSERT_TRUE(t.ok()) << e.path();
      after.push_back(e.path().filename().string() + ": " + t->name);
      if (t->id != "t1" && t->id != "t2" && t->id != "builtin-band") new_id = t->id;
    }
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.after);
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(templates / c.files[0].file));
    }
    std::vector<std::string> want;
    for (std::string line : c.lines) {
      if (auto at = line.find("<new>"); at != std::string::npos) line.replace(at, 5, new_id);
      want.push_back(line);
    }
    std::vector<std::string> got;
    for (const auto& e : log.entries())
      if (e.find("nusk_core::templates") != std::string::npos) got.push_back(e);
    EXPECT_EQ(got, want);
  }
}
