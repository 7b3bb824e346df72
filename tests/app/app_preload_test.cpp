// The setlist preload: progress order on request, a file that is missing, files shared between
// songs, files already cached, a setlist that does not exist, and the start-up variant.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "app/app_support.hpp"
#include "app/preload.hpp"
#include "core/log.hpp"
#include "core/setlists.hpp"
#include "audio_engine/file_track.hpp"
#include "show/engine_wav.hpp"
#include "core/paths.hpp"

namespace nusk_test {
namespace {

namespace fs = std::filesystem;
using Msg = nusk_ws_server::protocol::ServerMessage;
using nusk_core::songs::Song;

std::string msg(Msg::Kind k) { return nusk_ws_server::protocol::serialize_msg(Msg{std::move(k)}); }
std::vector<std::string> texts_of(const std::vector<Msg>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(nusk_ws_server::protocol::serialize_msg(m));
  return out;
}

class AppPreload : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(nusk_core::paths::ensure_nusk_dir().ok());
  }
  void add_song(const std::string& id, const std::string& name, std::vector<std::string> files) {
    Song s;
    s.id = id;
    s.name = name;
    for (auto& f : files) {
      nusk_core::types::FileTrackConfig t;
      t.name = f;
      t.file_path = f;
      s.file_tracks.push_back(t);
    }
    ASSERT_TRUE(nusk_core::songs::save_song(s).ok());
  }
  void wav(const std::string& song, const std::string& file, uint64_t frames = 4800) {
    ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir(song) / file, 48000, 1, frames));
  }
  void setlist(std::vector<std::string> ids, std::optional<std::string> active = std::nullopt) {
    ASSERT_TRUE(nusk_core::songs::save_named_setlist({"Gig", std::move(ids), std::move(active)}).ok());
  }
  nusk_ws_server::DecodeKey key(const std::string& song, const std::string& file) {
    return *nusk_ws_server::decode_key(nusk_core::paths::song_dir(song) / file, 48000);
  }
  std::vector<Msg> request(nusk_ws_server::DecodeCache& cache, const std::string& name = "Gig") {
    std::mutex mu;
    std::vector<Msg> got;
    // No map: every song is found by the library's search.
    nusk_kivo_lib::handle_preload_request(
        name, 48000, cache,
        [&](const Msg& m) {
          std::lock_guard l(mu);
          got.push_back(m);
        },
        {});
    return got;
  }
};

