// A song's deletion is all or nothing: a step that fails undoes the ones before it (the library
// byte for byte as it was), and a crash between any two steps leaves the song whole (perhaps out
// of the setlists already) or gone from every setlist, with what was set aside removed by the
// start-up clean-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "core/data_folder.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/step_hooks.hpp"
#include "support/song_records.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
using songs::DeleteStep;

using nusk_test::make_song;

class SongDelete : public nusk_test::TempHome {
 protected:
  // "Doomed" with media in every folder, also stored a second time in a folder of its own (what
  // an earlier fault can leave); "Keeper" beside it; the setlist in use and another one name
  // Doomed, a third does not.
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(paths::ensure_nusk_dir().ok());
    ASSERT_TRUE(songs::save_song(make_song("doomed", "Doomed")).ok());
    ASSERT_TRUE(songs::save_song(make_song("keeper", "Keeper")).ok());
    for (const char* f : {"backtracks/a.wav", "backtracks/b.wav", "midi/m.mid", "regions/r.csv", "recordings/take.wav"})
      write(paths::song_dir("Doomed") / f, std::string("media ") + f);
    write(paths::song_dir("Keeper") / "backtracks" / "k.wav", "keeper's");
    write(nusk() / "songs" / "Stray" / "Stray.json", *songs::song_to_json_pretty(make_song("doomed", "Doomed")));
    ASSERT_TRUE(songs::save_named_setlist(current_).ok());
    ASSERT_TRUE(songs::save_named_setlist({"Encore", {"keeper", "doomed"}, "doomed"}).ok());
    ASSERT_TRUE(songs::save_named_setlist({"Other", {"keeper"}, "keeper"}).ok());
  }

  // The setlists that name the song, in their ids or as their active song.
  static std::vector<std::string> setlists_naming(const std::string& id) {
    std::vector<std::string> out;
    const auto names = songs::list_setlist_names();
    for (const auto& name : *names) {
      auto s = songs::load_named_setlist(name);
      if (std::find(s->song_ids.begin(), s->song_ids.end(), id) != s->song_ids.end() || s->active_song_id == id)
        out.push_back(name);
    }
    return out;
  }

  // The deletion of Doomed as the program makes it: its files found, then deleted.
  static nusk_core::Result<songs::SongDeletion> delete_doomed(bool files, const songs::Setlist& current) {
    auto found = songs::find_song_files("doomed");
    if (!found) return found.take_error();
    return songs::delete_song(std::move(*found), files, current);
  }

  const songs::Setlist current_{"Gig", {"doomed", "keeper"}, "doomed"};
};

// A hook that fails the `nth` time (counting from 1) `step` is about to be taken.
std::function<int(DeleteStep)> fail_at(DeleteStep step, int nth) {
  auto seen = std::make_shared<int>(0);
  return [=](DeleteStep s) { return s == step && ++*seen == nth ? ENOSPC : 0; };
}

TEST_F(SongDelete, AStepThatFailsLeavesTheLibraryAsItWas) {
  struct Case {
    const char* what;
    DeleteStep step;
    int nth;
  };
  const std::vector<Case> cases = {
      {"the first setlist file", DeleteStep::WriteSetlist, 1},
      {"the second setlist file", DeleteStep::WriteSetlist, 2},
      {"the setlist in use", DeleteStep::SaveCurrentSetlist, 1},
      {"the first move aside", DeleteStep::SetAside, 1},
      {"the second move aside", DeleteStep::SetAside, 2},
  };
  const auto before = tree(nusk());
  for (bool files : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (files ? " (with its files)" : " (its file only)"));
      nusk_core::set_step_hook_for_tests<DeleteStep>(fail_at(c.step, c.nth));
      auto deleted = delete_doomed(files, current_);
      ASSERT_FALSE(deleted.ok());
      EXPECT_EQ(deleted.error().message, "No space left on device (os error 28)");
      EXPECT_EQ(tree(nusk()), before);
    }
  }
  // A disk that takes no file at all: the first setlist write fails the same way.
  nusk_core::set_step_hook_for_tests<DeleteStep>({});
  paths::set_atomic_rename_failure_for_tests(ENOSPC);
  EXPECT_FALSE(delete_doomed(true, current_).ok());
  paths::set_atomic_rename_failure_for_tests(0);
  EXPECT_EQ(tree(nusk()), before);
}

