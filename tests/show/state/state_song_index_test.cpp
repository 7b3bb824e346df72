// The song index: start-up setlist choice (after a crash in a rename of the setlist in use too),
// the parallel index build with its edge cases and the song files it skips, loading, registering
// and switching.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "support/temp_home.hpp"
#include "core/log.hpp"
#include "core/data_folder.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/step_hooks.hpp"
#include "show/state/song_index.hpp"

namespace ws = nusk_ws_server;
namespace songs = nusk_core::songs;
namespace paths = nusk_core::paths;
namespace fs = std::filesystem;

namespace {

class StateSongIndex : public nusk_test::TempHome {
 protected:
  fs::path setlists() const { return nusk() / "setlists"; }
  fs::path songs_root() const { return nusk() / "songs"; }

  static std::string song_json(const std::string& id, const std::string& name) {
    songs::Song s;
    s.id = id;
    s.name = name;
    s.created_at = s.updated_at = "2026-01-01T00:00:00Z";
    s.channel_names = {"Kick"};
    return *songs::song_to_json_pretty(s);
  }
  static std::string setlist_json(const std::string& name, std::vector<std::string> ids = {},
                                  std::optional<std::string> active = std::nullopt) {
    return *songs::setlist_to_json_pretty(songs::Setlist{name, std::move(ids), std::move(active)});
  }
  std::vector<std::string> song_log(const nusk_core::LogCapture& cap) {
    std::vector<std::string> out;
    for (auto& e : cap.entries())
      if (e.find("nusk_ws_server::songs") != std::string::npos) out.push_back(e);
    return out;
  }
};

}  // namespace

TEST_F(StateSongIndex, WithoutSetlistsOrMarkerAnEmptyMySetlistIsSavedAndMarked) {
  nusk_core::LogCapture cap;
  auto s = ws::SongIndex::resolve_startup_setlist();
  EXPECT_EQ(s, (songs::Setlist{"My Setlist", {}, std::nullopt}));
  EXPECT_EQ(songs::load_named_setlist("My Setlist").value(), s);
  EXPECT_EQ(paths::read_last_setlist(), "My Setlist");
  EXPECT_EQ(song_log(cap),
            (std::vector<std::string>{" INFO nusk_ws_server::songs: Created default setlist 'My Setlist'"}));
}

TEST_F(StateSongIndex, TheMarkerWinsElseTheFirstNameInSortedOrder) {
  write(setlists() / "B.json", setlist_json("B"));
  write(setlists() / "A.json", setlist_json("A", {"x"}));
  {
    ASSERT_TRUE(paths::write_last_setlist("B"));
    nusk_core::LogCapture cap;
    EXPECT_EQ(ws::SongIndex::resolve_startup_setlist().name, "B");
    EXPECT_EQ(song_log(cap),
              (std::vector<std::string>{" INFO nusk_ws_server::songs: Loaded last-used setlist 'B'"}));
  }
  ASSERT_TRUE(paths::write_last_setlist("Deleted"));
  nusk_core::LogCapture cap;
  EXPECT_EQ(ws::SongIndex::resolve_startup_setlist(), (songs::Setlist{"A", {"x"}, std::nullopt}));
  EXPECT_EQ(paths::read_last_setlist(), "A");
  EXPECT_EQ(song_log(cap), (std::vector<std::string>{
                               " WARN nusk_ws_server::songs: Could not open the last-used setlist 'Deleted': "
                               "Setlist not found: Deleted",
                               " INFO nusk_ws_server::songs: Loaded first available setlist 'A'"}));
}