TEST_F(AppPreload, ProgressCountsEveryFileInFinishingOrderThenCompletes) {
  add_song("s1", "One", {"a.wav", "b.wav"});
  add_song("s2", "Two", {"c.wav", ""});
  wav("One", "a.wav");
  wav("One", "b.wav");
  wav("Two", "c.wav");
  setlist({"s1", "missing-song", "s2"});
  nusk_core::LogCapture logs;
  nusk_ws_server::DecodeCache cache;
  auto got = request(cache);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(texts_of(got)[0], msg(Msg::PreloadProgress{0, 3, ""}));
  std::vector<std::string> names;
  for (size_t i = 1; i <= 3; ++i) {
    auto* p = std::get_if<Msg::PreloadProgress>(&got[i].v);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->current, i);
    EXPECT_EQ(p->total, 3u);
    names.push_back(p->file_name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
  EXPECT_EQ(texts_of(got)[4], msg(Msg::PreloadComplete{}));
  EXPECT_EQ(cache.size(), 3u);
  auto entries = logs.entries();
  EXPECT_EQ(entries.front(), " INFO nusk_ws_server: Preloading 3 files for setlist 'Gig' (parallel)...");
  EXPECT_EQ(entries.back().rfind(" INFO nusk_ws_server: Preload for 'Gig' complete: 3 files in ", 0), 0u);
  EXPECT_NE(std::find(entries.begin(), entries.end(), " INFO nusk_ws_server: Preloaded 'a.wav': 0.1s (4800 samples, mono)"),
            entries.end());

  logs.clear();
  got = request(cache);
  EXPECT_EQ(texts_of(got), std::vector<std::string>{msg(Msg::PreloadComplete{})}) << "everything cached already";
  EXPECT_EQ(logs.entries(), std::vector<std::string>{" INFO nusk_ws_server: Preload for 'Gig': all files already cached"});
}

TEST_F(AppPreload, AMissingFileIsReportedAndCountedButNotCached) {
  add_song("s1", "One", {"gone.wav", "here.wav"});
  add_song("s2", "Two", {(nusk_core::paths::song_dir("One") / "here.wav").string()});
  wav("One", "here.wav");
  setlist({"s1", "s2"});
  nusk_core::LogCapture logs;
  nusk_ws_server::DecodeCache cache;
  auto got = request(cache);
  ASSERT_EQ(got.size(), 4u) << "the shared file is decoded once";
  EXPECT_EQ(texts_of(got)[0], msg(Msg::PreloadProgress{0, 2, ""}));
  EXPECT_EQ(texts_of(got)[3], msg(Msg::PreloadComplete{}));
  EXPECT_EQ(cache.size(), 1u);
  const std::string gone = (nusk_core::paths::song_dir("One") / "gone.wav").string();
  bool warned = false;
  for (auto& e : logs.entries()) warned = warned || e.rfind(" WARN nusk_ws_server: Preload failed for '" + gone + "': ", 0) == 0;
  EXPECT_TRUE(warned);
  EXPECT_EQ(logs.entries().back().rfind(" INFO nusk_ws_server: Preload for 'Gig' complete: 2 files in ", 0), 0u);
}

// Files of 65536 mono frames decode to 256 KiB; the budget is 1 MB (2^20 bytes).
TEST_F(AppPreload, TheBudgetIsFilledFromTheActiveSongInSetlistOrder) {
  constexpr uint64_t kQuarter = 65536;
  add_song("s1", "One", {"a.wav"});
  add_song("s2", "Two", {"b.wav", "c.wav"});
  add_song("s3", "Three", {"d.wav"});
  add_song("s4", "Four", {"e.wav", "f.wav"});
  add_song("s5", "Five", {"p.wav"});
  wav("One", "a.wav", kQuarter * 3 / 4);
  wav("Two", "b.wav", kQuarter);
  wav("Two", "c.wav", kQuarter / 8);  // would fit after b, but the preload stops at b
  wav("Three", "d.wav", kQuarter);
  wav("Four", "e.wav", kQuarter);
  wav("Four", "f.wav", kQuarter);
  wav("Five", "p.wav", kQuarter);
  setlist({"s1", "s2", "s3", "s4"}, "s3");  // in order from the active song: d e f a | b c
  auto decode = [](const std::string& song, const std::string& file) {
    auto d = nusk_audio_engine::file_track::decode_file(nusk_core::paths::song_dir(song) / file, 48000);
    return nusk_ws_server::CachedAudio{std::make_shared<const std::vector<float>>(std::move(d->left)),
                                       std::make_shared<const std::vector<float>>(), false};
  };
  struct Case {
    const char* what;
    bool stale_entry;    // another song's file cached before, not in this setlist
    bool playing_entry;  // the playing song's file, outside this setlist
    std::vector<std::string> loaded;
    std::string left_out;
  } cases[] = {
      {"empty cache", false, false, {"a.wav", "d.wav", "e.wav", "f.wav"}, "2"},
      {"another song's entry is evicted", true, false, {"a.wav", "d.wav", "e.wav", "f.wav"}, "2"},
      {"the playing song's entry stays and counts", false, true, {"d.wav", "e.wav", "f.wav"}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nusk_ws_server::DecodeCache cache(uint64_t{1} << 20);
    if (c.stale_entry || c.playing_entry) {
      if (c.playing_entry) cache.protect({key("Five", "p.wav")});
      ASSERT_TRUE(cache.insert(key("Five", "p.wav"), decode("Five", "p.wav")));
    }
    nusk_core::LogCapture logs;
    auto got = request(cache);
    ASSERT_EQ(got.size(), c.loaded.size() + 2);
    EXPECT_EQ(texts_of(got)[0], msg(Msg::PreloadProgress{0, c.loaded.size(), ""}));
    std::vector<std::string> names;
    for (size_t i = 1; i <= c.loaded.size(); ++i) names.push_back(std::get<Msg::PreloadProgress>(got[i].v).file_name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.loaded);
    EXPECT_EQ(texts_of(got).back(), msg(Msg::PreloadComplete{}));
    EXPECT_LE(cache.bytes(), cache.budget());
    EXPECT_EQ(cache.find(key("Five", "p.wav")) != nullptr, c.playing_entry);
    EXPECT_EQ(cache.find(key("Two", "c.wav")), nullptr);
    EXPECT_EQ(cache.size(), c.loaded.size() + (c.playing_entry ? 1 : 0));
    EXPECT_EQ(logs.entries().back(),
              " INFO nusk_ws_server: Preload for 'Gig': " + c.left_out + " file tracks left out for the decode cache budget (1 MB)");
  }

  // The show moves on: from song One, the next songs take the place of the ones furthest ahead.
  nusk_ws_server::DecodeCache cache(uint64_t{1} << 20);
  (void)request(cache);
  setlist({"s1", "s2", "s3", "s4"}, "s1");  // a b c d e | f
  nusk_core::LogCapture logs;
  auto got = request(cache);
  EXPECT_EQ(texts_of(got)[0], msg(Msg::PreloadProgress{0, 2, ""})) << "b and c";
  for (const auto& [song, file] : std::vector<std::pair<std::string, std::string>>{
           {"One", "a.wav"}, {"Two", "b.wav"}, {"Two", "c.wav"}, {"Three", "d.wav"}, {"Four", "e.wav"}})
    EXPECT_NE(cache.find(key(song, file)), nullptr) << file;
  EXPECT_EQ(cache.find(key("Four", "f.wav")), nullptr);
  EXPECT_EQ(logs.entries().back(),
            " INFO nusk_ws_server: Preload for 'Gig': 1 file tracks left out for the decode cache budget (1 MB)");

  // Nothing left to decode, yet not everything cached: only the budget's line.
  logs.clear();
  EXPECT_EQ(texts_of(request(cache)), std::vector<std::string>{msg(Msg::PreloadComplete{})});
  EXPECT_EQ(logs.entries(), std::vector<std::string>{
                                " INFO nusk_ws_server: Preload for 'Gig': 1 file tracks left out for the decode cache budget (1 MB)"});
}

TEST_F(AppPreload, UnknownSetlistWarnsAndCompletes) {
  nusk_core::LogCapture logs;
  nusk_ws_server::DecodeCache cache;
  EXPECT_EQ(texts_of(request(cache, "Nope")), std::vector<std::string>{msg(Msg::PreloadComplete{})});
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_EQ(logs.entries()[0].rfind(" WARN nusk_ws_server: Cannot preload setlist 'Nope': ", 0), 0u);
}

// Counts the openings of song files (".json") in the watched song folders, through the kernel's
// file events: what reading a setlist's songs costs, whatever code reads them.
class SongFileOpens {
 public:
  SongFileOpens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~SongFileOpens() { ::close(fd_); }
  void watch(const fs::path& folder) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0);
    folders_[wd] = folder;
  }
  // The files opened since the last call, with how often each was.
  std::map<fs::path, int> take() {
    std::map<fs::path, int> out;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && fs::path(e->name).extension() == ".json") ++out[folders_[e->wd] / e->name];
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  int fd_;
  std::map<int, fs::path> folders_;
};

