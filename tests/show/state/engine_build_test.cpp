// Whether new settings need a new engine: files compared as resolved in each song's folder (with
// their size and modification time), the click's tempo file likewise, stream settings against
// those the engine was built with, and every change while no engine runs or the virtual device
// stands in for a real one.
#include <gtest/gtest.h>

#include <fstream>

#include "core/paths.hpp"
#include "support/temp_home.hpp"
#include "show/state/engine_build.hpp"

namespace {

namespace fs = std::filesystem;
namespace types = nusk_core::types;
using nusk_ws_server::EngineBuild;
using nusk_ws_server::engine_files;
using types::ServerConfig;

class EngineBuildTest : public nusk_test::TempHome {
 protected:
  static void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static ServerConfig song_config() {
    ServerConfig c = ServerConfig::default_config();
    types::FileTrackConfig t;
    t.name = "Backing";
    t.file_path = "backtracks/track.wav";
    c.file_tracks = {t};
    c.click_enabled = true;
    c.tempo_source = types::TempoSource{types::TempoMidiFile{"tempo.mid"}};
    return c;
  }
  static EngineBuild built(const ServerConfig& c, const std::string& song) {
    return EngineBuild{c, song, engine_files(c, song), 0, c.stream_config.sample_rate};
  }
};

TEST_F(EngineBuildTest, SongsCompareTheFilesTheirPathsLeadTo) {
  for (const char* song : {"Song A", "Song B"}) {
    put(nusk_core::paths::song_dir(song) / "backtracks/track.wav", std::string(100, 'a'));
    put(nusk_core::paths::song_midi_dir(song) / "tempo.mid", "MThd");
  }
  const ServerConfig cfg = song_config();
  const auto a = built(cfg, "Song A");

  auto need = nusk_ws_server::song_rebuild_need(a, cfg, engine_files(cfg, "Song A"));
  EXPECT_FALSE(need.any()) << "the same song, the same files";

  need = nusk_ws_server::song_rebuild_need(a, cfg, engine_files(cfg, "Song B"));
  EXPECT_FALSE(need.topology);
  EXPECT_TRUE(need.tracks) << "the same relative path in another folder is another file";
  EXPECT_TRUE(need.click) << "so is the tempo file";
  EXPECT_FALSE(need.stream);

  // A file written anew at the same path is another file too.
  put(nusk_core::paths::song_dir("Song A") / "backtracks/track.wav", std::string(101, 'a'));
  EXPECT_TRUE(nusk_ws_server::song_rebuild_need(a, cfg, engine_files(cfg, "Song A")).tracks);

  // With the click off the tempo file counts for nothing.
  ServerConfig off = cfg;
  off.click_enabled = false;
  const auto a_off = built(off, "Song A");
  ServerConfig other_tempo = off;
  other_tempo.tempo_source = types::TempoSource{types::TempoManual{90, 3, 4}};
  EXPECT_FALSE(nusk_ws_server::song_rebuild_need(a_off, other_tempo, engine_files(other_tempo, "Song A")).click);
}

TEST_F(EngineBuildTest, PostedSettingsRebuildForTheTempoWhileTheClickIsOnAndForAnyStreamChange) {
  ServerConfig cfg = ServerConfig::default_config();
  cfg.click_enabled = true;
  cfg.tempo_source = types::TempoSource{types::TempoManual{120, 4, 4}};
  const auto b = built(cfg, "My Song");
  auto need = [&](const ServerConfig& next) {
    return nusk_ws_server::config_rebuild_need(b, next, engine_files(next, "My Song"));
  };
  EXPECT_FALSE(need(cfg));
  ServerConfig next = cfg;
  next.tempo_source = types::TempoSource{types::TempoManual{90, 4, 4}};
  EXPECT_TRUE(need(next)) << "the click follows the new tempo";
  next.click_enabled = false;
  ServerConfig off = cfg;
  off.click_enabled = false;
  EXPECT_FALSE(nusk_ws_server::config_rebuild_need(built(off, "My Song"), next, engine_files(next, "My Song")));
  next = cfg;
  next.file_tracks = {types::FileTrackConfig{}};
  next.file_tracks[0].name = "Renamed";
  ServerConfig with_track = cfg;
  with_track.file_tracks = {types::FileTrackConfig{}};
  EXPECT_FALSE(nusk_ws_server::config_rebuild_need(built(with_track, "My Song"), next,
                                                   engine_files(next, "My Song")))
      << "a track's name is not the engine's";
  next = cfg;
  next.stream_config.output_device_id = 7;
  EXPECT_TRUE(need(next));
  // No engine: every change rebuilds, an unchanged posting too.
  EXPECT_TRUE(nusk_ws_server::config_rebuild_need(std::nullopt, cfg, engine_files(cfg, "My Song")));
  EXPECT_TRUE(nusk_ws_server::song_rebuild_need(std::nullopt, cfg, engine_files(cfg, "My Song")).any());
  // An engine on the virtual device standing in for a real one: the same settings, and the same
  // song, try the real device again.
  auto stand_in = b;
  stand_in.stand_in = true;
  EXPECT_TRUE(nusk_ws_server::config_rebuild_need(stand_in, cfg, engine_files(cfg, "My Song")));
  const auto song_need = nusk_ws_server::song_rebuild_need(stand_in, cfg, engine_files(cfg, "My Song"));
  EXPECT_TRUE(song_need.stream);
  EXPECT_FALSE(song_need.topology || song_need.tracks || song_need.click);
}

}  // namespace
