// Library changes from several devices at once, in rounds, over the real router served by four
// threads: song loads with a Stop in the middle, saves racing renames and deletes, the auto-save
// of a Stop racing a rename of the running song. After every round each song's file names its own
// tracks and mix, each song is stored once, and the index and the current setlist agree with the
// disk. A fake audio-management thread answers the engine restarts, and can hold an answer back so
// that a Stop lands while a load waits for its new engine.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/api/config_support.hpp"
#include "core/json/json.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "support/temp_home.hpp"
#include "show/state_test_support.hpp"
#include "server/api/config.hpp"
#include "server/api/library.hpp"
#include "server/api/song_load.hpp"
#include "server/api/transport.hpp"
#include "server/api/upload_routes.hpp"
#include "show/mixer_build.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace songs = nusk_core::songs;
namespace paths = nusk_core::paths;
namespace ws = nusk_ws_server;
using nusk_test_api::api_request;
using ws::http::Request;
using ws::http::Response;

// What the test waits for at most before it calls a request hung (never reached when it works).
constexpr auto kHang = std::chrono::seconds(30);

// A song with its own channels, bus, one file track and a mix whose channel volumes are all `volume`.
songs::Song make_song(const std::string& id, const std::string& name, std::vector<std::string> channels,
                      const std::string& track, float volume) {
  auto cfg = nusk_test::test_config();
  cfg.channel_names = std::move(channels);
  cfg.bus_names = {"FOH"};
  cfg.file_tracks = {{"Track", "backtracks/" + track, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  cfg.input_mapping.clear();
  cfg.output_mapping.clear();
  auto mix = ws::audio::build_mixer(cfg).state();
  for (auto& ch : mix.channels) ch.volume = volume;
  songs::Song s = songs::song_from_state(id, name, mix, cfg);
  s.created_at = s.updated_at = "2024-01-01T00:00:00Z";
  return s;
}

class LibraryRaces : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    a_ = make_song("song-a", "Alpha", {"A1", "A2"}, "a.wav", 0.25f);
    b_ = make_song("song-b", "Bravo", {"B1", "B2", "B3"}, "b.wav", 0.75f);
    ASSERT_TRUE(songs::save_song(a_));
    ASSERT_TRUE(songs::save_song(b_));
    ASSERT_TRUE(songs::save_named_setlist({"Gig", {a_.id, b_.id}, a_.id}));
    ASSERT_TRUE(paths::write_last_setlist("Gig"));

    rig_.emplace(nusk_test::make_state());
    router_ = std::make_unique<ws::http::Router>();
    ws::api::bind_library_routes(*router_, rig_->state);
    ws::api::bind_song_load_routes(*router_, rig_->state);
    ws::api::bind_transport_routes(*router_, rig_->state);
    ws::api::bind_config_routes(*router_, rig_->state, {});
    for (int t = 0; t < 4; ++t) threads_.emplace_back([this] { ioc_.run(); });

    auto [tx, rx] = ws::kit::channel<ws::RestartRequest>(ws::kRequestChannelCapacity);
    auto st = rig_->state;
    asio::co_spawn(ioc_, st->set_restart_tx(std::move(tx)), asio::use_future).get();
    asio::co_spawn(
        ioc_,
        [this, rx = std::move(rx)]() mutable -> ws::kit::Task<void> {
          while (auto r = co_await rx.recv()) {
            std::lock_guard lk(m_);
            ++restarts_;
            if (r->reply) {
              if (hold_)
                held_.push_back(std::move(*r->reply));
              else
                std::move(*r->reply).send(nusk_core::Status{});
            }
            cv_.notify_all();
          }
        },
        asio::detached);
  }

  void TearDown() override {
    release();
    auto st = rig_->state;
    asio::co_spawn(ioc_, [st]() -> ws::kit::Task<void> { (co_await st->restart_tx.lock())->reset(); },
                   asio::use_future)
        .get();
    work_.reset();
    for (auto& t : threads_) t.join();
    TempHome::TearDown();
  }

  std::future<Response> send(Request req) {
    return asio::co_spawn(
        ioc_, [this, req = std::move(req)]() -> ws::kit::Task<Response> { co_return co_await router_->handle(req); },
        asio::use_future);
  }
  static Response wait(std::future<Response>& f) {
    if (f.wait_for(kHang) != std::future_status::ready) {
      ADD_FAILURE() << "a request hung";
      std::abort();
    }
    return f.get();
  }
  Response call(Request req) {
    auto f = send(std::move(req));
    return wait(f);
  }
  std::vector<Response> call_together(std::vector<Request> reqs) {
    std::vector<std::future<Response>> fs;
    for (auto& r : reqs) fs.push_back(send(std::move(r)));
    std::vector<Response> out;
    for (auto& f : fs) out.push_back(wait(f));
    return out;
  }

  static Request load(const songs::Song& s) { return api_request("POST", "/api/songs/" + s.id + "/load"); }
  static Request stop() { return api_request("POST", "/api/transport", R"({"action":"stop"})"); }
  static Request save(const std::string& id) { return api_request("PUT", "/api/songs/" + id + "/save"); }
  static Request rename(const std::string& id, const std::string& name) {
    return api_request("PUT", "/api/songs/" + id, "{\"name\":" + nusk_core::json::to_string(name) + "}");
  }
  static Request remove(const std::string& id) { return api_request("DELETE", "/api/songs/" + id); }
  static Request create(const std::string& name) {
    return api_request("POST", "/api/songs", "{\"name\":" + nusk_core::json::to_string(name) + "}");
  }

  // From now on the fake audio-management thread keeps its answers until release().
  void hold() {
    std::lock_guard lk(m_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lk(m_);
    hold_ = false;
    for (auto& r : held_) std::move(r).send(nusk_core::Status{});
    held_.clear();
  }
  // Waits until the fake thread has received `n` restart requests in all.
  void wait_for_restarts(size_t n) {
    std::unique_lock lk(m_);
    ASSERT_TRUE(cv_.wait_for(lk, kHang, [&] { return restarts_ >= n; })) << "no restart request came";
  }
  size_t restarts() {
    std::lock_guard lk(m_);
    return restarts_;
  }

  // Every song file directly inside a song folder, by the id it holds.
  std::map<std::string, std::vector<fs::path>> files_by_id() const {
    std::map<std::string, std::vector<fs::path>> out;
    if (!fs::exists(nusk() / "songs")) return out;
    for (const auto& folder : fs::directory_iterator(nusk() / "songs")) {
      if (!folder.is_directory()) continue;
      for (const auto& f : fs::directory_iterator(folder.path())) {
        if (f.path().extension() != ".json") continue;
        if (auto s = songs::song_from_json(read(f.path()))) out[s->id].push_back(f.path());
      }
    }
    return out;
  }

  // Each song on disk is stored once, in the file of its own name; the index holds exactly the
  // songs on disk, at their files and with their names; the current setlist names only songs that
  // exist, in memory as in its file.
  void expect_index_agrees_with_disk(const std::string& round) {
    const auto on_disk = files_by_id();
    auto st = rig_->state;
    auto index = asio::co_spawn(
                     ioc_, [st]() -> ws::kit::Task<ws::SongIndex> { co_return *co_await st->song_index.lock(); },
                     asio::use_future)
                     .get();
    std::set<std::string> disk_ids, index_ids;
    for (const auto& [id, files] : on_disk) {
      disk_ids.insert(id);
      ASSERT_EQ(files.size(), 1u) << round << ": song " << id << " is stored " << files.size() << " times";
      const auto song = songs::song_from_json(read(files[0]));
      ASSERT_TRUE(song) << round;
      EXPECT_EQ(files[0], paths::song_file_path(song->name)) << round;
    }
    for (const auto& [id, path] : index.song_paths) {
      index_ids.insert(id);
      ASSERT_TRUE(on_disk.count(id)) << round << ": the index lists " << id << ", which no file holds";
      EXPECT_EQ(path, on_disk.at(id)[0]) << round;
      const auto song = songs::song_from_json(read(on_disk.at(id)[0]));
      ASSERT_TRUE(song) << round;
      EXPECT_EQ(index.song_metas.at(id).name, song->name) << round;
    }
    EXPECT_EQ(index_ids, disk_ids) << round;
    for (const auto& id : index.setlist.song_ids) EXPECT_TRUE(disk_ids.count(id)) << round << ": setlist names " << id;
    if (index.setlist.active_song_id) {
      EXPECT_TRUE(disk_ids.count(*index.setlist.active_song_id)) << round;
    }
    auto stored = songs::load_named_setlist(index.setlist.name);
    ASSERT_TRUE(stored) << round;
    EXPECT_EQ(*stored, index.setlist) << round;
  }

  // The song's file names its own channels and track, and holds its own mix.
  void expect_own_song(const songs::Song& own, const std::string& round) {
    const auto files = files_by_id();
    ASSERT_TRUE(files.count(own.id)) << round;
    const auto stored = songs::song_from_json(read(files.at(own.id)[0]));
    ASSERT_TRUE(stored) << round;
    EXPECT_EQ(stored->channel_names, own.channel_names) << round << ": " << own.name << " holds another song's channels";
    ASSERT_EQ(stored->file_tracks.size(), 1u) << round;
    EXPECT_EQ(stored->file_tracks[0].file_path, own.file_tracks[0].file_path) << round << ": " << own.name;
    ASSERT_EQ(stored->mixer_state.channels.size(), own.mixer_state.channels.size()) << round << ": " << own.name;
    for (const auto& ch : stored->mixer_state.channels)
      EXPECT_EQ(ch.volume, own.mixer_state.channels[0].volume) << round << ": " << own.name << " holds another mix";
  }

  songs::Song a_, b_;
  std::optional<nusk_test::StateRig> rig_;
  std::unique_ptr<ws::http::Router> router_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<ws::RestartReply> held_;
  size_t restarts_ = 0;
};

// Stops from another device while a load switches songs: in even rounds the Stop lands while the
// load waits for its new engine (after the load stored the new song's settings, before it made the
// new song the active one); in odd rounds the two requests simply go out together.
TEST_F(LibraryRaces, AStopDuringALoadNeverWritesTheNewSongIntoTheOldOne) {
  ASSERT_EQ(call(load(a_)).status, 200);
  const songs::Song* from = &a_;
  const songs::Song* to = &b_;
  for (int round = 0; round < 12; ++round) {
    const std::string name = "round " + std::to_string(round);
    if (round % 2 == 0) {
      const size_t before = restarts();
      hold();
      auto loading = send(load(*to));
      wait_for_restarts(before + 1);
      Response stopped = call(stop());
      EXPECT_EQ(stopped.status, 200) << name;
      release();
      EXPECT_EQ(wait(loading).status, 200) << name;
    } else {
      for (const auto& r : call_together({load(*to), stop()})) EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    }
    expect_own_song(a_, name);
    expect_own_song(b_, name);
    expect_index_agrees_with_disk(name);
    std::swap(from, to);
  }
}

// Saves of the running state racing renames and deletes of the same song, and the auto-save of a
// Stop racing a rename of the running song.
TEST_F(LibraryRaces, SavesRacingRenamesAndDeletesStoreEachSongOnceAndNeverBringOneBack) {
  ASSERT_EQ(call(load(a_)).status, 200);
  for (int round = 0; round < 20; ++round) {
    const std::string name = "round " + std::to_string(round);
    // save ∥ rename of a song that is not running.
    const std::string renamed = "Bravo " + std::to_string(round);
    for (const auto& r : call_together({save(b_.id), rename(b_.id, renamed), save(b_.id)}))
      EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    expect_index_agrees_with_disk(name + " (save and rename)");

    // The auto-save of a Stop ∥ a rename of the running song.
    for (const auto& r : call_together({stop(), rename(a_.id, "Alpha " + std::to_string(round)), stop()}))
      EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    expect_index_agrees_with_disk(name + " (stop and rename)");

    // save ∥ delete of a song made for the round.
    Response made = call(create("Doomed " + std::to_string(round)));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string doomed = songs::song_from_json(made.body)->id;
    const auto answers = call_together({save(doomed), remove(doomed), save(doomed)});
    EXPECT_EQ(answers[1].status, 200) << name << ": " << answers[1].body;
    EXPECT_FALSE(files_by_id().count(doomed)) << name << ": a deleted song is stored again";
    EXPECT_EQ(call(api_request("GET", "/api/songs/" + doomed)).status, 404) << name << ": a deleted song is found again";
    expect_index_agrees_with_disk(name + " (save and delete)");
  }
}

// Uploads racing a rename or a delete of the song they go to, in rounds: every upload answered 200
// is in the folder the song has afterwards (or went with it, deleted with its files), every 409
// kept nothing, and no folder of an earlier name is ever made again.
TEST_F(LibraryRaces, UploadsRacingRenamesAndDeletesLandInTheirSongOrNowhere) {
  ws::api::bind_upload_routes(*router_, rig_->state);
  auto upload = [](const std::string& file) {
    Request r = api_request("POST", "/api/audio/upload");
    r.headers = {{"content-type", "multipart/form-data; boundary=b0"}};
    r.body = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file + "\"\r\n\r\nRIFF " + file +
             "\r\n--b0--\r\n";
    return r;
  };
  // Where a file of that name is, in any folder under songs/.
  auto found = [&](const std::string& file) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(nusk() / "songs"))
      if (e.path().filename() == file) out.push_back(e.path());
    return out;
  };
  int stored = 0, refused = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string name = "round " + std::to_string(round);
    const std::string first = "Up " + std::to_string(round);
    Response made = call(create(first));
    ASSERT_EQ(made.status, 200) << made.body;
    const songs::Song song = *songs::song_from_json(made.body);
    ASSERT_EQ(call(api_request("POST", "/api/songs/" + song.id + "/load")).status, 200) << name;

    const bool renames = round % 2 == 0, with_files = round % 4 == 1;
    const std::string then = first + " renamed";
    std::vector<Request> reqs;
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
      files.push_back("r" + std::to_string(round) + "-" + std::to_string(i) + ".wav");
      reqs.push_back(upload(files.back()));
    }
    reqs.insert(reqs.begin() + 1 + round % 3,
                renames ? rename(song.id, then)
                        : api_request("DELETE", "/api/songs/" + song.id + (with_files ? "?delete_files=true" : "")));
    const auto answers = call_together(std::move(reqs));
    const fs::path folder = paths::song_dir(renames ? then : first);
    for (size_t i = 0, f = 0; i < answers.size(); ++i) {
      if (i == 1 + static_cast<size_t>(round % 3)) {
        EXPECT_EQ(answers[i].status, 200) << name << ": " << answers[i].body;
        continue;
      }
      const std::string& file = files[f++];
      const auto where = found(file);
      if (answers[i].status == 200) {
        ++stored;
        if (!renames && with_files) {
          EXPECT_TRUE(where.empty()) << name << ": " << file << " outlived its deleted song";
        } else {
          EXPECT_EQ(where, std::vector<fs::path>{folder / "backtracks" / file}) << name;
          EXPECT_EQ(read(folder / "backtracks" / file), "RIFF " + file) << name;
        }
      } else {
        ++refused;
        EXPECT_EQ(answers[i].status, 409) << name << ": " << answers[i].body;
        // Arrived before the change, or after a delete that left no song active.
        EXPECT_TRUE(answers[i].body == "The active song changed during the upload" ||
                    (!renames && answers[i].body == "No song is active: load a song before uploading"))
            << name << ": " << answers[i].body;
        EXPECT_TRUE(where.empty()) << name << ": a refused upload was kept at " << where[0];
      }
    }
    if (renames || with_files) {
      EXPECT_FALSE(fs::exists(paths::song_dir(first))) << name << ": the folder of the old name or deleted song is back";
    }
    EXPECT_TRUE(!fs::exists(nusk() / ".uploads") || fs::is_empty(nusk() / ".uploads")) << name;
    expect_index_agrees_with_disk(name);
  }
  // Both outcomes came up (the requests really raced).
  EXPECT_GT(stored, 0);
  EXPECT_GT(refused, 0);
}

