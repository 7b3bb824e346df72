// Auto-save: the running mix and settings written back into the file of the song they belong to,
// keeping its id and creation time; nothing written while they belong to no song.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "support/temp_home.hpp"
#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "show/apply_song.hpp"
#include "show/autosave.hpp"
#include "show/song_changes.hpp"
#include "state_test_support.hpp"

namespace songs = nusk_core::songs;
namespace paths = nusk_core::paths;
using nusk_test::run_task;

namespace {

class StateAutoSave : public nusk_test::TempHome {
 protected:
  static std::vector<std::string> broadcast_texts(nusk_ws_server::BroadcastRx& rx) {
    std::vector<std::string> out;
    for (;;) {
      auto r = rx.try_recv();
      if (r.status != nusk_ws_server::BroadcastRx::Status::Ok) return out;
      out.push_back(*r.value->as_text()->text);
    }
  }
  std::vector<std::string> handler_log(const nusk_core::LogCapture& cap) {
    std::vector<std::string> out;
    for (auto& e : cap.entries())
      if (e.find("nusk_ws_server::handlers") != std::string::npos) out.push_back(e);
    return out;
  }
  // A stored song "Opener" made active in the start-up setlist, and a state over it whose settings
  // are Opener's (as start-up restores it).
  void SetUp() override {
    TempHome::SetUp();
    stored.id = "song-1";
    stored.name = "Opener";
    stored.created_at = stored.updated_at = "2020-05-01T10:00:00Z";
    stored.channel_names = {"Vox"};
    stored.regions_file = "old.csv";
    stored.mixer_state.channels.push_back({});
    stored.mixer_state.channels[0].name = "Vox";
    stored.mixer_state.channels[0].volume = 1.0f;
    ASSERT_TRUE(songs::save_song(stored));
    ASSERT_TRUE(songs::save_named_setlist({"Gig", {"song-1"}, "song-1"}));
    ASSERT_TRUE(paths::write_last_setlist("Gig"));
    rig = nusk_test::make_state(running_config(), stored.mixer_state);
  }
  static nusk_core::types::ServerConfig running_config() {
    auto cfg = nusk_test::test_config();
    cfg.channel_names = {"Vox"};
    cfg.regions_file = "running.csv";
    return cfg;
  }
  // A second song "Closer" in the setlist, and a new state over the library (start-up restored
  // Opener).
  void add_closer_and_restart() {
    songs::Song closer = stored;
    closer.id = "song-2";
    closer.name = "Closer";
    ASSERT_TRUE(songs::save_song(closer));
    ASSERT_TRUE(songs::save_named_setlist({"Gig", {"song-1", "song-2"}, "song-1"}));
    rig = nusk_test::make_state(running_config(), stored.mixer_state);
  }
  // Runs `step` under the show-operations lock, on the show record.
  void with_show(const std::function<void(nusk_ws_server::ShowRecord&)>& step) {
    auto& st = *rig.state;
    run_task([&st, &step]() -> nusk_ws_server::kit::Task<void> {
      auto show = co_await st.show_ops.lock();
      step(*show);
    }());
  }
  // The setlist names `id` as its active song without a load (as PUT /api/setlists/current does).
  void make_active(std::optional<std::string> id) { rig.state->song_index.lock_blocking()->setlist.active_song_id = id; }
  float stored_volume(const std::string& name) {
    auto song = songs::song_from_json(read(paths::song_file_path(name)));
    EXPECT_TRUE(song) << name;
    return song ? song->mixer_state.channels.at(0).volume : -1.0f;
  }
  songs::Song stored;
  nusk_test::StateRig rig;
};

}  // namespace

TEST_F(StateAutoSave, WritesTheRunningStateKeepingIdAndCreationTime) {
  rig.state->mixer_state.write_blocking()->channels[0].volume = 0.25f;
  rig.state->mixer_state.write_blocking()->channels[0].peak_l = 0.9f;
  nusk_core::LogCapture cap;
  run_task(rig.state->auto_save_active_song());
  auto saved = songs::song_from_json(read(paths::song_file_path("Opener")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, "song-1");
  EXPECT_EQ(saved->created_at, "2020-05-01T10:00:00Z");
  EXPECT_NE(saved->updated_at, "2020-05-01T10:00:00Z");
  EXPECT_EQ(saved->mixer_state.channels[0].volume, 0.25f);
  EXPECT_EQ(saved->mixer_state.channels[0].peak_l, 0.0f);
  EXPECT_EQ(saved->regions_file, "running.csv");  // the running configuration wins over the file
  auto log = handler_log(cap);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], " INFO nusk_ws_server::handlers: Auto-saved song 'Opener'");
  auto idx = rig.state->song_index.lock_blocking();
  EXPECT_EQ(idx->song_metas.at("song-1").updated_at, saved->updated_at);
}