TEST_F(StateSongIndex, ASetlistFileNoNameLeadsToIsNeverOpenedAndMySetlistNeverOverwritten) {
  // "Aaa" sits in a file whose name the program never makes: neither "Aaa" nor the file's name
  // leads to it, so it is not listed and the marker naming it opens nothing.
  write(setlists() / "else.where.json", setlist_json("Aaa"));
  ASSERT_TRUE(paths::write_last_setlist("Aaa"));
  EXPECT_EQ(ws::SongIndex::resolve_startup_setlist(), (songs::Setlist{"My Setlist", {}, std::nullopt}));

  // An existing "My Setlist" keeps its songs.
  const std::string kept = setlist_json("My Setlist", {"s1", "s2"}, "s2");
  write(setlists() / "My Setlist.json", kept);
  ASSERT_TRUE(paths::write_last_setlist("Aaa"));
  EXPECT_EQ(ws::SongIndex::resolve_startup_setlist(),
            (songs::Setlist{"My Setlist", {"s1", "s2"}, "s2"}));
  EXPECT_EQ(read(setlists() / "My Setlist.json"), kept);

  // One that cannot be parsed is left as it is.
  write(setlists() / "My Setlist.json", "{broken");
  ASSERT_TRUE(paths::write_last_setlist("Aaa"));
  nusk_core::LogCapture cap;
  EXPECT_EQ(ws::SongIndex::resolve_startup_setlist().song_ids.size(), 0u);
  EXPECT_EQ(read(setlists() / "My Setlist.json"), "{broken");
  auto log = song_log(cap);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), " INFO nusk_ws_server::songs: Created default setlist 'My Setlist'");

  // A setlist a name leads to is opened before any of that.
  write(setlists() / "Zed.json", setlist_json("Zed", {"z"}));
  ASSERT_TRUE(paths::write_last_setlist("Aaa"));
  EXPECT_EQ(ws::SongIndex::resolve_startup_setlist(), (songs::Setlist{"Zed", {"z"}, std::nullopt}));
}

TEST_F(StateSongIndex, BuildIndexesOneFilePerFolderLaterDuplicatesWinAndBrokenFilesAreSkipped) {
  // Two JSON files in one folder: only the first the file system lists counts.
  write(songs_root() / "Two" / "a.json", song_json("two-a", "Two A"));
  write(songs_root() / "Two" / "b.json", song_json("two-b", "Two B"));
  std::string first_in_two;
  for (auto& e : fs::directory_iterator(songs_root() / "Two"))
    if (first_in_two.empty()) first_in_two = e.path().filename().string();
  // Two folders with the same id: the one listed later wins, and both are named at WARN.
  write(songs_root() / "Dup1" / "Dup1.json", song_json("dup", "Dup One"));
  write(songs_root() / "Dup2" / "Dup2.json", song_json("dup", "Dup Two"));
  // Broken or unusable entries are passed over.
  write(songs_root() / "Broken" / "Broken.json", "{\"id\": ");
  write(songs_root() / "Upper" / "Upper.JSON", song_json("upper", "Upper"));
  write(songs_root() / "stray.json", song_json("stray", "Stray"));
  fs::create_directories(songs_root() / "Dir" / "Dir.json");  // a folder named like a song file
  write(setlists() / "Gig.json", setlist_json("Gig", {"broken-id"}, "broken-id"));

  std::string later_dup;
  for (auto& e : fs::directory_iterator(songs_root())) {
    auto n = e.path().filename().string();
    if (n == "Dup1" || n == "Dup2") later_dup = n == "Dup1" ? "Dup One" : "Dup Two";
  }

  nusk_core::LogCapture cap;
  auto index = ws::SongIndex::build();
  const std::string two_id = first_in_two == "a.json" ? "two-a" : "two-b";
  EXPECT_EQ(index.song_paths.size(), 2u);
  EXPECT_EQ(index.song_metas.size(), 2u);
  EXPECT_EQ(index.song_paths.at(two_id), songs_root() / "Two" / first_in_two);
  EXPECT_EQ(index.song_metas.at("dup").name, later_dup);
  EXPECT_EQ(index.song_metas.at(two_id).channel_count, 1u);
  EXPECT_EQ(song_log(cap).back(),
            " INFO nusk_ws_server::songs: Song index built: 2 songs indexed, setlist 'Gig'");
  const std::string earlier_dup = later_dup == "Dup One" ? "Dup2" : "Dup1";
  const std::string listed_dup = later_dup == "Dup One" ? "Dup1" : "Dup2";
  const auto log = song_log(cap);
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       fmt::format(" WARN nusk_ws_server::songs: Song files ~/NUSK/songs/{0}/{0}.json and "
                                   "~/NUSK/songs/{1}/{1}.json hold the same song (dup); listing the second",
                                   earlier_dup, listed_dup)),
            1);
  // The setlist's active song was skipped: the fallback name.
  EXPECT_EQ(index.active_song_name(), "My Song");
  index.setlist.active_song_id = "dup";
  EXPECT_EQ(index.active_song_name(), later_dup);
}