// The current setlist names another active song without loading it (a send changed, then PUT
// /api/setlists/current with Bravo as the active song): the running settings are still Alpha's,
// and every auto-save writes them into Alpha, the Stop's as the one of a load that leaves Alpha;
// Bravo's file stays as it was. Loading Alpha again shows the change.
TEST_F(LibraryRaces, AnActiveSongNamedWithoutALoadLeavesTheRunningSettingsToTheirSong) {
  ASSERT_EQ(call(load(a_)).status, 200);
  auto set_send = [&](float volume) { rig_->state->mixer_state.write_blocking()->channels[0].sends[0].volume = volume; };
  auto alpha_send = [&] {
    auto song = songs::song_from_json(read(paths::song_file_path("Alpha")));
    EXPECT_TRUE(song);
    return song ? song->mixer_state.channels[0].sends[0].volume : -1.0f;
  };
  set_send(0.42f);
  Response put = call(api_request("PUT", "/api/setlists/current",
                                  "{\"name\":\"Gig\",\"song_ids\":[\"song-a\",\"song-b\"],\"active_song_id\":\"song-b\"}"));
  ASSERT_EQ(put.status, 200) << put.body;
  const std::string bravo = read(paths::song_file_path("Bravo"));
  EXPECT_EQ(call(stop()).status, 200);
  EXPECT_EQ(alpha_send(), 0.42f);
  EXPECT_EQ(read(paths::song_file_path("Bravo")), bravo);

  // The load of Bravo, the setlist's active song already, saves Alpha, the song it leaves.
  set_send(0.6f);
  ASSERT_EQ(call(load(b_)).status, 200);
  EXPECT_EQ(alpha_send(), 0.6f);
  EXPECT_EQ(read(paths::song_file_path("Bravo")), bravo);
  ASSERT_EQ(call(load(a_)).status, 200);
  EXPECT_EQ(rig_->state->mixer_state.read_blocking()->channels[0].sends[0].volume, 0.6f);
  expect_own_song(a_, "after the loads");
  expect_own_song(b_, "after the loads");
}

}  // namespace