// The active song's file replaced by hand with another song of the same name: the running mix
// is not written into that other song.
TEST_F(StateAutoSave, AFileThatNowHoldsAnotherSongIsLeftAlone) {
  songs::Song other = stored;
  other.id = "song-2";
  other.mixer_state.channels[0].volume = 0.5f;
  const std::string text = *songs::song_to_json_pretty(other);
  write(paths::song_file_path("Opener"), text);
  rig.state->mixer_state.write_blocking()->channels[0].volume = 0.25f;
  nusk_core::LogCapture cap;
  run_task(rig.state->auto_save_active_song());
  EXPECT_EQ(read(paths::song_file_path("Opener")), text);
  EXPECT_EQ(handler_log(cap), (std::vector<std::string>{
                                  " WARN nusk_ws_server::handlers: Auto-save: could not load song song-1: Song not "
                                  "found: song-1"}));
}

// A full disk: the file and the index stay as they were, the log says why, and every client is
// told which song's changes were not saved and why.
TEST_F(StateAutoSave, AFailedWriteLeavesFileAndIndexAsTheyWereAndIsTold) {
  const std::string before = read(paths::song_file_path("Opener"));
  const auto meta_before = rig.state->song_index.lock_blocking()->song_metas.at("song-1");
  rig.state->mixer_state.write_blocking()->channels[0].volume = 0.5f;
  auto rx = rig.state->broadcast_tx.subscribe();
  paths::set_atomic_rename_failure_for_tests(ENOSPC);
  nusk_core::LogCapture cap;
  run_task(rig.state->auto_save_active_song());
  paths::set_atomic_rename_failure_for_tests(0);
  auto log = handler_log(cap);
  ASSERT_EQ(log.size(), 1u);
  const std::string prefix = "ERROR nusk_ws_server::handlers: Auto-save failed for 'Opener': ";
  ASSERT_EQ(log[0].rfind(prefix, 0), 0u);
  EXPECT_EQ(read(paths::song_file_path("Opener")), before);
  EXPECT_EQ(rig.state->song_index.lock_blocking()->song_metas.at("song-1"), meta_before);
  const std::string cause = log[0].substr(prefix.size());
  EXPECT_NE(cause.find("No space left on device"), std::string::npos) << cause;
  EXPECT_EQ(broadcast_texts(rx),
            std::vector<std::string>{nusk_ws_server::protocol::serialize_msg(nusk_ws_server::protocol::ServerMessage{
                nusk_ws_server::protocol::ServerMessage::Error{"The changes to song 'Opener' were not saved: " + cause}})});
}

