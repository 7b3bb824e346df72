/*
 * Checks how setlists are read from JSON and how they are listed, loaded, saved, renamed and
 * deleted as files under `setlists`. The disk tests lay out files, either by hand with `write` or
 * through `save_named_setlist`, then call the `songs` functions and compare three things: the
 * result, what is on disk and the captured log lines. A name is turned into a file name, and
 * different names can lead to the same file; much of what is tested follows from that. A
 * `LogCapture` is opened after the set-up saves where their log lines would otherwise mix with the
 * ones under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/step_hooks.hpp"
#include "support/temp_home.hpp"

namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
using nusk_core::LogCapture;
using nusk_test::TempHome;
namespace fs = std::filesystem;

// The object form takes `session_ids` and `active_session_id` as other spellings of `song_ids` and
// `active_song_id`, and passes over unknown keys such as `extra`. The array form goes by position:
// name, ids, active song.
TEST(SetlistJson, AliasesArraysAndErrors) {
  auto a = songs::setlist_from_json(R"({"name":"G","session_ids":["1","2"],"active_session_id":"2"})");
  auto b = songs::setlist_from_json(R"({"name":"G","song_ids":["1","2"],"active_song_id":"2","extra":[1]})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  auto arr = songs::setlist_from_json(R"(["G",["1"],null])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->active_song_id, std::nullopt);

  // `start` is only the beginning of the expected message, since a position may follow it. An
  // alias and its main spelling count as one field, even when the first value was null, and the
  // message names the main spelling. The array form needs all three elements, though an object may
  // leave out the active song.
  struct Case {
    const char* text;
    const char* start;
  } cases[] = {
      {R"({"name":"G","song_ids":[],"session_ids":[]})", "duplicate field `song_ids`"},
      {R"({"name":"G","song_ids":[],"active_session_id":null,"active_song_id":"x"})",
       "duplicate field `active_song_id`"},
      {R"({"name":"G"})", "missing field `song_ids`"},
      {R"({"song_ids":[]})", "missing field `name`"},
      {R"(["G",[]])", "invalid length 2, expected struct Setlist with 3 elements"},
      {R"(["G",[],null,1])", "trailing characters"},
      {R"(5)", "invalid type: integer `5`, expected struct Setlist"},
  };
  for (const auto& c : cases) {
    auto r = songs::setlist_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // `rfind(x, 0)` can match at index 0 only, so a result of 0 means "starts with x".
    EXPECT_EQ(r.error().message.rfind(c.start, 0), 0u) << r.error().message;
  }
}

using Setlists = TempHome;

// A missing folder is a normal state: both listings succeed with nothing in them and deleting
// succeeds, all without a log line. Loading is the one call here that reports an error.
TEST_F(Setlists, NoFolderMeansEmptyListsAndNotFound) {
  LogCapture cap;
  EXPECT_TRUE(songs::list_setlist_names()->empty());
  EXPECT_TRUE(songs::list_setlist_info()->empty());
  EXPECT_TRUE(cap.entries().empty());
  EXPECT_EQ(songs::load_named_setlist("Gig").error().message, "Setlist not found: Gig");
  EXPECT_TRUE(songs::delete_named_setlist("Gig").ok());
  EXPECT_TRUE(cap.entries().empty());
}

// Ten files go in: five are listed, three are left out with a WARN each, and `Caps.JSON` and
// `notes.txt` are passed over silently, as the extension must be exactly `.json`. Bytewise order
// puts capitals first, so "Zebra" (Z is 0x5A) comes before "apple" (a is 0x61), and "Set" before
// the longer "Set 2".
TEST_F(Setlists, ListingSkipsLogsAndSortsBytewise) {
  const fs::path dir = nusk() / "setlists";
  write(dir / "Zebra.json", R"({"name":"Zebra","song_ids":["a"]})");
  write(dir / "apple.json", R"({"name":"apple","song_ids":[]})");
  write(dir / "Set 2.json", R"({"name":"Set 2","song_ids":["a","b"]})");
  write(dir / "Set.json", R"({"name":"Set","song_ids":[]})");
  write(dir / "Friday.json", R"({"name":"","song_ids":[]})");
  write(dir / "Caps.JSON", R"({"name":"Caps","song_ids":[]})");
  write(dir / "notes.txt", "x");
  write(dir / "dup.json", R"({"name":"Dup","song_ids":[],"session_ids":[]})");
  write(dir / "nosongs.json", R"({"name":"NoSongs"})");
  // The byte 0xFF occurs nowhere in valid UTF-8, so this file fails while being read, before any
  // parsing, and gets the "Failed to read" wording.
  write(dir / "bad.json", "\xff");
  LogCapture cap;
  auto names = songs::list_setlist_names();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"Friday", "Set", "Set 2", "Zebra", "apple"}));
  auto entries = cap.entries();
  ASSERT_EQ(entries.size(), 3u);
  // Directory order is not fixed, so the lines are sorted before being indexed. "Failed to parse"
  // sorts before "Failed to read", which puts `bad.json` last.
  std::sort(entries.begin(), entries.end());
  // Column 41 is the closing quote of the second key: `"session_ids"` fills columns 29 to 41 of
  // that line. The message still calls the field `song_ids`.
  EXPECT_EQ(entries[0], " WARN nusk_core::songs: Failed to parse setlist ~/NUSK/setlists/dup.json: duplicate field "
                        "`song_ids` at line 1 column 41");
  EXPECT_EQ(entries[1].rfind(" WARN nusk_core::songs: Failed to parse setlist ~/NUSK/setlists/nosongs.json: "
                             "missing field `song_ids`",
                             0),
            0u);
  EXPECT_EQ(entries[2], " WARN nusk_core::songs: Failed to read setlist ~/NUSK/setlists/bad.json: stream did "
                        "not contain valid UTF-8");
  auto infos = songs::list_setlist_info();
  ASSERT_TRUE(infos.ok());
  EXPECT_EQ(*infos, (std::vector<songs::SetlistInfo>{
                        {"Friday", 0}, {"Set", 0}, {"Set 2", 2}, {"Zebra", 1}, {"apple", 0}}));
  EXPECT_EQ(*songs::setlist_info_to_json((*infos)[2]), R"({"name":"Set 2","song_count":2})");

  // Loading by name reads the name's own file; an empty stored name takes the given one.
  EXPECT_EQ(songs::load_named_setlist("Friday")->name, "Friday");
  EXPECT_EQ(songs::load_named_setlist("Gig").error().message, "Setlist not found: Gig");
}

// A setlist file copied or renamed by hand with the name inside left as it was: listed, loaded and
// saved under its file's name, so the copy's changes go into the copy and the setlist it was
// copied from keeps its songs. A stored name that leads to its file stays ("AC/DC" in AC_DC.json).
TEST_F(Setlists, AFileCopiedByHandGoesByItsFileName) {
  const fs::path dir = nusk() / "setlists";
  ASSERT_TRUE(songs::save_named_setlist({"Main", {"a", "b", "c"}, "a"}).ok());
  ASSERT_TRUE(songs::save_named_setlist({"AC/DC", {"x"}, std::nullopt}).ok());
  // The name inside leads to `Main.json`, not to this file, so the file's own name has to win.
  write(dir / "Backup.json", R"({"name":"Main","song_ids":["a"],"active_song_id":null})");
  write(dir / "Tour.json", R"({"name":"Third","song_ids":["t"],"active_song_id":null})");  // renamed by hand

  // "AC/DC" is stored in `AC_DC.json` but listed as written inside, because that name does lead to
  // its file.
  EXPECT_EQ(*songs::list_setlist_names(), (std::vector<std::string>{"AC/DC", "Backup", "Main", "Tour"}));
  auto copy = songs::load_named_setlist("Backup");
  ASSERT_TRUE(copy.ok()) << copy.error().message;
  EXPECT_EQ(copy->name, "Backup");
  copy->active_song_id = "a";
  // The save goes by `copy->name`. Had loading left "Main" there, this would overwrite `Main.json`
  // and cut its three songs down to one.
  ASSERT_TRUE(songs::save_named_setlist(*copy).ok());
  EXPECT_EQ(songs::load_named_setlist("Main")->song_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(songs::load_named_setlist("Backup")->active_song_id, "a");
  EXPECT_EQ(songs::load_named_setlist("Tour")->name, "Tour");
  EXPECT_EQ(songs::load_named_setlist("AC/DC")->name, "AC/DC");
  // The name left inside `Tour.json` is no second way to reach it, even though no other setlist is
  // called "Third".
  EXPECT_EQ(songs::load_named_setlist("Third").error().message, "Setlist not found: Third");
  // Renamed and deleted by that name too; the setlist it was copied from stays.
  ASSERT_TRUE(songs::rename_named_setlist("Tour", "Tour 2027").ok());
  EXPECT_TRUE(songs::delete_named_setlist("Backup").ok());
  EXPECT_EQ(*songs::list_setlist_names(), (std::vector<std::string>{"AC/DC", "Main", "Tour 2027"}));
  EXPECT_EQ(songs::load_named_setlist("Tour 2027")->song_ids, std::vector<std::string>{"t"});
}

// Files copied by hand under names the program never makes: neither the name inside nor the file's
// name leads to them, so they are not listed (a WARN once each, with a name to give the file); the
// setlist they were copied from is listed, loaded and deleted alone.
TEST_F(Setlists, FilesNoNameLeadsToAreNotListedAndNamedOnce) {
  const fs::path dir = nusk() / "setlists";
  ASSERT_TRUE(songs::save_named_setlist({"Gig", {"a", "b"}, "a"}).ok());
  // The exact bytes are kept so that the copies can be shown untouched after "Gig" is deleted.
  const std::string copy = read(dir / "Gig.json");
  write(dir / "Gig (copy).json", copy);
  write(dir / "Gig.bak.json", copy);
  // "Gig (copy)" would become "Gig copy", but this file holds that name already, so the WARN has
  // to offer "Gig copy 2" instead.
  write(dir / "Gig copy.json", R"({"name":"Gig copy","song_ids":[]})");  // the first name to give is taken
  write(dir / "(1).json", R"({"name":"","song_ids":[]})");

  LogCapture cap;
  EXPECT_EQ(*songs::list_setlist_names(), (std::vector<std::string>{"Gig", "Gig copy"}));
  EXPECT_EQ(*songs::list_setlist_info(), (std::vector<songs::SetlistInfo>{{"Gig", 2}, {"Gig copy", 0}}));
  // All three calls come before the log is read: however many of them meet the unlisted files,
  // each file may be named only once.
  songs::name_unlisted_setlist_files();
  auto warned = cap.entries();
  // Sorted for a fixed order: "(" comes before "G", and the space in "Gig (copy)" (0x20) before
  // the dot in "Gig.bak" (0x2E).
  std::sort(warned.begin(), warned.end());
  const std::string head = " WARN nusk_core::songs: Setlist file ~/NUSK/setlists/";
  EXPECT_EQ(warned, (std::vector<std::string>{
                        head + "(1).json is not listed: neither its name '' nor its file name leads to it; "
                               "rename the file to '1.json' to use it",
                        head + "Gig (copy).json is not listed: neither its name 'Gig' nor its file name leads to "
                               "it; rename the file to 'Gig copy 2.json' to use it",
                        head + "Gig.bak.json is not listed: neither its name 'Gig' nor its file name leads to it; "
                               "rename the file to 'Gig bak.json' to use it"}));

  EXPECT_EQ(songs::load_named_setlist("Gig")->song_ids, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(songs::delete_named_setlist("Gig").ok());
  EXPECT_FALSE(fs::exists(dir / "Gig.json"));
  EXPECT_EQ(read(dir / "Gig (copy).json"), copy);
  EXPECT_EQ(read(dir / "Gig.bak.json"), copy);
  // With `Gig.json` gone, the copies that still say "Gig" inside do not step into its place.
  EXPECT_EQ(*songs::list_setlist_names(), std::vector<std::string>{"Gig copy"});
  EXPECT_EQ(songs::load_named_setlist("Gig").error().message, "Setlist not found: Gig");
  EXPECT_TRUE(songs::delete_named_setlist("Gig").ok());  // no file: nothing to do
  EXPECT_EQ(read(dir / "Gig (copy).json"), copy);
  // Four lines are the three WARNs plus the INFO of the delete that removed `Gig.json`. The later
  // listing and the second delete add nothing.
  EXPECT_EQ(cap.entries().size(), 4u) << "no file is named twice while the program runs";

  // Given the file name the WARN suggests, the copy is listed under it.
  fs::rename(dir / "Gig.bak.json", dir / "Gig bak.json");
  // The file still says "Gig" inside and no `Gig.json` exists now, yet it is listed by its file
  // name.
  EXPECT_EQ(*songs::list_setlist_names(), (std::vector<std::string>{"Gig bak", "Gig copy"}));
}

// A replacement of the current setlist keeps what the setlist holds and adds only songs the library
// has; the library is asked once per id it does not hold.
TEST(SetlistUpdate, KeepsWhatItHoldsAndAddsOnlySongsTheLibraryHas) {
  // The name always comes from here in these cases: whether "X" or an empty name is sent, the
  // stored one is "Show".
  const songs::Setlist current{"Show", {"o", "held"}, "o"};
  struct Case {
    const char* what;
    songs::Setlist sent;
    songs::Setlist stored;
    std::vector<std::string> left_out;
  };
  // An active id that is neither held nor in the library falls back to the current one, "o",
  // provided "o" is in the new list; if it is not, there is no active song. An active id sent
  // outright is kept even when it is not listed, as long as it is held or in the library.
  const Case cases[] = {
      {"a deleted id", {"X", {"o", "gone"}, "o"}, {"Show", {"o"}, "o"}, {"gone"}},
      {"a known id added, repeats as sent", {"", {"k", "o", "k", "held", "o"}, "k"},
       {"Show", {"k", "o", "k", "held", "o"}, "k"}, {}},
      {"an id held but gone from the library stays", {"", {"held"}, "held"}, {"Show", {"held"}, "held"}, {}},
      {"unknown active: the one the setlist had", {"", {"held", "o"}, "gone"}, {"Show", {"held", "o"}, "o"},
       {"gone"}},
      {"unknown active, the one it had not listed: none", {"", {"k"}, "gone"}, {"Show", {"k"}, std::nullopt},
       {"gone"}},
      {"active held but not listed", {"", {"k"}, "o"}, {"Show", {"k"}, "o"}, {}},
      {"active in the library but not listed", {"", {"o"}, "k"}, {"Show", {"o"}, "k"}, {}},
      {"no active song", {"", {"o"}, std::nullopt}, {"Show", {"o"}, std::nullopt}, {}},
      {"an unknown id repeated, asked once", {"", {"gone", "o", "gone"}, "gone"}, {"Show", {"o"}, "o"}, {"gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> asked;
    LogCapture cap;
    // The library here has "k" alone, so "o" and "held" can only get through because the current
    // setlist holds them.
    const auto stored = songs::checked_setlist_update(current, c.sent, [&](std::string_view id) {
      asked.emplace_back(id);
      return id == "k";
    });
    EXPECT_EQ(stored, c.stored);
    // One INFO line is expected per id left out, not per occurrence: "gone" sent twice in the list
    // and once more as the active song is logged once.
    std::vector<std::string> logged;
    for (const auto& id : c.left_out)
      logged.push_back(" INFO nusk_core::songs: Setlist 'Show': left out song " + id +
                       ", which the library does not have");
    EXPECT_EQ(cap.entries(), logged);
    // `adjacent_find` sees only neighbouring repeats, so equal ids must first be brought together.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end()) << "each id asked once";
    // Ids the setlist already holds must never be put to the library.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "o") + std::count(asked.begin(), asked.end(), "held"), 0);
  }
}

TEST_F(Setlists, SaveWritesTheFileFormAndLogs) {
  LogCapture cap;
  ASSERT_TRUE(songs::save_named_setlist({"Gig/1", {"a", "b"}, std::nullopt}).ok());
  // The slash becomes an underscore in the file name only; the name inside keeps it. The text is
  // indented by two spaces, writes a missing active song as null and has no line break at the end.
  EXPECT_EQ(read(nusk() / "setlists" / "Gig_1.json"),
            "{\n  \"name\": \"Gig/1\",\n  \"song_ids\": [\n    \"a\",\n    \"b\"\n  ],\n  \"active_song_id\": null\n}");
  // Saving does not check the active song against the list: "a" is written although the list is
  // empty.
  ASSERT_TRUE(songs::save_named_setlist({"Empty", {}, "a"}).ok());
  EXPECT_EQ(read(nusk() / "setlists" / "Empty.json"),
            "{\n  \"name\": \"Empty\",\n  \"song_ids\": [],\n  \"active_song_id\": \"a\"\n}");
  EXPECT_EQ(cap.entries(), (std::vector<std::string>{" INFO nusk_core::songs: Saved setlist 'Gig/1' (2 songs)",
                                                     " INFO nusk_core::songs: Saved setlist 'Empty' (0 songs)"}));
  auto back = songs::load_named_setlist("Gig/1");
  EXPECT_EQ(back->active_song_id, std::nullopt);
}

// "Gig?", "Gig!" and "Gig." all lead to one file. Whoever is stored there owns it, and saving,
// deleting or renaming under another of these names must fail without changing it.
TEST_F(Setlists, NamesThatSanitiseAlikeNeverClobberEachOther) {
  ASSERT_TRUE(songs::save_named_setlist({"Gig?", {"a"}, std::nullopt}).ok());
  auto st = songs::save_named_setlist({"Gig!", {"b"}, std::nullopt});
  ASSERT_FALSE(st.ok());
  // A conflict can be told from other failures by the error itself, without comparing message
  // text.
  EXPECT_TRUE(paths::is_name_conflict(st.error()));
  EXPECT_EQ(st.error().message, "Setlist name 'Gig!' is already used by the setlist 'Gig?'");
  // Deleting the other name is refused and leaves the file of the setlist that owns it.
  auto del = songs::delete_named_setlist("Gig!");
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message, "The setlist file of 'Gig!' holds the setlist 'Gig?'; nothing was deleted");
  EXPECT_EQ(songs::load_named_setlist("Gig?")->song_ids, std::vector<std::string>{"a"});
  // Renaming another setlist onto that file is refused, and the old one stays.
  ASSERT_TRUE(songs::save_named_setlist({"Other", {"c"}, std::nullopt}).ok());
  auto r = songs::rename_named_setlist("Other", "Gig.");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(paths::is_name_conflict(r.error()));
  // The refusal has to come before the old file is removed, or "Other" would be lost with nowhere
  // to go.
  EXPECT_TRUE(songs::load_named_setlist("Other").ok());
  EXPECT_EQ(songs::load_named_setlist("Gig?")->song_ids, std::vector<std::string>{"a"});
}

TEST_F(Setlists, RenameMovesTheFileAndTheMarker) {
  ASSERT_TRUE(songs::save_named_setlist({"Main", {"a"}, "a"}).ok());
  ASSERT_TRUE(songs::save_named_setlist({"Side", {}, std::nullopt}).ok());
  // The marker names the setlist last used. It must follow when that setlist is renamed and stay
  // put when another one is.
  ASSERT_TRUE(paths::write_last_setlist("Main").ok());
  LogCapture cap;
  auto r = songs::rename_named_setlist("Main", "Tour");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (songs::Setlist{"Tour", {"a"}, "a"}));
  EXPECT_FALSE(fs::exists(nusk() / "setlists" / "Main.json"));
  EXPECT_EQ(songs::load_named_setlist("Tour")->name, "Tour");
  EXPECT_EQ(paths::read_last_setlist(), "Tour");
  // The new file is saved before the old one is deleted, so the songs are on disk at every moment
  // in between.
  EXPECT_EQ(cap.entries(), (std::vector<std::string>{" INFO nusk_core::songs: Saved setlist 'Tour' (1 songs)",
                                                     " INFO nusk_core::songs: Deleted setlist 'Main'",
                                                     " INFO nusk_core::songs: Renamed setlist 'Main' \u2192 'Tour'"}));

  ASSERT_TRUE(songs::rename_named_setlist("Side", "B-Side").ok());
  // "Side" was not the marked setlist, so its rename leaves the marker alone.
  EXPECT_EQ(paths::read_last_setlist(), "Tour");

  // Same file: one file, now with the new name; no delete.
  ASSERT_TRUE(songs::save_named_setlist({"Gig?", {}, std::nullopt}).ok());
  cap.clear();
  ASSERT_TRUE(songs::rename_named_setlist("Gig?", "Gig!").ok());
  EXPECT_EQ(songs::load_named_setlist("Gig!")->name, "Gig!");
  // Old and new name share one file here, so a delete step would remove what was just saved; no
  // "Deleted" line may appear.
  EXPECT_EQ(cap.entries(), (std::vector<std::string>{" INFO nusk_core::songs: Saved setlist 'Gig!' (0 songs)",
                                                     " INFO nusk_core::songs: Renamed setlist 'Gig?' \u2192 'Gig!'"}));
  EXPECT_EQ(songs::rename_named_setlist("Nope", "X").error().message, "Setlist not found: Nope");
}

TEST_F(Setlists, DeleteLogsWithTheGivenName) {
  ASSERT_TRUE(songs::save_named_setlist({"Gig", {}, std::nullopt}).ok());
  LogCapture cap;
  ASSERT_TRUE(songs::delete_named_setlist("Gig").ok());
  EXPECT_FALSE(fs::exists(nusk() / "setlists" / "Gig.json"));
  EXPECT_EQ(cap.entries(), std::vector<std::string>{" INFO nusk_core::songs: Deleted setlist 'Gig'"});
}

// A step of a rename that fails undoes the ones before it: the files and the last-used marker byte
// for byte as they were, for a rename to another file and one to the same file.
TEST_F(Setlists, AFailedRenameStepPutsBackTheFilesAndTheMarker) {
  using Step = songs::SetlistRenameStep;
  ASSERT_TRUE(songs::save_named_setlist({"Main", {"a", "b"}, "b"}).ok());
  ASSERT_TRUE(songs::save_named_setlist({"Gig?", {"c"}, std::nullopt}).ok());
  struct Case {
    const char* from;
    const char* to;
    Step step;
  };
  // The pair "Gig?" and "Gig!" has no `RemoveOld` case, since both names lead to the same file and
  // there is no old one to remove.
  const Case cases[] = {
      {"Main", "Tour", Step::WriteNew},  {"Main", "Tour", Step::WriteMarker}, {"Main", "Tour", Step::RemoveOld},
      {"Gig?", "Gig!", Step::WriteNew},  {"Gig?", "Gig!", Step::WriteMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " failing at step " + std::to_string(static_cast<int>(c.step)));
    // The marker names the setlist (written with a line break, as by hand), so it moves with it.
    write(nusk() / ".last_setlist", std::string(c.from) + "\n");
    // Taken after the marker is written, so its line break is part of what must come back: a
    // marker restored as "Main" instead of "Main\n" would fail the comparison.
    const auto before = tree(nusk());
    // The hook returns an errno to make a step fail, or 0 to let it go on. It refers to the loop's
    // `c`, so it must be replaced or cleared before it could run again after the loop.
    nusk_core::set_step_hook_for_tests<Step>([&](Step s) { return s == c.step ? ENOSPC : 0; });
    auto r = songs::rename_named_setlist(c.from, c.to);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "No space left on device (os error 28)");
    EXPECT_EQ(tree(nusk()), before);
  }
  // With the hook cleared, the same rename goes through, which shows that the failed attempts left
  // nothing behind to block it.
  nusk_core::set_step_hook_for_tests<Step>({});
  ASSERT_TRUE(songs::rename_named_setlist("Main", "Tour").ok());
  // The last case wrote "Gig?\n" as the marker, so renaming "Main" does not move it. Reading it
  // back also drops the line break.
  EXPECT_EQ(paths::read_last_setlist(), "Gig?");
}
