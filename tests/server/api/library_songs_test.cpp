// The song routes over the real router: listing order, creation (running state and templates),
// saving, renaming, deletion with the setlist rewrites, duplication, and the 409 refusals of names
// that would take another song's folder.
#include <gtest/gtest.h>

#include "server/api/library_support.hpp"
#include "core/templates.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace nusk_test_library_api {
namespace {

using nusk_core::types::FileTrackConfig;
using nusk_core::types::MidiTrackConfig;
using nusk_core::types::TempoSource;

// Each field that a snapshot song copies from the running settings has a value here, so a field
// that is dropped shows up as a difference. Tests call it again to get the expected values, so it
// has to return the same settings every time.
nusk_core::types::ServerConfig running_config() {
  auto cfg = nusk_test::test_config();
  cfg.channel_names = {"Vox", "Gtr"};
  cfg.file_tracks = {FileTrackConfig{"Backing", "backtracks/backing.wav", {}, {}, {}, {}}};
  cfg.midi_tracks = {MidiTrackConfig{"Lights", "midi/lights.mid", "Port 1", 1, {}, {}}};
  cfg.tempo_source = TempoSource{TempoSource::Manual{96.0, 3, 4}};
  cfg.regions_file = "sections.csv";
  return cfg;
}

// Two channels, matching the two channel names above. The peaks are not zero and the volume has a
// value of its own, so a test can tell clearing the meters (0.5 and 0.7 become 0) from resetting
// the whole channel, which would lose the 0.25 as well.
nusk_core::audio_types::MixerState running_mix() {
  nusk_core::audio_types::MixerState mix;
  mix.channels.resize(2);
  for (size_t i = 0; i < mix.channels.size(); ++i) {
    mix.channels[i].id = i;
    mix.channels[i].peak_l = 0.5f;
    mix.channels[i].peak_r = 0.7f;
    mix.channels[i].volume = 0.25f;
  }
  return mix;
}

using SongRoutes = LibraryApi;

// The songs are created out of order, so a listing in creation order fails. In byte order capitals
// come before small letters, which puts "Zebra" ahead of "alpha", and a name that is the start of
// another comes first, as "Intro" before "Intro 2".
TEST_F(SongRoutes, ListingSortsNamesInByteOrder) {
  start();
  EXPECT_EQ(call("GET", "/api/songs").body, "[]");
  for (const char* n : {"beta", "Intro 2", "apple", "Alpha", "Zebra", "alpha", "Intro"}) create_song(n);
  EXPECT_EQ(listed_song_names(),
            (std::vector<std::string>{"Alpha", "Intro", "Intro 2", "Zebra", "alpha", "apple", "beta"}));
}

TEST_F(SongRoutes, ReadingFindsIndexedAndUnregisteredSongs) {
  start();
  Song song = create_song("Intro");
  auto r = call("GET", "/api/songs/" + song.id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(nusk_core::songs::song_from_json(r.body)->name, "Intro");

  // Written behind the server's back: not listed, but found by the scan.
  Song late = song;
  // The request below asks for this id, and the new name keeps the copy out of the folder that
  // belongs to "Intro".
  late.id = "late-id";
  late.name = "Late";
  ASSERT_TRUE(nusk_core::songs::save_song(late));
  // The listing has to be checked before the read by id, because a search that finds an unlisted
  // song also adds it to the listing.
  EXPECT_EQ(listed_song_names(), (std::vector<std::string>{"Intro"}));
  EXPECT_EQ(call("GET", "/api/songs/late-id").status, 200);

  r = call("GET", "/api/songs/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Song not found: nope");
}

TEST_F(SongRoutes, CreationSnapshotsTheRunningState) {
  start(running_config(), running_mix());
  const auto before = current();
  // A missing template_id and a null one both mean a snapshot of the running state. The first name
  // is padded with blanks to show that it is trimmed before it names the folder, which the check
  // for Intro/Intro.json confirms after the loop.
  for (const char* body : {R"({"name":"  Intro  "})", R"({"name":"Outro","template_id":null})"}) {
    auto r = call("POST", "/api/songs", body);
    ASSERT_EQ(r.status, 200) << r.body;
    Song song = *nusk_core::songs::song_from_json(r.body);
    EXPECT_EQ(song.created_at, song.updated_at);
    ASSERT_EQ(song.mixer_state.channels.size(), 2u);
    for (const auto& ch : song.mixer_state.channels) {
      EXPECT_EQ(ch.peak_l, 0.0f);
      EXPECT_EQ(ch.peak_r, 0.0f);
      EXPECT_EQ(ch.volume, 0.25f);
    }
    EXPECT_EQ(song.channel_names, running_config().channel_names);
    EXPECT_EQ(song.file_tracks.size(), 1u);
    EXPECT_EQ(song.midi_tracks.size(), 1u);
    EXPECT_TRUE(song.tempo_source.has_value());
    EXPECT_EQ(song.regions_file, "sections.csv");
    // The stored file holds exactly what was answered.
    auto stored = nusk_core::songs::song_from_json(read(songs() / song.name / (song.name + ".json")));
    ASSERT_TRUE(stored.ok());
    // The file is parsed and written out again before the comparison, so only its content counts
    // and its layout may differ from the compact answer.
    EXPECT_EQ(*nusk_core::songs::song_to_json(*stored), r.body);
    for (const char* sub : {"recordings", "backtracks", "midi", "regions"})
      EXPECT_TRUE(fs::is_directory(songs() / song.name / sub)) << sub;
    // A new song is appended to the current setlist, so the last id has to be the one just made.
    EXPECT_EQ(current().song_ids.back(), song.id);
  }
  EXPECT_TRUE(fs::exists(songs() / "Intro" / "Intro.json"));
  // The setlist grew by two songs, yet its active song is still the one read before the first
  // creation, and no client was sent a message.
  EXPECT_EQ(current().active_song_id, before.active_song_id);
  EXPECT_TRUE(messages().empty());
}

TEST_F(SongRoutes, CreationFromEachBuiltInTemplate) {
  // The running state is full on purpose: the empty tracks, tempo and regions checked below then
  // show that a template replaces them and that nothing leaks in from the running settings.
  start(running_config(), running_mix());
  for (const auto& t : nusk_core::templates::builtin_templates()) {
    const std::string name = "From " + t.name;
    // The name and the id are pasted into the JSON without escaping, which works only while no
    // template has a quote or a backslash in them. json_name() is the helper that escapes.
    auto r = call("POST", "/api/songs", R"({"name":")" + name + R"(","template_id":")" + t.id + R"("})");
    ASSERT_EQ(r.status, 200) << t.id << ": " << r.body;
    Song song = *nusk_core::songs::song_from_json(r.body);
    EXPECT_EQ(song.channel_names, t.channel_names);
    EXPECT_EQ(song.bus_names, t.bus_names);
    EXPECT_EQ(song.click_enabled, t.click_enabled);
    EXPECT_EQ(song.recording_format, t.recording_format);
    EXPECT_TRUE(song.file_tracks.empty());
    EXPECT_TRUE(song.midi_tracks.empty());
    EXPECT_FALSE(song.tempo_source.has_value());
    EXPECT_FALSE(song.regions_file.has_value());
    // The stream settings are the exception: even with a template they are taken from the running
    // configuration, here checked by the sample rate.
    ASSERT_TRUE(song.stream_config.has_value());
    EXPECT_EQ(song.stream_config->sample_rate, running_config().stream_config.sample_rate);
    EXPECT_TRUE(fs::exists(nusk_core::paths::song_file_path(name)));
    EXPECT_EQ(current().song_ids.back(), song.id);
  }
}

TEST_F(SongRoutes, CreationRefusals) {
  start();
  const auto tree_before = tree();
  struct Case {
    std::string body;
    uint16_t status;
    std::string message;
  };
  // An empty template_id is looked up like any other id and refused, so the message ends right
  // after the colon. Only null or a missing field asks for a snapshot.
  for (const Case& c : {Case{R"({"name":"   "})", 400, "Song name cannot be empty"},
                        Case{R"({"name":"X","template_id":""})", 400, "Template not found: "},
                        Case{R"({"name":"X","template_id":"nope"})", 400, "Template not found: nope"}}) {
    auto r = call("POST", "/api/songs", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.message);
  }
  EXPECT_EQ(tree(), tree_before);
  // Without a name the body does not fit the request type and gets 422, while a name that is
  // present but blank gets 400 from the check of its value.
  EXPECT_EQ(call("POST", "/api/songs", "{}").status, 422);
}

TEST_F(SongRoutes, SavingStoresTheRunningStateUnderTheSongsIdentity) {
  start(running_config(), running_mix());
  Song song = create_song("Intro");
  {
    // The write guard must be gone before the save request, which reads these same settings; the
    // inner block ends its life. The result of try_write() is used unchecked, so nothing else may
    // hold the lock here.
    auto cfg = *state().config.try_write();
    cfg->channel_names = {"A", "B", "C"};
    cfg->file_tracks.clear();
  }
  auto r = call("PUT", "/api/songs/" + song.id + "/save");
  ASSERT_EQ(r.status, 200) << r.body;
  Song saved = *nusk_core::songs::song_from_json(r.body);
  // The save replaces the content but keeps the id, the name and the creation time, so setlists
  // that refer to the id still find the song.
  EXPECT_EQ(saved.id, song.id);
  EXPECT_EQ(saved.name, "Intro");
  EXPECT_EQ(saved.created_at, song.created_at);
  EXPECT_EQ(saved.channel_names, (std::vector<std::string>{"A", "B", "C"}));
  for (const auto& ch : saved.mixer_state.channels) EXPECT_EQ(ch.peak_l, 0.0f);
  EXPECT_EQ(*nusk_core::songs::song_to_json(*nusk_core::songs::song_from_json(read(songs() / "Intro" / "Intro.json"))),
            r.body);
  // The listing has to follow the save. The count of 3 comes from the new channel names, as the
  // running mix has only two channels, and the file tracks fall from 1 to 0 because they were
  // cleared above.
  auto metas = *nusk_core::json::parse<std::vector<SongMeta>>(call("GET", "/api/songs").body);
  EXPECT_EQ(metas.at(0).channel_count, 3u);
  EXPECT_EQ(metas.at(0).file_track_count, 0u);

  const auto tree_before = tree();
  r = call("PUT", "/api/songs/unknown/save");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Song not found: unknown");
  EXPECT_EQ(tree(), tree_before);
}

TEST_F(SongRoutes, RenameMovesFolderAndFile) {
  start();
  Song song = create_song("Old");
  // A media file goes in so that the test sees the whole folder move, and not just a new folder
  // with a new song file.
  write(songs() / "Old" / "backtracks" / "a.wav", "AAAA");
  auto r = call("PUT", "/api/songs/" + song.id, json_name("  New Name "));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nusk_core::songs::song_from_json(r.body)->name, "New Name");
  EXPECT_FALSE(fs::exists(songs() / "Old"));
  EXPECT_TRUE(fs::exists(songs() / "New Name" / "New Name.json"));
  // Moving the folder is not enough: the song file is named after the song too, so the old file
  // name must not survive inside the new folder.
  EXPECT_FALSE(fs::exists(songs() / "New Name" / "Old.json"));
  EXPECT_EQ(read(songs() / "New Name" / "backtracks" / "a.wav"), "AAAA");
  EXPECT_EQ(listed_song_names(), (std::vector<std::string>{"New Name"}));
  EXPECT_EQ(call("GET", "/api/songs/" + song.id).status, 200);
  // Not the active song: nobody is told.
  EXPECT_TRUE(messages().empty());

  // The same name: nothing moves, the file is rewritten with a new time.
  r = call("PUT", "/api/songs/" + song.id, json_name("New Name"));
  // The folder "New Name" exists already, but it belongs to this very song, so the name does not
  // count as taken and the answer is 200 and not 409.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nusk_core::songs::song_from_json(read(songs() / "New Name" / "New Name.json"))->name, "New Name");
  EXPECT_EQ(listed_song_names(), (std::vector<std::string>{"New Name"}));

  EXPECT_EQ(call("PUT", "/api/songs/" + song.id, json_name(" ")).body, "Song name cannot be empty");
  r = call("PUT", "/api/songs/missing", json_name("X"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Song not found: missing");
}

TEST_F(SongRoutes, RenamingTheActiveSongUpdatesTheRunningSettingsAndTellsClients) {
  start(running_config());
  Song song = create_song("Live");
  Setlist s = current();
  // The setlist is sent back whole, so the test changes a copy of the current one; a setlist built
  // from nothing would lose its song ids.
  s.active_song_id = song.id;
  ASSERT_EQ(call("PUT", "/api/setlists/current", *nusk_core::songs::setlist_to_json(s)).status, 200);
  {
    // With the tracks and the regions file removed from the running settings, the values checked
    // at the end can only have come from the renamed song, which was created while both were still
    // set.
    auto cfg = *state().config.try_write();
    cfg->file_tracks.clear();
    cfg->regions_file.reset();
  }
  // The running settings are the song's, as its load leaves them.
  auto& st = state();
  // running_song sits behind an asynchronous lock, so it can only be set from a coroutine. The
  // captured id lives in the lambda object, which exists until the end of this statement, so the
  // coroutine has to finish inside run_task().
  nusk_test::run_task([&st, id = song.id]() -> nusk_ws_server::kit::Task<void> {
    (co_await st.show_ops.lock())->running_song = id;
  }());
  // Empties the queue of whatever the setup broadcast, so the next check sees the messages of the
  // rename alone.
  messages();
  auto r = call("PUT", "/api/songs/" + song.id, json_name("Live 2"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The comparison is exact, so the order counts as well: the new settings are announced before
  // the regions.
  EXPECT_EQ(message_types(), (std::vector<std::string>{"ConfigChanged", "RegionsLoaded"}));
  auto cfg = *state().config.try_read();
  EXPECT_EQ(cfg->file_tracks.size(), 1u);
  EXPECT_EQ(cfg->regions_file, "sections.csv");
}

TEST_F(SongRoutes, DeleteKeepsOrRemovesTheFolder) {
  start();
  Song keep = create_song("Keep");
  Song gone = create_song("Gone");
  write(songs() / "Keep" / "backtracks" / "a.wav", "A");
  write(songs() / "Gone" / "backtracks" / "a.wav", "A");

  // With delete_files=false only the song file goes. The folder and its media stay, and from then
  // on it is a folder without a song.
  auto r = call("DELETE", "/api/songs/" + keep.id + "?delete_files=false");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("content-type").has_value());
  EXPECT_FALSE(fs::exists(songs() / "Keep" / "Keep.json"));
  EXPECT_EQ(read(songs() / "Keep" / "backtracks" / "a.wav"), "A");

  ASSERT_EQ(call("DELETE", "/api/songs/" + gone.id + "?delete_files=true").status, 200);
  EXPECT_FALSE(fs::exists(songs() / "Gone"));
  EXPECT_TRUE(listed_song_names().empty());
  EXPECT_TRUE(current().song_ids.empty());
  EXPECT_TRUE(messages().empty());

  // Deleting an unknown id answers 500, where reading, renaming, saving and duplicating one answer
  // 404.
  r = call("DELETE", "/api/songs/" + gone.id);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Song not found: " + gone.id);
  // Only a proper boolean is accepted. The id "x" is unknown too, so the 400 shows that the query
  // is checked before the song is looked up, which would have given 500.
  EXPECT_EQ(call("DELETE", "/api/songs/x?delete_files=yes").status, 400);
}

TEST_F(SongRoutes, DeleteRewritesEverySetlistNamingTheSong) {
  start();
  Song a = create_song("A");
  Song b = create_song("B");
  Setlist cur = current();
  // The song stands in the list twice, so removing just the first match is not enough: {a, b, a}
  // has to become {b}.
  cur.song_ids = {a.id, b.id, a.id};
  cur.active_song_id = a.id;
  ASSERT_EQ(call("PUT", "/api/setlists/current", *nusk_core::songs::setlist_to_json(cur)).status, 200);
  write(setlists() / "Other.json", *nusk_core::songs::setlist_to_json_pretty(Setlist{"Other", {a.id, b.id, a.id}, {}}));
  // Names the song only as its active song.
  write(setlists() / "Active only.json", *nusk_core::songs::setlist_to_json_pretty(Setlist{"Active only", {b.id}, a.id}));
  // Kept as text, because this setlist does not name the deleted song and its file must keep the
  // same bytes.
  const std::string untouched = *nusk_core::songs::setlist_to_json_pretty(Setlist{"Untouched", {b.id}, b.id});
  write(setlists() / "Untouched.json", untouched);
  // JSON that breaks off in the middle but contains the id. It cannot be parsed, so the delete has
  // to pass over it, still succeed, and leave the bytes alone.
  const std::string broken = "{\"name\": \"Broken\", \"song_ids\": [\"" + a.id + "\",";
  write(setlists() / "Broken.json", broken);

  ASSERT_EQ(call("DELETE", "/api/songs/" + a.id).status, 200);
  auto other = *nusk_core::songs::load_named_setlist("Other");
  EXPECT_EQ(other.song_ids, (std::vector<std::string>{b.id}));
  EXPECT_EQ(*nusk_core::songs::load_named_setlist("Active only"), (Setlist{"Active only", {b.id}, {}}));
  EXPECT_EQ(read(setlists() / "Untouched.json"), untouched);
  EXPECT_EQ(read(setlists() / "Broken.json"), broken);
  Setlist now = current();
  EXPECT_EQ(now.song_ids, (std::vector<std::string>{b.id}));
  // The active song was the deleted one. The field becomes empty and does not move on to the next
  // song, b.
  EXPECT_FALSE(now.active_song_id.has_value());
  // The current setlist is also stored under its own name, and the two must agree after the
  // rewrite.
  EXPECT_EQ(*nusk_core::songs::load_named_setlist(now.name), now);
}

TEST_F(SongRoutes, DuplicateCopiesOnlyTopLevelMediaIntoAFreshFolder) {
  start(running_config(), running_mix());
  Song src = create_song("Source");
  const fs::path dir = songs() / "Source";
  // One file for each case: those directly in backtracks, midi and regions are copied, while the
  // one in a subfolder and the recorded take are not.
  write(dir / "backtracks" / "a.wav", "wave");
  write(dir / "backtracks" / "sub" / "b.wav", "nested");
  write(dir / "midi" / "m.mid", "midi");
  write(dir / "regions" / "sections.csv", "csv");
  write(dir / "recordings" / "take.wav", "take");
  Song other = create_song("Other");
  Setlist cur = current();
  // Another song is made active, so the test can show that duplicating adds the copy to the
  // setlist without making it active.
  cur.active_song_id = other.id;
  ASSERT_EQ(call("PUT", "/api/setlists/current", *nusk_core::songs::setlist_to_json(cur)).status, 200);

  auto r = call("POST", "/api/songs/" + src.id + "/duplicate", json_name(" Copy "));
  ASSERT_EQ(r.status, 200) << r.body;
  Song copy = *nusk_core::songs::song_from_json(r.body);
  EXPECT_NE(copy.id, src.id);
  EXPECT_EQ(copy.name, "Copy");
  EXPECT_EQ(copy.created_at, copy.updated_at);
  EXPECT_EQ(copy.regions_file, "sections.csv");
  EXPECT_EQ(copy.file_tracks.size(), 1u);
  for (const auto& ch : copy.mixer_state.channels) EXPECT_EQ(ch.peak_r, 0.0f);
  const fs::path out = songs() / "Copy";
  EXPECT_EQ(read(out / "backtracks" / "a.wav"), "wave");
  EXPECT_EQ(read(out / "midi" / "m.mid"), "midi");
  EXPECT_EQ(read(out / "regions" / "sections.csv"), "csv");
  EXPECT_FALSE(fs::exists(out / "backtracks" / "sub"));
  EXPECT_TRUE(fs::is_directory(out / "recordings"));
  // The copy gets a recordings folder, but the takes stay with the source.
  EXPECT_TRUE(fs::is_empty(out / "recordings"));
  EXPECT_TRUE(fs::exists(out / "Copy.json"));
  Setlist after = current();
  EXPECT_EQ(after.song_ids.back(), copy.id);
  EXPECT_EQ(after.active_song_id, other.id);
  EXPECT_TRUE(messages().empty());

  // A source without a regions folder still gives the copy an empty one.
  fs::remove_all(dir / "regions");
  ASSERT_EQ(call("POST", "/api/songs/" + src.id + "/duplicate", json_name("Copy 2")).status, 200);
  EXPECT_TRUE(fs::is_directory(songs() / "Copy 2" / "regions"));

  EXPECT_EQ(call("POST", "/api/songs/nope/duplicate", json_name("X")).status, 404);
  EXPECT_EQ(call("POST", "/api/songs/" + src.id + "/duplicate", json_name("  ")).body, "Song name cannot be empty");
}

// Bursts of requests that all want one new folder at the same time: snapshot and template
// creations and copies of another song. Exactly one wins each burst; the others get 409, and every
// id the library lists (and the current setlist names) reads back as its own song from the one
// file in that folder.
TEST_F(SongRoutes, RequestsRacingForOneFolderLeaveOneSong) {
  start();
  const Song source = create_song("Source");
  // Each burst is eight requests for one name: four snapshots, two from a template and two copies.
  // Repeating it with a fresh name gives the threads twelve chances to meet in a different order.
  for (int burst = 0; burst < 12; ++burst) {
    const std::string name = "Race " + std::to_string(burst);
    std::vector<nusk_ws_server::http::Request> reqs;
    for (int i = 0; i < 4; ++i) reqs.push_back(request("POST", "/api/songs", json_name(name)));
    for (int i = 0; i < 2; ++i)
      reqs.push_back(request("POST", "/api/songs",
                             "{\"name\":" + nusk_core::json::to_string(name) + ",\"template_id\":\"builtin-duo\"}"));
    for (int i = 0; i < 2; ++i) reqs.push_back(request("POST", "/api/songs/" + source.id + "/duplicate", json_name(name)));
    int won = 0;
    for (const auto& r : call_together(reqs)) {
      if (r.status == 200) {
        ++won;
      } else {
        EXPECT_EQ(r.status, 409) << r.body;
      }
    }
    EXPECT_EQ(won, 1) << name;
    int files = 0;
    // The comparison yields 0 or 1, so the sum is the number of song files. Two winners would
    // write the same file name and still count as one, which is why the successful answers are
    // counted as well.
    for (const auto& e : fs::directory_iterator(songs() / name)) files += e.path().extension() == ".json";
    EXPECT_EQ(files, 1) << name;
  }
  auto metas = *nusk_core::json::parse<std::vector<SongMeta>>(call("GET", "/api/songs").body);
  // The source plus one winner from each of the twelve bursts, 1 + 12 = 13. A loser that stayed in
  // the index would raise the number.
  EXPECT_EQ(metas.size(), 13u);
  for (const auto& m : metas) {
    auto r = call("GET", "/api/songs/" + m.id);
    ASSERT_EQ(r.status, 200) << r.body;
    // If the file of one song were overwritten by another, the listed id would read back with a
    // different id inside.
    EXPECT_EQ(nusk_core::songs::song_from_json(r.body)->id, m.id);
  }
  const Setlist s = current();
  EXPECT_EQ(s.song_ids.size(), 13u);
  for (const auto& id : s.song_ids) EXPECT_EQ(call("GET", "/api/songs/" + id).status, 200) << id;
}

// A folder that holds no song (media a delete kept, an empty folder): a rename or a copy onto its
// name answers 409 naming it, and nothing is moved or merged; a creation uses it as it is, its
// files untouched and not named by the new song.
TEST_F(SongRoutes, FoldersWithoutASong) {
  start();
  Song song = create_song("Song");
  write(songs() / "Song" / "backtracks" / "a.wav", "A");
  fs::create_directories(songs() / "Leftover" / "backtracks");
  write(songs() / "Leftover" / "backtracks" / "old.wav", "old");
  fs::create_directories(songs() / "Empty");

  const auto before = tree();
  for (const std::string name : {"Leftover", "Empty"}) {
    // The first pair spells out its type so that the second, a bare brace list, can take the same
    // one.
    for (const auto& [method, target] : {std::pair<std::string, std::string>{"PUT", "/api/songs/" + song.id},
                                         {"POST", "/api/songs/" + song.id + "/duplicate"}}) {
      auto r = call(method, target, json_name(name));
      EXPECT_EQ(r.status, 409) << method << " " << name;
      EXPECT_EQ(r.body, "A folder named '" + name + "' already exists in the songs folder");
      // Compared after each request, so a failure names the request that changed something.
      EXPECT_EQ(tree(), before) << method << " " << name;
    }
  }
  EXPECT_EQ(listed_song_names(), (std::vector<std::string>{"Song"}));

  // Creation differs from rename and copy: it may move into a folder that has no song file, and
  // puts Leftover.json beside the old media.
  Song made = create_song("Leftover");
  EXPECT_EQ(made.name, "Leftover");
  EXPECT_TRUE(made.file_tracks.empty());
  EXPECT_EQ(read(songs() / "Leftover" / "backtracks" / "old.wav"), "old");
  EXPECT_TRUE(fs::exists(songs() / "Leftover" / "Leftover.json"));
}

// Every request whose name would take another song's folder (or a folder that already exists, for
// a duplicate) answers 409 and leaves the data folder byte for byte as it was.
TEST_F(SongRoutes, NamesTakingAnotherSongsFolderAreRefusedWithoutAnyChange) {
  start();
  Song a = create_song("A_B");
  Song c = create_song("C");
  write(songs() / "A_B" / "backtracks" / "a.wav", "A");
  write(songs() / "C" / "midi" / "c.mid", "C");
  fs::create_directories(songs() / "Leftover" / "backtracks");
  write(songs() / "Leftover" / "backtracks" / "old.wav", "old");
  // A song whose folder is not the one its name gives, copied in by hand: listed once a search
  // has found it.
  Song stray = c;
  // It keeps the content of C but has its own id and name. By its name it belongs in the folder
  // "Stray", while its file lies in "Elsewhere".
  stray.id = "stray";
  stray.name = "Stray";
  write(songs() / "Elsewhere" / "Elsewhere.json", *nusk_core::songs::song_to_json_pretty(stray));
  // This read makes the server search the disk and list the stray song. It has to come before the
  // listing is recorded below, or the later comparison would not include it.
  ASSERT_EQ(call("GET", "/api/songs/stray").status, 200);

  struct Case {
    std::string method, target, body;
  };
  // Characters such as / ? and : become _ in a folder name, so "A/B", "A?B" and "A:B" all lead to
  // A_B although the names differ. The last two cases copy C onto its own folder and onto a folder
  // that holds only media.
  const std::vector<Case> cases = {
      {"POST", "/api/songs", json_name("A/B")},
      {"POST", "/api/songs", json_name("A_B")},
      {"POST", "/api/songs", R"({"name":"A?B","template_id":"builtin-duo"})"},
      {"PUT", "/api/songs/" + c.id, json_name("A:B")},
      {"PUT", "/api/songs/stray", json_name("A_B")},
      {"POST", "/api/songs/" + c.id + "/duplicate", json_name("A/B")},
      {"POST", "/api/songs/" + c.id + "/duplicate", json_name("C")},
      {"POST", "/api/songs/" + c.id + "/duplicate", json_name("Leftover")},
  };
  // The files alone would not show a change in the server's memory, so the listing and the current
  // setlist are recorded too.
  const auto before = tree();
  const auto listed = listed_song_names();
  const auto setlist = current();
  for (const auto& k : cases) {
    auto r = call(k.method, k.target, k.body);
    EXPECT_EQ(r.status, 409) << k.method << " " << k.target << " " << k.body << ": " << r.body;
    EXPECT_EQ(tree(), before) << k.method << " " << k.target << " " << k.body;
  }
  EXPECT_EQ(listed_song_names(), listed);
  EXPECT_EQ(current(), setlist);
}

// Every request that cannot be carried out leaves the data folder byte for byte as it was, with the
// real cause in its answer: names too long for the file system (84 three-byte characters: a folder
// name of 252 bytes, a file name of 257) are refused with 400 first; a disk that takes no file
// answers 500 after the song's folder, the copy's build folder or the moved folder is gone again,
// or (a delete) after the setlists it rewrote are as they were.
TEST_F(SongRoutes, FailuresLeaveTheLibraryAsItWas) {
  start(running_config(), running_mix());
  const Song song = create_song("Song");
  write(songs() / "Song" / "backtracks" / "a.wav", std::string(1 << 20, 'a'));
  std::string cjk;
  // 84 times 3 bytes is 252, which fits as a folder name, and the five bytes of ".json" bring the
  // file name to 257. The check must therefore count bytes and not characters, and must look at
  // the file name as well.
  for (int i = 0; i < 84; ++i) cjk += "\xe6\xad\x8c";
  const std::string too_long =
      "it makes a file or folder name of 257 bytes, and at most 255 are allowed";
  // The number in the text is the value of ENOSPC on Linux, so the expected answer is tied to that
  // platform.
  const std::string no_space = "No space left on device (os error 28)";
  struct Case {
    std::string method, target, body;
    int err;  // the error every atomic write meets, or 0
    int status;
    std::string text;
  };
  // The cases with long names run with error 0, so their 400 can only come from the name check.
  // The deletes meet the error because creating the song put it in the current setlist, which they
  // have to rewrite.
  const std::vector<Case> cases = {
      {"POST", "/api/songs", json_name(cjk), 0, 400, "Song name is too long for the file system: " + too_long},
      {"POST", "/api/songs", R"({"name":")" + cjk + R"(","template_id":"builtin-duo"})", 0, 400,
       "Song name is too long for the file system: " + too_long},
      {"PUT", "/api/songs/" + song.id, json_name(cjk), 0, 400, "Song name is too long for the file system: " + too_long},
      {"POST", "/api/songs/" + song.id + "/duplicate", json_name(cjk), 0, 400,
       "Song name is too long for the file system: " + too_long},
      {"POST", "/api/setlists", json_name(cjk), 0, 400, "Setlist name is too long for the file system: " + too_long},
      {"POST", "/api/songs", json_name("New"), ENOSPC, 500, no_space},
      {"PUT", "/api/songs/" + song.id, json_name("Renamed"), ENOSPC, 500, no_space},
      {"PUT", "/api/songs/" + song.id + "/save", "", ENOSPC, 500, no_space},
      {"POST", "/api/songs/" + song.id + "/duplicate", json_name("Copy"), ENOSPC, 500, no_space},
      {"DELETE", "/api/songs/" + song.id + "?delete_files=true", "", ENOSPC, 500, no_space},
      {"DELETE", "/api/songs/" + song.id, "", ENOSPC, 500, no_space},
      {"POST", "/api/setlists", json_name("Gig"), ENOSPC, 500, no_space},
  };
  const auto before = tree();
  const auto listed = listed_song_names();
  const Setlist setlist = current();
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.target + " " + c.body;
    // The error stays set for the whole process until it is cleared, so it covers just this one
    // request and is reset before any check. Left in place, it would make the writes of later
    // cases and tests fail.
    nusk_core::paths::set_atomic_rename_failure_for_tests(c.err);
    auto r = call(c.method, c.target, c.body);
    nusk_core::paths::set_atomic_rename_failure_for_tests(0);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << what;
    // Each case relies on the song still being there, so a partial delete or rename has to be
    // noticed here and not as a puzzling 404 further on.
    EXPECT_EQ(tree(), before) << what;
  }
  EXPECT_EQ(listed_song_names(), listed);
  EXPECT_EQ(current(), setlist);
  // A request that failed must not have told clients about a change that was undone.
  EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace nusk_test_library_api