// Copies of a song's file made by hand beside it, under other names, whatever order the file system
// lists them in: the file named after the folder is the song's, for the index and for a search.
TEST_F(StateSongIndex, TheFileNamedAfterItsFolderIsTheSongsBeforeAnyCopyBesideIt) {
  auto with_copies = [&](const std::string& id, const std::string& name) {
    write(songs_root() / name / (name + ".json"), song_json(id, name));
    for (int i = 1; i <= 8; ++i)
      write(songs_root() / name / fmt::format("{} copy {}.json", name, i), song_json(id, fmt::format("Copy {}", i)));
  };
  with_copies("zeta", "Zeta");
  auto index = ws::SongIndex::build();
  EXPECT_EQ(index.song_paths.at("zeta"), songs_root() / "Zeta" / "Zeta.json");
  EXPECT_EQ(index.song_metas.at("zeta").name, "Zeta");

  with_copies("late", "Late");  // copied in while the program runs: found by a search
  auto found = index.find_song("late");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->file, songs_root() / "Late" / "Late.json");
  EXPECT_EQ(found->song.name, "Late");
}

TEST_F(StateSongIndex, LoadUsesTheIndexedFileAndFallsBackToASearchForUnknownIdsAndMissingFiles) {
  songs::Song s = *songs::song_from_json(song_json("s1", "Song One"));
  s.file_tracks.push_back({"Bass", (paths::song_dir("Song One") / "bass.wav").string()});
  ASSERT_TRUE(songs::save_song(s));
  auto index = ws::SongIndex::build();
  auto loaded = index.load_song("s1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->file_tracks[0].file_path, "bass.wav");  // migrated ...
  EXPECT_EQ(songs::song_from_json(read(paths::song_file_path("Song One")))->file_tracks[0].file_path,
            "bass.wav");  // ... and saved back

  // A song added by hand after start-up is found by the search and indexed from then on.
  write(songs_root() / "Late" / "Late.json", song_json("late", "Late"));
  EXPECT_EQ(index.load_song("late")->name, "Late");
  EXPECT_EQ(index.song_paths.at("late"), songs_root() / "Late" / "Late.json");
  EXPECT_EQ(index.song_metas.at("late").name, "Late");
  index.setlist.active_song_id = "late";
  EXPECT_EQ(index.active_song_name(), "Late");
  EXPECT_EQ(index.load_song("nope").error().message, "Song not found: nope");
  EXPECT_FALSE(index.song_metas.count("nope"));

  // An indexed song whose file is gone from its place (moved by hand) is searched for, and its id
  // leads to the file found from then on.
  fs::rename(songs_root() / "Song One", songs_root() / "Moved");
  auto moved = index.find_song("s1");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->file, songs_root() / "Moved" / "Song One.json");
  EXPECT_EQ(moved->song.name, "Song One");
  EXPECT_EQ(index.song_paths.at("s1"), songs_root() / "Moved" / "Song One.json");
  fs::remove_all(songs_root() / "Moved");
  EXPECT_EQ(index.load_song("s1").error().message, "Song not found: s1");

  // Registering points the id at the canonical file of the song's name.
  songs::Song renamed = s;
  renamed.name = "Renamed";
  index.register_song(renamed);
  EXPECT_EQ(index.song_paths.at("s1"), paths::song_file_path("Renamed"));
  EXPECT_EQ(index.song_metas.at("s1").name, "Renamed");
}