// The auto-save writes the running settings into the song they belong to, whatever the setlist
// names as active: a song id into that song after the setlist named another active song without
// a load (or none), leaving the other song's file as it was; after the running song's delete into
// no song, telling nobody.
TEST_F(StateAutoSave, WritesIntoTheSongWhoseSettingsRun) {
  struct Case {
    const char* what;
    std::function<void()> set_up;
    std::optional<std::string> written;  // the song whose file takes the running mix
  };
  const Case cases[] = {
      {"a song id, no song active",
       [&] {
         with_show([](nusk_ws_server::ShowRecord& show) { show.running_song = "song-1"; });
         make_active(std::nullopt);
       },
       "Opener"},
      {"a song id, another song made active without a load",
       [&] {
         with_show([](nusk_ws_server::ShowRecord& show) { show.running_song = "song-1"; });
         make_active("song-2");
       },
       "Opener"},
      {"the running song deleted",
       [&] {
         with_show([](nusk_ws_server::ShowRecord& show) { show.running_song = "song-1"; });
         auto deleted = run_task(nusk_ws_server::delete_stored_song(*rig.state, "song-1", false));
         ASSERT_TRUE(std::holds_alternative<nusk_ws_server::kit::Unit>(deleted));
         make_active("song-2");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(paths::song_file_path("Opener"), *songs::song_to_json_pretty(stored));
    add_closer_and_restart();
    c.set_up();
    const std::string closer = read(paths::song_file_path("Closer"));
    rig.state->mixer_state.write_blocking()->channels[0].volume = 0.25f;
    auto rx = rig.state->broadcast_tx.subscribe();
    nusk_core::LogCapture cap;
    run_task(rig.state->auto_save_active_song());
    EXPECT_EQ(read(paths::song_file_path("Closer")), closer);
    if (c.written) {
      EXPECT_EQ(stored_volume(*c.written), 0.25f);
      EXPECT_EQ(handler_log(cap), std::vector<std::string>{" INFO nusk_ws_server::handlers: Auto-saved song '" +
                                                           *c.written + "'"});
    } else {
      EXPECT_FALSE(paths::exists(paths::song_file_path("Opener"))) << "a deleted song is never written again";
      EXPECT_TRUE(handler_log(cap).empty());
    }
    EXPECT_TRUE(broadcast_texts(rx).empty());
  }
}

// The running song, no longer the active one, cannot be read (a file broken or replaced by hand,
// or removed): a failed auto-save, logged and told to every client naming that song; neither
// song's file changes.
TEST_F(StateAutoSave, ARunningSongThatCannotBeReadIsToldAndNothingIsWritten) {
  const std::string other = *songs::song_to_json_pretty([&] {
    songs::Song s = stored;
    s.id = "song-x";
    return s;
  }());
  const struct {
    const char* what;
    std::optional<std::string> file;  // the running song's file as it is left; nothing: removed
    std::string cause_begins;
  } cases[] = {
      {"broken", std::string("not a song"), "expected ident"},
      {"replaced by another song", other, "Song not found: song-1"},
      {"removed", std::nullopt, "Song not found: song-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(paths::song_file_path("Opener"), *songs::song_to_json_pretty(stored));
    add_closer_and_restart();
    with_show([](nusk_ws_server::ShowRecord& show) { show.running_song = "song-1"; });
    make_active("song-2");
    if (c.file)
      write(paths::song_file_path("Opener"), *c.file);
    else
      std::filesystem::remove(paths::song_file_path("Opener"));
    const std::string closer = read(paths::song_file_path("Closer"));
    rig.state->mixer_state.write_blocking()->channels[0].volume = 0.25f;
    auto rx = rig.state->broadcast_tx.subscribe();
    nusk_core::LogCapture cap;
    run_task(rig.state->auto_save_active_song());
    EXPECT_EQ(read(paths::song_file_path("Closer")), closer);
    if (c.file) {
      EXPECT_EQ(read(paths::song_file_path("Opener")), *c.file);
    }
    const auto log = handler_log(cap);
    ASSERT_EQ(log.size(), 1u);
    const std::string prefix = " WARN nusk_ws_server::handlers: Auto-save: could not load song song-1: ";
    ASSERT_EQ(log[0].rfind(prefix, 0), 0u) << log[0];
    const std::string cause = log[0].substr(prefix.size());
    EXPECT_EQ(cause.rfind(c.cause_begins, 0), 0u) << cause;
    EXPECT_EQ(broadcast_texts(rx),
              std::vector<std::string>{nusk_ws_server::protocol::serialize_msg(nusk_ws_server::protocol::ServerMessage{
                  nusk_ws_server::protocol::ServerMessage::Error{
                      nusk_ws_server::auto_save_failed_text("Opener", cause)}})});
  }
}

// A rename of the setlist's active song brings into the running settings what followed its folder
// (file and MIDI tracks, tempo source, regions file) only when those settings are that song's.
// When the setlist named it active without a load, another song's settings run: they stay as they
// are, and that song's auto-save stores them, never the renamed song's tracks.
TEST_F(StateAutoSave, RenamingTheActiveSongTouchesTheRunningSettingsOnlyWhenTheyAreItsOwn) {
  const struct {
    const char* what;
    std::optional<std::string> running;  // whose settings run (nothing: not known yet)
    bool takes_the_renamed_songs;
    std::optional<std::string> saved_into;  // the song the auto-save after the rename writes, if any
  } cases[] = {
      {"not known yet: no song's", std::nullopt, false, std::nullopt},
      {"the renamed song's", "song-2", true, "Closer Live"},
      {"another song's, the renamed one made active without a load", "song-1", false, "Opener"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(paths::song_dir("Closer Live"));
    write(paths::song_file_path("Opener"), *songs::song_to_json_pretty(stored));
    add_closer_and_restart();
    {
      songs::Song closer = stored;
      closer.id = "song-2";
      closer.name = "Closer";
      closer.file_tracks = {{"Closer Pad", "backtracks/closer.wav", {}, {}, {}, {}}};
      ASSERT_TRUE(songs::save_song(closer));
    }
    const auto running_tracks = std::vector<nusk_core::types::FileTrackConfig>{
        {"Opener Pad", "backtracks/opener.wav", {}, {}, {}, {}}};
    rig.state->config.write_blocking()->file_tracks = running_tracks;
    with_show([&](nusk_ws_server::ShowRecord& show) {
      show = nusk_ws_server::ShowRecord{};
      if (c.running) show.running_song = *c.running;
    });
    make_active("song-2");
    auto renamed = run_task(nusk_ws_server::rename_stored_song(*rig.state, "song-2", "Closer Live"));
    ASSERT_TRUE(std::holds_alternative<songs::Song>(renamed));
    auto cfg = rig.state->config.read_blocking();
    if (c.takes_the_renamed_songs) {
      ASSERT_EQ(cfg->file_tracks.size(), 1u);
      EXPECT_EQ(cfg->file_tracks[0].file_path, "backtracks/closer.wav");
      EXPECT_EQ(cfg->regions_file, "old.csv");
    } else {
      EXPECT_FALSE(nusk_core::types::FileTrackConfig::ne(cfg->file_tracks, running_tracks));
      EXPECT_EQ(cfg->regions_file, "running.csv");
    }
    cfg.unlock();
    const std::string opener_before = read(paths::song_file_path("Opener"));
    const std::string renamed_before = read(paths::song_file_path("Closer Live"));
    run_task(rig.state->auto_save_active_song());
    if (c.saved_into) {
      auto saved = songs::song_from_json(read(paths::song_file_path(*c.saved_into)));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->file_tracks.at(0).file_path, c.takes_the_renamed_songs ? "backtracks/closer.wav"
                                                                              : "backtracks/opener.wav");
    } else {
      EXPECT_EQ(read(paths::song_file_path("Closer Live")), renamed_before);
    }
    if (c.saved_into != "Opener") {
      EXPECT_EQ(read(paths::song_file_path("Opener")), opener_before);
    }
  }
}

// Start-up could not read the active song (its file cut short), and its default song either was
// created, or could not be (a plain file where its folder goes). The song's file is then repaired
// by hand. Created, "My Song" is the running song and takes the changes; not created, the running
// settings belong to no song: every auto-save writes nothing (not into the repaired song, nor into
// a song the setlist makes active without a load), and only the first one logs a WARN and tells
// every client.
TEST_F(StateAutoSave, AfterAStartThatCouldNotReadTheActiveSongOnlyAnAppliedSongIsWritten) {
  const std::string no_song_warn =
      " WARN nusk_ws_server::handlers: Auto-save: the running settings belong to no song (the active song could "
      "not be read at start); nothing is saved until a song is loaded";
  for (const bool my_song_created : {true, false}) {
    SCOPED_TRACE(my_song_created ? "My Song created" : "My Song not created");
    std::filesystem::remove_all(paths::songs_dir());
    ASSERT_TRUE(songs::save_song(stored));
    ASSERT_TRUE(songs::save_named_setlist({"Gig", {"song-1"}, "song-1"}));
    const std::string good = read(paths::song_file_path("Opener"));
    write(paths::song_file_path("Opener"), good.substr(0, good.size() / 2));
    if (!my_song_created) write(paths::songs_dir() / "My Song", "not a folder");
    rig = nusk_test::make_state(running_config(), stored.mixer_state);
    with_show([](nusk_ws_server::ShowRecord& show) { show = nusk_ws_server::ShowRecord{}; });  // before start-up applies one
    run_task(nusk_ws_server::ensure_active_song(*rig.state));
    write(paths::song_file_path("Opener"), good);  // repaired by hand
    songs::Song closer = stored;
    closer.id = "song-2";
    closer.name = "Closer";
    ASSERT_TRUE(songs::save_song(closer));
    const std::string closer_text = read(paths::song_file_path("Closer"));

    rig.state->mixer_state.write_blocking()->channels[0].volume = 0.25f;
    auto rx = rig.state->broadcast_tx.subscribe();
    nusk_core::LogCapture cap;
    for (int i = 0; i < 3; ++i) run_task(rig.state->auto_save_active_song());
    make_active("song-2");
    run_task(rig.state->auto_save_active_song());

    EXPECT_EQ(read(paths::song_file_path("Opener")), good);
    EXPECT_EQ(read(paths::song_file_path("Closer")), closer_text);
    if (my_song_created) {
      EXPECT_EQ(stored_volume("My Song"), 0.25f);
      EXPECT_EQ(handler_log(cap).back(), " INFO nusk_ws_server::handlers: Auto-saved song 'My Song'");
      EXPECT_TRUE(broadcast_texts(rx).empty());
    } else {
      EXPECT_EQ(handler_log(cap), std::vector<std::string>{no_song_warn});
      EXPECT_EQ(broadcast_texts(rx),
                std::vector<std::string>{nusk_ws_server::protocol::serialize_msg(nusk_ws_server::protocol::ServerMessage{
                    nusk_ws_server::protocol::ServerMessage::Error{std::string(nusk_ws_server::kNoRunningSongText)}})});
    }
  }
}