// The data folder as a crash before each step leaves it (and after the last), started again: the
// clean-up removes what was set aside, and the song is whole or gone.
TEST_F(SongDelete, ACrashBetweenAnyTwoStepsLeavesTheSongWholeOrGone) {
  const auto before = tree(nusk());
  for (bool files : {true, false}) {
    SCOPED_TRACE(files ? "with its files" : "its file only");
    auto crash = snapshots();
    nusk_core::set_step_hook_for_tests<DeleteStep>([&](DeleteStep s) {
      crash.take("before step " + std::to_string(static_cast<int>(s)));
      return 0;
    });
    auto deleted = delete_doomed(files, current_);
    ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    crash.take("before the removal of what was set aside");
    songs::remove_set_aside(*deleted);
    crash.take("done");
    nusk_core::set_step_hook_for_tests<DeleteStep>({});
    const auto& steps = crash.moments();
    // Two setlist files, the setlist in use, two moves aside, two removals, and the two extra
    // snapshots.
    EXPECT_EQ(steps.size(), 9u);

    bool seen_gone = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("crash " + steps[i]);
      crash.restore(i);
      paths::remove_crash_leftovers();
      const auto after = tree(nusk());
      for (const auto& [rel, bytes] : after) {
        const std::string name = fs::path(rel).filename().string();
        EXPECT_FALSE(name.starts_with(".tmp-") || name.starts_with(".deleted-")) << rel << " survived the clean-up";
      }
      // The other song is untouched.
      for (const char* rel : {"songs/Keeper/Keeper.json", "songs/Keeper/backtracks/k.wav"}) {
        EXPECT_EQ(after.at(rel), before.at(rel));
      }
      auto found = songs::find_song("doomed");
      if (found) {
        // Whole: its file and every media file as they were, only the setlists (and the stray
        // copy, which goes first) may have changed.
        EXPECT_FALSE(seen_gone) << "the song came back";
        for (const auto& [rel, bytes] : before) {
          if (!rel.starts_with("songs/") || rel.starts_with("songs/Stray")) continue;
          EXPECT_EQ(after.count(rel) ? after.at(rel) : "<missing>", bytes) << rel;
        }
        continue;
      }
      seen_gone = true;
      EXPECT_EQ(found.error().message, "Song not found: doomed");
      EXPECT_EQ(setlists_naming("doomed"), std::vector<std::string>{});
      EXPECT_EQ(after.count("songs/Stray/Stray.json"), 0u);
      if (files) {
        EXPECT_EQ(after.count("songs/Doomed"), 0u);
        EXPECT_EQ(after.count("songs/Stray"), 0u);
      } else {
        // The folder and its media stay, without a song file.
        EXPECT_EQ(after.count("songs/Doomed/Doomed.json"), 0u);
        EXPECT_EQ(after.at("songs/Doomed/backtracks/a.wav"), before.at("songs/Doomed/backtracks/a.wav"));
      }
    }
    EXPECT_TRUE(seen_gone);
    // Back to the library as it was, for the other round.
    crash.restore(0);
    ASSERT_EQ(tree(nusk()), before);
  }
}

// A set-aside folder that cannot be removed: the song is deleted all the same (it is never found
// again), the failure is logged, and the next start's clean-up removes it.
TEST_F(SongDelete, WhatCannotBeRemovedAfterwardsGoesAtTheNextStart) {
  nusk_core::set_step_hook_for_tests<DeleteStep>(
      [](DeleteStep s) { return s == DeleteStep::RemoveSetAside ? EACCES : 0; });
  nusk_core::LogCapture log;
  auto deleted = delete_doomed(true, current_);
  ASSERT_TRUE(deleted.ok());
  songs::remove_set_aside(*deleted);
  nusk_core::set_step_hook_for_tests<DeleteStep>({});
  ASSERT_EQ(deleted->set_aside.size(), 2u);
  size_t warned = 0;
  for (const auto& e : log.entries())
    warned += e.starts_with(" WARN nusk_core::songs: Could not remove ~/NUSK/songs/.deleted-") &&
              e.ends_with(", what remains of a deleted song: Permission denied (os error 13); it goes at the next start");
  EXPECT_EQ(warned, 2u);
  for (const auto& p : deleted->set_aside) EXPECT_TRUE(fs::exists(p / "Doomed.json") || fs::exists(p / "Stray.json"));
  EXPECT_EQ(songs::find_song("doomed").error().message, "Song not found: doomed");
  EXPECT_EQ(delete_doomed(true, current_).error().message, "Song not found: doomed");
  EXPECT_EQ(paths::remove_crash_leftovers(), 2u);
  for (const auto& p : deleted->set_aside) EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(songs::find_song("keeper").ok());
}

}  // namespace