// Reading a setlist of 12 songs out of a library of 48 opens each of the 12 song files once, at
// start-up as on request: the songs are read through the song index's map, never by a search of
// the library. Without the map, the search shows in the count: it reads, beside the files that
// hold the ids, the song copied in since the index was built (the other files it knows from the
// index's reads).
TEST_F(AppPreload, ASetlistsSongsCostOneFileReadEach) {
  std::vector<std::string> ids;
  for (int i = 0; i < 48; ++i) {
    const std::string id = "s" + std::to_string(i), name = "Song " + std::to_string(i);
    add_song(id, name, {});
    if (i % 4 == 1) ids.push_back(id);
  }
  setlist(ids, ids[3]);
  ASSERT_TRUE(nusk_core::paths::write_last_setlist("Gig").ok());
  StateRig rig = make_state();  // the index of the whole library
  nusk_ws_server::NuskServer server(rig.state, nullptr, {});
  const fs::path copied = nusk_core::paths::songs_dir() / "Copied" / "Copied.json";
  write(copied, *nusk_core::songs::song_to_json_pretty(Song{.id = "copied", .name = "Copied"}));
  SongFileOpens opens;
  for (const auto& e : fs::directory_iterator(nusk_core::paths::songs_dir())) opens.watch(e.path());
  std::map<fs::path, int> once;
  for (const auto& id : ids) once[nusk_core::paths::song_file_path("Song " + id.substr(1))] = 1;

  nusk_kivo_lib::preload_startup_setlist(server, 48000);
  EXPECT_EQ(opens.take(), once) << "at start-up";

  const nusk_ws_server::SongPaths known = rig.state->song_index.lock_blocking()->song_paths;
  nusk_kivo_lib::handle_preload_request("Gig", 48000, server.cache, [](const Msg&) {}, known);
  EXPECT_EQ(opens.take(), once) << "on request";

  nusk_kivo_lib::handle_preload_request("Gig", 48000, server.cache, [](const Msg&) {}, {});
  auto searched = opens.take();
  EXPECT_GE(searched[copied], 1) << "the searches read what they do not know yet";
  searched.erase(copied);
  EXPECT_EQ(searched, once);
}