// A file that now holds another song (replaced by hand) is not taken for the indexed id: the
// library is searched for that id instead, with a WARN line, told once until the file changes
// again (a search that read it first takes nothing from that).
TEST_F(StateSongIndex, AnIndexedFileHoldingAnotherSongIsNotTakenForIt) {
  write(songs_root() / "One" / "One.json", song_json("s1", "One"));
  auto index = ws::SongIndex::build();
  const std::string other = song_json("s2", "One");
  write(songs_root() / "One" / "One.json", other);
  const std::vector<std::string> warned = {
      " WARN nusk_ws_server::songs: Song file ~/NUSK/songs/One/One.json holds the song s2 "
      "instead of s1; searching the library"};

  nusk_core::LogCapture cap;
  EXPECT_EQ(index.load_song("nope").error().message, "Song not found: nope");  // reads One.json first
  EXPECT_EQ(index.load_song("s1").error().message, "Song not found: s1");
  EXPECT_EQ(song_log(cap), warned);
  cap.clear();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(index.find_song("s1").error().message, "Song not found: s1");
  EXPECT_TRUE(song_log(cap).empty());
  // Changed by hand again, still another song's: told again, once.
  fs::last_write_time(songs_root() / "One" / "One.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(index.find_song("s1").error().message, "Song not found: s1");
  EXPECT_EQ(song_log(cap), warned);
  write(songs_root() / "Kept" / "Kept.json", song_json("s1", "Kept"));
  EXPECT_EQ(index.load_song("s1")->name, "Kept");
  EXPECT_EQ(read(songs_root() / "One" / "One.json"), other);
  // The id leads to the file the search found, with that file's list entry.
  EXPECT_EQ(index.song_paths.at("s1"), songs_root() / "Kept" / "Kept.json");
  EXPECT_EQ(index.song_metas.at("s1").name, "Kept");
  cap.clear();
  EXPECT_EQ(index.load_song("s1")->name, "Kept");
  EXPECT_TRUE(song_log(cap).empty()) << "read from the file found, with no search";
}

// Songs copied in by hand while the program runs join the index when a search finds them, as the
// next start's index would list them: of two folders holding one song the one listed later (both
// named at WARN), and a song named like another beside that one, from the file it was found in.
TEST_F(StateSongIndex, ASongFoundByASearchJoinsTheIndexAsTheStartWouldListIt) {
  write(songs_root() / "Alpha" / "Alpha.json", song_json("alpha", "Alpha"));
  auto index = ws::SongIndex::build();
  const auto alpha_entry = index.song_metas.at("alpha");

  write(songs_root() / "Copy1" / "Copy1.json", song_json("dup", "Dup One"));
  write(songs_root() / "Copy2" / "Copy2.json", song_json("dup", "Dup Two"));
  write(songs_root() / "Alpha 2" / "Alpha 2.json", song_json("alpha-2", "Alpha"));

  nusk_core::LogCapture cap;
  auto dup = index.find_song("dup");
  ASSERT_TRUE(dup) << dup.error().message;
  auto twin = index.find_song("alpha-2");
  ASSERT_TRUE(twin) << twin.error().message;

  // What a start would have listed.
  const auto log = song_log(cap);
  auto started = ws::SongIndex::build();
  EXPECT_EQ(index.song_paths, started.song_paths);
  EXPECT_EQ(index.song_metas, started.song_metas);
  EXPECT_EQ(dup->file, started.song_paths.at("dup"));
  EXPECT_EQ(index.song_metas.at("alpha"), alpha_entry);
  EXPECT_EQ(index.song_paths.at("alpha-2"), songs_root() / "Alpha 2" / "Alpha 2.json");
  EXPECT_EQ(index.song_metas.at("alpha-2").name, "Alpha");
  const std::string listed = dup->file.parent_path().filename().string();
  const std::string other = listed == "Copy1" ? "Copy2" : "Copy1";
  EXPECT_EQ(log, std::vector<std::string>{fmt::format(
                     " WARN nusk_ws_server::songs: Song files ~/NUSK/songs/{0}/{0}.json and ~/NUSK/songs/{1}/{1}.json "
                     "hold the same song (dup); listing the second",
                     other, listed)});
}

// What a deletion moved aside and a copy being built are never taken for songs of the library: not
// by the index build, the index's search, the library's search, nor a deletion's scan.
TEST_F(StateSongIndex, FoldersSetAsideAreNeverFoundByAScan) {
  write(songs_root() / "Kept" / "Kept.json", song_json("kept", "Kept"));
  for (const char* folder : {".deleted-0123456789ab", ".copy-0123456789ab"})
    write(songs_root() / folder / "Gone.json", song_json("gone", "Gone"));
  // The same names with another count of digits are no temporaries: found like any folder.
  write(songs_root() / ".deleted-0123456789a" / "Odd.json", song_json("odd", "Odd"));

  auto index = ws::SongIndex::build();
  EXPECT_EQ(index.song_paths.size(), 2u);
  EXPECT_TRUE(index.song_paths.count("kept"));
  EXPECT_TRUE(index.song_paths.count("odd"));
  EXPECT_EQ(index.find_song("gone").error().message, "Song not found: gone");
  EXPECT_EQ(ws::read_known_song({}, "gone").error().message, "Song not found: gone");
  // An index entry that points into a set-aside folder is not followed there by the search either.
  EXPECT_EQ(ws::read_known_song({{"gone", songs_root() / "Gone" / "Gone.json"}}, "gone").error().message,
            "Song not found: gone");
  EXPECT_EQ(songs::find_song("gone").error().message, "Song not found: gone");
  EXPECT_EQ(songs::find_song_files("gone").error().message, "Song not found: gone");
  EXPECT_TRUE(fs::exists(songs_root() / ".deleted-0123456789ab" / "Gone.json"));
}

TEST_F(StateSongIndex, SwitchingChangesNothingWhenTheSetlistOrTheMarkerFails) {
  write(setlists() / "A.json", setlist_json("A"));
  write(setlists() / "B.json", setlist_json("B", {"b1"}, "b1"));
  write(songs_root() / "B1" / "B1.json", song_json("b1", "B1"));
  auto index = ws::SongIndex::build();
  ASSERT_EQ(index.setlist.name, "A");

  EXPECT_EQ(index.switch_setlist("Missing").error().message, "Setlist not found: Missing");
  EXPECT_EQ(index.setlist.name, "A");

  fs::remove(nusk() / ".last_setlist");
  fs::create_directories(nusk() / ".last_setlist");  // the marker cannot be written
  EXPECT_FALSE(index.switch_setlist("B"));
  EXPECT_EQ(index.setlist.name, "A");

  fs::remove(nusk() / ".last_setlist");
  nusk_core::LogCapture cap;
  EXPECT_TRUE(index.switch_setlist("B"));
  EXPECT_EQ(index.setlist, (songs::Setlist{"B", {"b1"}, "b1"}));
  EXPECT_EQ(paths::read_last_setlist(), "B");
  EXPECT_EQ(song_log(cap),
            (std::vector<std::string>{" INFO nusk_ws_server::songs: Switched to setlist 'B'"}));
}

// A crash before any step of a rename of the setlist in use leaves, after the start-up clean-up,
// the setlist the program opens: the marker's, with all its songs, under its old name or its new
// one (the old file may be listed beside the new one; nothing is removed by what it holds).
TEST_F(StateSongIndex, ACrashAtAnyStepOfARenameOfTheCurrentSetlistOpensIt) {
  using Step = songs::SetlistRenameStep;
  const songs::Setlist main{"Main", {"s1", "s2"}, "s2"};
  write(setlists() / "Main.json", setlist_json(main.name, main.song_ids, main.active_song_id));
  write(setlists() / "Aaa.json", setlist_json("Aaa", {"other"}));  // what a lost marker opens instead
  ASSERT_TRUE(paths::write_last_setlist("Main"));
  auto crash = snapshots();
  nusk_core::set_step_hook_for_tests<Step>([&](Step s) {
    crash.take("before step " + std::to_string(static_cast<int>(s)));
    return 0;
  });
  ASSERT_TRUE(songs::rename_named_setlist("Main", "Tour"));
  crash.take("done");
  nusk_core::set_step_hook_for_tests<Step>({});
  ASSERT_EQ(crash.moments().size(), 4u);

  std::set<std::string> opened;
  for (size_t i = 0; i < crash.moments().size(); ++i) {
    SCOPED_TRACE("crash " + crash.moments()[i]);
    crash.restore(i);
    paths::remove_crash_leftovers();
    nusk_core::LogCapture cap;
    const auto s = ws::SongIndex::resolve_startup_setlist();
    EXPECT_TRUE(s.name == "Main" || s.name == "Tour") << s.name;
    EXPECT_EQ(s.song_ids, main.song_ids);
    EXPECT_EQ(s.active_song_id, main.active_song_id);
    EXPECT_EQ(song_log(cap), (std::vector<std::string>{" INFO nusk_ws_server::songs: Loaded last-used setlist '" +
                                                       s.name + "'"}));
    opened.insert(s.name);
    const auto names = *songs::list_setlist_names();
    EXPECT_TRUE(std::count(names.begin(), names.end(), "Aaa") == 1);
    EXPECT_TRUE(std::count(names.begin(), names.end(), s.name) == 1);
  }
  EXPECT_EQ(opened, (std::set<std::string>{"Main", "Tour"}));
  EXPECT_EQ(*songs::list_setlist_names(), (std::vector<std::string>{"Aaa", "Tour"}));
}

// A song file the scan cannot read or parse is skipped and named at WARN with the reason (a reason
// quoting the file cut short), once by the start-up scan; a later search of the library names it
// again only once it has changed. The readable songs are indexed as ever.
TEST_F(StateSongIndex, ASkippedSongFileIsNamedWithItsReasonOnceUntilItChanges) {
  write(songs_root() / "Good" / "Good.json", song_json("good", "Good"));
  std::string bad_tempo = song_json("bad", "Bad Tempo");
  const std::string manual = R"("tempo_source": null)";
  ASSERT_NE(bad_tempo.find(manual), std::string::npos);
  bad_tempo.replace(bad_tempo.find(manual), manual.size(), R"("tempo_source": {"type": "Bpm", "bpm": 120})");
  write(songs_root() / "Bad Tempo" / "Bad Tempo.json", bad_tempo);
  std::string long_tempo = song_json("long", "Long");
  long_tempo.replace(long_tempo.find(manual), manual.size(),
                     R"("tempo_source": {"type": "\u001b)" + std::string(300, 'x') + "\"}");
  write(songs_root() / "Long" / "Long.json", long_tempo);
  write(songs_root() / "Latin1" / "Latin1.json", "{\"id\": \"caf\xe9\"}");

  const std::vector<std::string> warned = {
      " WARN nusk_core::songs: Failed to parse song ~/NUSK/songs/Bad Tempo/Bad Tempo.json: unknown variant "
      "`Bpm`, expected `Manual` or `MidiFile` at line 23 column 32",
      // The variant's text cut to the first 200 bytes of the reason, its control character escaped.
      " WARN nusk_core::songs: Failed to parse song ~/NUSK/songs/Long/Long.json: unknown variant `\\u{1b}" +
          std::string(182, 'x') + "\u2026",
      " WARN nusk_core::songs: Failed to read song ~/NUSK/songs/Latin1/Latin1.json: stream did not contain valid "
      "UTF-8",
  };
  auto warnings = [](const nusk_core::LogCapture& cap) {
    std::vector<std::string> out;
    for (const auto& e : cap.entries())
      if (e.starts_with(" WARN")) out.push_back(e);
    std::sort(out.begin(), out.end());
    return out;
  };
  nusk_core::LogCapture cap;
  auto index = ws::SongIndex::build();
  EXPECT_EQ(index.song_paths.size(), 1u);
  EXPECT_EQ(warnings(cap), warned);
  // A search of the whole library (an id the index does not hold) reads none of them again.
  cap.clear();
  EXPECT_EQ(index.load_song("nope").error().message, "Song not found: nope");
  EXPECT_EQ(index.load_song("bad").error().message, "Song not found: bad");
  EXPECT_TRUE(warnings(cap).empty());
  // Touched by hand: named again, by the next search only.
  fs::last_write_time(songs_root() / "Bad Tempo" / "Bad Tempo.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(index.load_song("nope").error().message, "Song not found: nope");
  EXPECT_EQ(index.load_song("nope").error().message, "Song not found: nope");
  EXPECT_EQ(warnings(cap), std::vector<std::string>{warned[0]});

  // An indexed song's file broken by hand while the program runs: every read of it fails with the
  // reason, and the file is named once, by whichever read met it first (the scans included).
  cap.clear();
  write(songs_root() / "Good" / "Good.json", "{\"id\": ");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(index.load_song("good").ok());
  ASSERT_EQ(warnings(cap).size(), 1u);
  EXPECT_EQ(warnings(cap)[0].rfind(" WARN nusk_core::songs: Failed to parse song ~/NUSK/songs/Good/Good.json: ", 0), 0u)
      << warnings(cap)[0];
  EXPECT_EQ(index.load_song("nope").error().message, "Song not found: nope");
  EXPECT_EQ(warnings(cap).size(), 1u);
  // Repaired by hand: read again.
  write(songs_root() / "Good" / "Good.json", song_json("good", "Good"));
  EXPECT_EQ(index.load_song("good")->name, "Good");
}

// The song a setlist load or a start makes active: the active song when it reads, else the next
// that reads in setlist order, wrapping round, each id tried once; the WARN says why.
TEST(PickActiveSong, TheActiveSongOrTheNextThatReadsWrappingRound) {
  struct Case {
    const char* what;
    songs::Setlist setlist;
    std::optional<std::string> picked;
    std::vector<std::string> tried;
  };
  // "g…" read; every other id does not.
  const Case cases[] = {
      {"the active song reads", {"S", {"g1", "g2"}, "g2"}, "g2", {"g2"}},
      {"the next one after it", {"S", {"g1", "x", "b", "g2"}, "x"}, "g2", {"x", "b", "g2"}},
      {"wrapping round", {"S", {"g1", "g2", "x", "b"}, "x"}, "g1", {"x", "b", "g1"}},
      {"from the top when not listed", {"S", {"b", "g2", "g1"}, "x"}, "g2", {"x", "b", "g2"}},
      {"repeats tried once", {"S", {"b", "x", "b", "x", "b"}, "x"}, std::nullopt, {"x", "b"}},
      {"none reads", {"S", {"b"}, "x"}, std::nullopt, {"x", "b"}},
      {"no active song", {"S", {"g1"}, std::nullopt}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> tried;
    nusk_core::LogCapture cap;
    auto song = ws::pick_active_song(c.setlist, [&](std::string_view id) -> nusk_core::Result<songs::Song> {
      tried.emplace_back(id);
      if (!id.starts_with("g")) return nusk_core::Error(fmt::format("Song not found: {}", id));
      songs::Song s;
      s.id = std::string(id);
      s.name = "Song " + s.id;
      return s;
    });
    EXPECT_EQ(song ? std::optional(song->id) : std::nullopt, c.picked);
    EXPECT_EQ(tried, c.tried);
    std::vector<std::string> warned;
    const bool changed = c.setlist.active_song_id && c.picked != c.setlist.active_song_id;
    if (changed && c.picked)
      warned.push_back(" WARN nusk_ws_server::songs: The active song x of setlist 'S' cannot be read (Song not found: "
                       "x); making 'Song " + *c.picked + "' (" + *c.picked + ") active");
    if (changed && !c.picked)
      warned.push_back(" WARN nusk_ws_server::songs: The active song x of setlist 'S' cannot be read (Song not found: "
                       "x), nor can any other of its songs; no song is active");
    EXPECT_EQ(cap.entries(), warned);
  }
}
