/*
 * Checks how song, setlist and template names become file paths under HOME, and how the data
 * folder is created, migrated and written to. The name tests run pure string functions, while the
 * folder tests work on real files through the TempHome fixture and its nusk() folder. Several
 * tests change HOME, an environment variable shared by the whole process, so the plain tests save
 * it first and put it back. LogCapture collects the log lines, which lets the migration tests tell
 * a move that was skipped from one that was tried and failed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "support/temp_home.hpp"

namespace paths = nusk_core::paths;
using nusk_core::LogCapture;
using nusk_test::TempHome;
namespace fs = std::filesystem;

namespace {

// Sorted because directory_iterator gives entries in no fixed order. Names starting with a dot are
// included, so stray hidden files make a comparison fail too.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Letters, numbers, the plain space, '-' and '_' stay, and each other character turns into one
// '_'. Replacement comes before trimming: the ideographic spaces around "x" are already '_' when
// the ends are trimmed, so they survive as "_x_". "Untitled" stands in when nothing is left, so "
// " gets it but "..." becomes "___".
TEST(SanitizeName, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"My Song", "My Song"},
      {"AC/DC: Back in Black", "AC_DC_ Back in Black"},
      {"  Intro  ", "Intro"},
      {"D\u00e9j\u00e0 Vu", "D\u00e9j\u00e0 Vu"},
      {"1.5", "1_5"},
      {"...", "___"},
      {"a\tb", "a_b"},
      {"a\nb", "a_b"},
      {"?x?", "_x_"},
      {"", "Untitled"},
      {"   ", "Untitled"},
      {"!@#$%", "_____"},
      {"a\\b", "a_b"},
      {"  a  b  ", "a  b"},           // inner runs stay
      {"_x_", "_x_"},                 // underscores are not trimmed
      {" - ", "-"},
      {"\u6f22\u5b57 \u0661\u0662 \u00bd \u2167", "\u6f22\u5b57 \u0661\u0662 \u00bd \u2167"},  // Lo, Nd, No, Nl
      {"\U0001F3B8", "_"},            // a symbol
      {"\U0001F468\u200D\U0001F469", "___"},  // each scalar value of a joined emoji
      {"\u3000x\u3000", "_x_"},       // ideographic space is not kept
      {"Caf\xC3", "Caf_"},            // a broken UTF-8 sequence counts as one replacement character
      {"HeLLo", "HeLLo"},             // no case folding
  };
  // The input goes into the failure message because several rows share the same expected output.
  for (const auto& c : cases) EXPECT_EQ(paths::sanitize_name(c.in), c.out) << c.in;
}

// The one name filter under the song-name and upload-name forms: which ASCII punctuation stays is
// the caller's choice, and every malformed byte sequence, as the decoder delimits it, becomes one
// '_' whatever the choice.
TEST(NameCharacters, PunctuationIsTheCallersChoiceAndMalformedBytesBecomeOneUnderscore) {
  // A broken sequence must not swallow the byte after it. In "x\xC3(y" the lead byte finds no
  // continuation byte, becomes '_' alone, and '(' is then judged by itself: '_' when unlisted, '('
  // when listed.
  struct Case {
    std::string in;
    std::string punctuation;
    std::string out;
  } cases[] = {
      {"a.b-c_d e/f", " -._", "a.b-c_d e_f"},
      {"a.b-c_d e/f", " -_", "a_b-c_d e_f"},
      {"a.b-c_d e/f", "", "a_b_c_d_e_f"},
      {"a/b", "/", "a/b"},
      {"\xC3\xA9t\xC3\xA9", "", "\xC3\xA9t\xC3\xA9"},  // letters need no listing
      {"x\xC3(y", "", "x__y"},                  // a lone lead byte, then '('
      {"x\xC3(y", "(", "x_(y"},
      {"\xF0\x9F\x8E", " -._", "_"},          // a cut four-byte sequence is one character
      {"\xFF\xFE", " -._", "__"},              // two bytes that start nothing, one each
      {"  a  ", " ", "  a  "},                  // nothing trimmed
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths::keep_name_characters(c.in, c.punctuation), c.out) << c.in << " with " << c.punctuation;
}

// HOME takes different values within one test process, so the builders must not hold on to the
// first value they see.
TEST(Paths, BuildersFollowHome) {
  const char* old = std::getenv("HOME");
  // Copied, because setenv may invalidate the text getenv pointed to. Afterwards old only serves
  // to tell an unset HOME from an empty one, which are restored differently.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/Users/band", 1);
  EXPECT_EQ(paths::nusk_dir(), fs::path("/Users/band/NUSK"));
  EXPECT_EQ(paths::song_dir("Set/List"), fs::path("/Users/band/NUSK/songs/Set_List"));
  // The cleaned name is used twice, for the folder and for the file inside it, so both must go
  // through the same filter.
  EXPECT_EQ(paths::song_file_path("Set/List"), fs::path("/Users/band/NUSK/songs/Set_List/Set_List.json"));
  EXPECT_EQ(paths::song_regions_dir("Set/List"), fs::path("/Users/band/NUSK/songs/Set_List/regions"));
  EXPECT_EQ(paths::setlist_file_path("Gig?"), fs::path("/Users/band/NUSK/setlists/Gig_.json"));
  EXPECT_EQ(paths::template_file_path("Acoustic"), fs::path("/Users/band/NUSK/templates/Acoustic.json"));

  // The data folder's part of the path is shortened to "~/NUSK/"; a path outside it is logged in
  // full.
  EXPECT_EQ(paths::log_path(paths::song_file_path("Set/List")), "~/NUSK/songs/Set_List/Set_List.json");
  EXPECT_EQ(paths::log_path("/tmp/a.wav"), "/tmp/a.wav");
  // The folder itself is logged with a trailing slash whether or not the input had one.
  EXPECT_EQ(paths::log_path("/Users/band/NUSK"), "~/NUSK/");
  EXPECT_EQ(paths::log_path("/Users/band/NUSK/"), "~/NUSK/");
  // The match has to end at a whole path component: NUSKA merely begins with the same letters.
  EXPECT_EQ(paths::log_path("/Users/band/NUSKA/x"), "/Users/band/NUSKA/x");

  // The calls below pass the raw name "Set/List", while the expected paths hold its cleaned form.
  const std::string dir = "/Users/band/NUSK/songs/Set_List";
  // What gets cut off is the folder plus its slash. So dir alone comes back unchanged, dir + "/"
  // leaves an empty string, and Set_List2, which shares the beginning but not the slash, is left
  // whole.
  struct Rel {
    std::string in, out;
  } rels[] = {
      {dir + "/backtracks/a.wav", "backtracks/a.wav"},
      {"/tmp/a.wav", "/tmp/a.wav"},
      {"backtracks/a.wav", "backtracks/a.wav"},
      {"", ""},
      {dir, dir},
      {dir + "/", ""},
      {"/Users/band/NUSK/songs/Set_List2/a.wav", "/Users/band/NUSK/songs/Set_List2/a.wav"},
  };
  for (const auto& r : rels) EXPECT_EQ(paths::to_relative_song_path("Set/List", r.in), r.out) << r.in;

  // An absolute path is taken as it is, since a song may refer to audio outside its own folder.
  EXPECT_EQ(paths::resolve_song_path("Set/List", "/tmp/a.wav"), fs::path("/tmp/a.wav"));
  EXPECT_EQ(paths::resolve_song_path("Set/List", "backtracks/a.wav"), fs::path(dir + "/backtracks/a.wav"));
  // The ".." stays in the result. What counts is the depth along the way: "backtracks/../a.wav"
  // goes to 1, back to 0 and ends at 1, while "backtracks/../../x" drops to -1 and is refused.
  EXPECT_EQ(paths::resolve_song_path("Set/List", "backtracks/../a.wav"), fs::path(dir + "/backtracks/../a.wav"));
  // Relative paths that climb out of the song folder are refused (an empty path opens as missing).
  for (const char* bad : {"../Other/backtracks/a.wav", "backtracks/../../x", "..", "./../x"})
    EXPECT_TRUE(paths::resolve_song_path("Set/List", bad).empty()) << bad;
  // The limit is the song folder, not the subfolder. "midi" starts at depth 1, so one ".." still
  // lands inside the song and reaches its backtracks.
  EXPECT_EQ(paths::resolve_song_subpath("Set/List", "midi", "tempo.mid"), fs::path(dir + "/midi/tempo.mid"));
  EXPECT_EQ(paths::resolve_song_subpath("Set/List", "midi", "../backtracks/x.mid"),
            fs::path(dir + "/midi/../backtracks/x.mid"));
  // From "midi" two steps up leave the song folder. An absolute path is refused here, although
  // resolve_song_path accepts one.
  for (const char* bad : {"../../x.mid", "/etc/passwd", "../../../etc/passwd"})
    EXPECT_TRUE(paths::resolve_song_subpath("Set/List", "midi", bad).empty()) << bad;

  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

// The home folder differs from machine to machine, so the test checks the shape of the path and
// not its full value.
TEST(Paths, EmptyHomeFallsBackToTheUserDatabase) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "", 1);
  const fs::path dir = paths::nusk_dir();
  EXPECT_EQ(dir.filename(), "NUSK");
  // An empty HOME joined as it stands would give the relative path "NUSK", whose parent is empty.
  EXPECT_FALSE(dir.parent_path().empty());
  if (old)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

using LastSetlist = TempHome;

// A missing folder, a blank file and undecodable bytes all read as "no last setlist" instead of an
// error, so a caller has one case to handle.
TEST_F(LastSetlist, ReadTrimsAndTreatsBlankOrBrokenAsNothing) {
  EXPECT_EQ(paths::read_last_setlist(), std::nullopt);  // no data folder at all
  // Made by hand, because write_last_setlist needs the folder to be there already.
  fs::create_directories(nusk());
  ASSERT_TRUE(paths::write_last_setlist("Friday Gig").ok());
  // The marker holds the bare name with no newline added.
  EXPECT_EQ(read(nusk() / ".last_setlist"), "Friday Gig");
  EXPECT_EQ(paths::read_last_setlist(), "Friday Gig");

  // These contents go straight into the file, past write_last_setlist, as if edited by hand.
  // Trimming here covers Unicode white space, so the ideographic spaces vanish, whereas
  // sanitize_name turns them into '_'. The space inside "Gig 2" stays.
  struct Case {
    std::string content;
    std::optional<std::string> name;
  } cases[] = {
      {"Gig\n", "Gig"},
      {" \n\t\n", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"\u3000Gig 2\u3000\r\n", "Gig 2"},
  };
  for (const auto& c : cases) {
    write(nusk() / ".last_setlist", c.content);
    EXPECT_EQ(paths::read_last_setlist(), c.name) << c.content;
  }
}

TEST_F(LastSetlist, WriteDoesNotCreateTheDataFolder) {
  auto st = paths::write_last_setlist("x");
  ASSERT_FALSE(st.ok());
  // Error 2 is ENOENT. Callers need ensure_nusk_dir() to have succeeded before they write the
  // marker.
  EXPECT_EQ(st.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(nusk()));
}

using EnsureDir = TempHome;

// The songs folder is left out until something needs it, so its absence after a first run is
// normal.
TEST_F(EnsureDir, FreshHomeGetsFoldersButNoSongs) {
  LogCapture cap;
  ASSERT_TRUE(paths::ensure_nusk_dir().ok());
  EXPECT_EQ(files_in(nusk()), (std::vector<std::string>{".logs", "setlists", "templates"}));
  // Plain creation is silent; log lines are for migrations.
  EXPECT_TRUE(cap.entries().empty());
  // A second run changes nothing.
  ASSERT_TRUE(paths::ensure_nusk_dir().ok());
  EXPECT_EQ(files_in(nusk()), (std::vector<std::string>{".logs", "setlists", "templates"}));
}

// The order matters: the inner renames look inside ~/NUSK, so the old tracks, tracklists and
// .last_tracklist can be found there only after the whole legacy folder has moved. The expected
// log lists the four moves in that order.
TEST_F(EnsureDir, LegacyFolderMovesAndItsOldNamesFollowInTheSameRun) {
  write(home_ / "ORLIND" / "tracks" / "Intro" / "Intro.json", "{}");
  write(home_ / "ORLIND" / "tracklists" / "Gig.json", "{}");
  write(home_ / "ORLIND" / ".last_tracklist", "Gig");
  LogCapture cap;
  ASSERT_TRUE(paths::ensure_nusk_dir().ok());
  EXPECT_FALSE(fs::exists(home_ / "ORLIND"));
  EXPECT_EQ(files_in(nusk()),
            (std::vector<std::string>{".last_setlist", ".logs", "setlists", "songs", "templates"}));
  EXPECT_TRUE(fs::exists(nusk() / "songs" / "Intro" / "Intro.json"));
  EXPECT_TRUE(fs::exists(nusk() / "setlists" / "Gig.json"));
  EXPECT_EQ(paths::read_last_setlist(), "Gig");
  EXPECT_EQ(cap.entries(), (std::vector<std::string>{
                               " INFO nusk_core::paths: Migrating data directory: ~/ORLIND/ \u2192 ~/NUSK/",
                               " INFO nusk_core::paths: Migrating: ~/NUSK/tracks/ \u2192 ~/NUSK/songs/",
                               " INFO nusk_core::paths: Migrating: ~/NUSK/tracklists/ \u2192 ~/NUSK/setlists/",
                               " INFO nusk_core::paths: Migrating: .last_tracklist \u2192 .last_setlist",
                           }));
}

// Both the old and the new name exist for each possible move, so each old item must stay where it
// is with its contents intact.
TEST_F(EnsureDir, ExistingNewNamesAreNeverReplaced) {
  write(home_ / "ORLIND" / "keep.txt", "legacy");
  write(nusk() / "tracks" / "a.txt", "old");
  write(nusk() / "songs" / "b.txt", "new");
  write(nusk() / ".last_tracklist", "Old");
  write(nusk() / ".last_setlist", "New");
  // A check that follows links would report setlists as missing and try to move tracklists over
  // it. The link itself has to count as existing.
  fs::create_symlink("/nonexistent-target", nusk() / "setlists");
  write(nusk() / "tracklists" / "x.json", "{}");
  LogCapture cap;
  // setlists is a dangling link: it stays, and creating the folder over it then fails.
  EXPECT_FALSE(paths::ensure_nusk_dir().ok());
  // A move logs its "Migrating" line even when it then fails, so an empty log shows that none was
  // attempted.
  EXPECT_TRUE(cap.entries().empty());
  EXPECT_EQ(read(home_ / "ORLIND" / "keep.txt"), "legacy");
  EXPECT_EQ(read(nusk() / "tracks" / "a.txt"), "old");
  EXPECT_EQ(read(nusk() / "songs" / "b.txt"), "new");
  EXPECT_EQ(read(nusk() / ".last_tracklist"), "Old");
  EXPECT_EQ(read(nusk() / ".last_setlist"), "New");
  EXPECT_TRUE(fs::exists(nusk() / "tracklists" / "x.json"));
}

// Each old name is handled separately: tracks moves although there is no legacy folder, tracklists
// or marker.
TEST_F(EnsureDir, OnlyTracksBecomesSongs) {
  write(nusk() / "tracks" / "a.txt", "old");
  LogCapture cap;
  ASSERT_TRUE(paths::ensure_nusk_dir().ok());
  EXPECT_EQ(read(nusk() / "songs" / "a.txt"), "old");
  EXPECT_FALSE(fs::exists(nusk() / "tracks"));
  EXPECT_EQ(cap.entries(), (std::vector<std::string>{
                               " INFO nusk_core::paths: Migrating: ~/NUSK/tracks/ \u2192 ~/NUSK/songs/"}));
}

TEST_F(EnsureDir, UncreatableDataFolderReturnsTheError) {
  // HOME is a plain file: nothing can be created below it.
  write(home_ / "file", "x");
  ::setenv("HOME", (home_ / "file").c_str(), 1);
  // A regular file as a parent gives ENOTDIR, number 20, which has to reach the caller and not
  // just the log.
  auto st = paths::ensure_nusk_dir();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Not a directory (os error 20)");
}

// The data folder is judged differently from the names inside it: here a dangling link counts as
// missing, so the move is tried.
TEST_F(EnsureDir, FailedLegacyMoveWarnsAndLeavesTheLegacyFolder) {
  write(home_ / "ORLIND" / "x", "1");
  // A dangling link counts as a missing data folder, and a folder cannot be renamed over a link.
  fs::create_symlink(home_ / "gone", nusk());
  LogCapture cap;
  // A failed move is only a warning and the run goes on to create the folder, but the dangling
  // link blocks that as well.
  EXPECT_FALSE(paths::ensure_nusk_dir().ok());
  EXPECT_EQ(cap.entries(),
            (std::vector<std::string>{
                " INFO nusk_core::paths: Migrating data directory: ~/ORLIND/ \u2192 ~/NUSK/",
                " WARN nusk_core::paths: Could not migrate ~/ORLIND/ \u2192 ~/NUSK/: Not a directory (os "
                "error 20). Creating fresh directory."}));
  EXPECT_EQ(read(home_ / "ORLIND" / "x"), "1");
}

// New content goes to a temporary file that is then renamed over the target, so readers see either
// the old file or the complete new one.
TEST_F(TempHome, AtomicWriteKeepsTheOldFileWhenTheRenameFails) {
  fs::create_directories(nusk());
  const fs::path target = nusk() / "f.json";
  ASSERT_TRUE(paths::write_file_atomic(target, "old").ok());
  // Takes the errno value that the rename should report.
  paths::set_atomic_rename_failure_for_tests(EIO);
  auto st = paths::write_file_atomic(target, "new content");
  // Switched off before the first ASSERT that follows, because a failing ASSERT leaves the test at
  // once and later tests would inherit the failure.
  paths::set_atomic_rename_failure_for_tests(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Input/output error (os error 5)");
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(files_in(nusk()), std::vector<std::string>{"f.json"});  // no temporary left behind

  // The target already exists, so this also shows that the requested mode replaces the mode of the
  // old file.
  ASSERT_TRUE(paths::write_file_atomic(target, "new", 0600).ok());
  EXPECT_EQ(read(target), "new");
  struct stat st_buf;
  ASSERT_EQ(::stat(target.c_str(), &st_buf), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st_buf.st_mode & 0777, 0600u);
}

TEST_F(TempHome, CreateSongDirsMakesTheFourFolders) {
  // Nothing has created the data folder yet, so the call has to make the parents too.
  ASSERT_TRUE(paths::create_song_dirs("Intro?").ok());
  EXPECT_EQ(files_in(nusk() / "songs" / "Intro_"),
            (std::vector<std::string>{"backtracks", "midi", "recordings", "regions"}));
  // A file in the way of the song folder stops at the first folder.
  write(nusk() / "songs" / "Blocked", "x");
  auto st = paths::create_song_dirs("Blocked");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "Not a directory (os error 20)");
}
