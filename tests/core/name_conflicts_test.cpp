// Saving never takes what another entry owns: renaming a setlist onto a stored setlist's name, or
// saving over a file that cannot be read, is refused as a name conflict with every file left as it
// was; and names up to the file-name limit save, with nothing left behind when a save fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/templates.hpp"
#include "support/temp_home.hpp"

namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
namespace tpl = nusk_core::templates;
using nusk_test::TempHome;
namespace fs = std::filesystem;

namespace {

songs::Song make_song(std::string id, std::string name) {
  songs::Song s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.created_at = s.updated_at = "2025-03-14T19:30:05.123+00:00";
  s.channel_names = {"Vox"};
  s.bus_names = {"FOH"};
  return s;
}

tpl::SessionTemplate make_template(std::string name) {
  tpl::SessionTemplate t;
  t.name = std::move(name);
  t.channel_names = {"Vox"};
  t.bus_names = {"FOH"};
  return t;
}

// Every regular file under the data folder with its content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace

using NoOverwrite = TempHome;

TEST_F(NoOverwrite, RenamingASetlistOntoAStoredNameIsRefused) {
  ASSERT_TRUE(songs::save_named_setlist({"A", {"a"}, std::nullopt}).ok());
  ASSERT_TRUE(songs::save_named_setlist({"B", {"b1", "b2"}, "b2"}).ok());
  write(paths::setlist_file_path("Damaged"), "{");
  const auto before = snapshot(nusk());
  for (const char* target : {"B", "Damaged"}) {
    auto r = songs::rename_named_setlist("A", target);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_TRUE(paths::is_name_conflict(r.error())) << r.error().message;
    EXPECT_EQ(snapshot(nusk()), before) << target;
  }
  EXPECT_EQ(songs::rename_named_setlist("A", "B").error().message,
            "Setlist name 'B' is already used by the setlist 'B'");
  EXPECT_EQ(songs::rename_named_setlist("A", "Damaged").error().message,
            "Setlist name 'Damaged' is already used by ~/NUSK/setlists/Damaged.json, which cannot be read");
  // A name sharing the old file (it sanitises alike) is this very setlist: the rename goes ahead.
  auto same_file = songs::rename_named_setlist("A", "A");
  ASSERT_TRUE(same_file.ok()) << same_file.error().message;
  auto moved = songs::rename_named_setlist("A", "C");
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  EXPECT_FALSE(paths::exists(paths::setlist_file_path("A")));
  EXPECT_EQ(songs::load_named_setlist("B")->song_ids, (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(NoOverwrite, AnUnreadableFileAtTheTargetIsTaken) {
  struct Case {
    const char* kind;
    fs::path file;
    std::function<nusk_core::Status()> save;
  } cases[] = {
      {"Song", paths::song_file_path("S"), [] { return songs::save_song(make_song("id-s", "S")); }},
      {"Template", paths::template_file_path("T"),
       [] {
         auto t = make_template("T");
         return tpl::save_template(t);
       }},
      {"Setlist", paths::setlist_file_path("L"), [] { return songs::save_named_setlist({"L", {}, std::nullopt}); }},
  };
  for (const auto& c : cases) {
    for (const char* content : {"{", "{\"id\": 1}", "\xff\xfe"}) {
      write(c.file, content);
      auto st = c.save();
      ASSERT_FALSE(st.ok()) << c.kind << " " << content;
      EXPECT_TRUE(paths::is_name_conflict(st.error())) << st.error().message;
      EXPECT_EQ(st.error().message.rfind(std::string(c.kind) + " name '", 0), 0u) << st.error().message;
      EXPECT_NE(st.error().message.find("which cannot be read"), std::string::npos) << st.error().message;
      EXPECT_EQ(read(c.file), content) << c.kind;
    }
    fs::remove(c.file);
    EXPECT_TRUE(c.save().ok()) << c.kind;  // the same save once the file is gone
  }
}

TEST_F(NoOverwrite, NamesUpToTheFileNameLimitSave) {
  // 80 three-byte characters and ten letters: 250 bytes, with ".json" the longest file name (255).
  std::string longest;
  for (int i = 0; i < 80; ++i) longest += "\xe6\xad\x8c";  // 歌
  longest += "abcdefghij";
  ASSERT_EQ(longest.size(), 250u);

  ASSERT_TRUE(songs::save_song(make_song("id-long", longest)).ok());
  auto song = songs::load_song("id-long");
  ASSERT_TRUE(song.ok()) << song.error().message;
  EXPECT_EQ(song->name, longest);
  ASSERT_TRUE(songs::save_named_setlist({longest, {"id-long"}, std::nullopt}).ok());
  EXPECT_EQ(songs::load_named_setlist(longest)->name, longest);
  auto t = make_template(longest);
  ASSERT_TRUE(tpl::save_template(t).ok());
  EXPECT_EQ(tpl::load_template(t.id)->name, longest);

  // One byte more is too long for the song file: refused before anything is made.
  const std::string too_long = longest + "k";
  auto st = songs::save_song(make_song("id-over", too_long));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(paths::is_name_too_long(st.error()));
  EXPECT_EQ(st.error().message,
            "Song name is too long for the file system: it makes a file or folder name of 256 bytes, and at most "
            "255 are allowed");
  EXPECT_FALSE(paths::exists_no_follow(paths::song_dir(too_long)));
  // A failed save into an existing song folder leaves that folder and its song alone.
  paths::set_atomic_rename_failure_for_tests(EIO);
  auto again = make_song("id-long", longest);
  again.updated_at = "later";
  EXPECT_FALSE(songs::save_song(again).ok());
  paths::set_atomic_rename_failure_for_tests(0);
  EXPECT_EQ(songs::load_song("id-long")->updated_at, song->updated_at);
}