TEST_F(AppPreload, StartupVariantUsesTheLastSetlistAndLogsOnly) {
  nusk_ws_server::NuskServer server(nullptr, nullptr, {});
  {
    nusk_core::LogCapture logs;
    nusk_kivo_lib::preload_startup_setlist(server, 48000);
    EXPECT_EQ(logs.entries(), std::vector<std::string>{" WARN nusk_ws_server: Cannot preload: no setlist found"});
  }
  add_song("s1", "One", {"a.wav"});
  wav("One", "a.wav");
  setlist({"s1"});
  nusk_core::LogCapture logs;
  nusk_kivo_lib::preload_startup_setlist(server, 48000);
  EXPECT_EQ(server.cache.size(), 1u);
  auto entries = logs.entries();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], " INFO nusk_ws_server: Preloading 1 file tracks from setlist in background...");
  EXPECT_EQ(entries.back().rfind(" INFO nusk_ws_server: Preload complete: 1 files cached in ", 0), 0u);
  EXPECT_NE(entries.back().find("ms (total cache: 1 entries)"), std::string::npos);
  EXPECT_NE(std::find(entries.begin(), entries.end(), " INFO nusk_ws_server: Preloaded 'a.wav': 0.1s (4800 samples, mono)"),
            entries.end());
  logs.clear();
  nusk_kivo_lib::preload_startup_setlist(server, 48000);
  EXPECT_EQ(logs.entries(),
            std::vector<std::string>{" INFO nusk_ws_server: Preload: all file tracks already cached or no files to load"});

  // With room for one file, the active song's.
  add_song("s2", "Two", {"b.wav"});
  wav("Two", "b.wav");
  setlist({"s1", "s2"}, "s2");
  nusk_ws_server::NuskServer small(nullptr, nullptr, nusk_ws_server::DecodeCache(4800 * sizeof(float)));
  logs.clear();
  nusk_kivo_lib::preload_startup_setlist(small, 48000);
  EXPECT_EQ(small.cache.size(), 1u);
  EXPECT_NE(small.cache.find(key("Two", "b.wav")), nullptr);
  EXPECT_EQ(logs.entries().back(), " INFO nusk_ws_server: Preload: 1 file tracks left out for the decode cache budget (0 MB)");
}

}  // namespace
}  // namespace nusk_test
