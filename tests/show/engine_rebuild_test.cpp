// Rebuilding the engine on the virtual device: file-track decoding with its cache (hits, retries
// of failed tracks, re-written files, other sample rates), frame positions and song length, the
// stream settings check, and a stream that fails to start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine_wav.hpp"
#include "core/log.hpp"
#include "support/temp_home.hpp"
#include "platform/audio/virtual_device.hpp"
#include "show/nusk_server.hpp"
#include "core/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace vd = nusk_platform::audio::virtual_device;
using nusk_core::types::FileTrackConfig;
using nusk_core::types::ServerConfig;
using nusk_ws_server::NuskServer;

const std::string kSong = "Live Set";
const std::string kA = "nusk_ws_server::audio: ";

class EngineRebuild : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    vd::reset();
    vd::set_real_devices_enabled(false);
    vd::set_step_mode(vd::kDefaultDevice, true);
  }
  void TearDown() override {
    server.stream.reset();
    vd::reset();
    TempHome::TearDown();
  }

  fs::path song_file(const std::string& rel) const { return nusk_core::paths::song_dir(kSong) / rel; }

  static ServerConfig config(std::vector<FileTrackConfig> tracks, double rate = 48000) {
    ServerConfig c = ServerConfig::default_config();
    c.stream_config.sample_rate = rate;
    c.file_tracks = std::move(tracks);
    return c;
  }

  static FileTrackConfig track(std::string name, std::string path, std::optional<double> offset = {},
                               std::optional<double> trim_start = {}, std::optional<double> trim_end = {}) {
    FileTrackConfig t;
    t.name = std::move(name);
    t.file_path = std::move(path);
    t.offset_secs = offset;
    t.trim_start_secs = trim_start;
    t.trim_end_secs = trim_end;
    return t;
  }

  // The server module's audio lines ("<LEVEL> <target>: <message>"), without the final timing line,
  // sorted (tracks are decoded in parallel, so their lines come in any order); the timing line is
  // checked and its track count returned in `count`.
  std::vector<std::string> track_lines(std::string* count = nullptr) {
    std::vector<std::string> out;
    for (auto e : logs.entries()) {
      e.erase(0, e.find_first_not_of(' '));
      if (e.find(" " + kA) == std::string::npos) continue;
      const auto timing = e.find(kA + "Decoded ");
      if (timing != std::string::npos && e.find(" file tracks in ") != std::string::npos) {
        EXPECT_EQ(e.rfind("ms"), e.size() - 2) << e;
        if (count) *count = e.substr(timing + kA.size() + 8, e.find(' ', timing + kA.size() + 8) - timing - kA.size() - 8);
        continue;
      }
      out.push_back(e);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  NuskServer server{nullptr, nullptr, {}};
  nusk_core::LogCapture logs;
};

TEST_F(EngineRebuild, SecondRebuildTakesTheCacheAndRetriesFailedTracks) {
  ASSERT_TRUE(nusk_test::write_test_wav(song_file("backtracks/ten.wav"), 48000, 1, 480000));
  ASSERT_TRUE(nusk_test::write_test_wav(song_file("backtracks/four.wav"), 48000, 2, 192000));
  const ServerConfig cfg = config({track("Ten", "backtracks/ten.wav", 0.0), track("Four", "backtracks/four.wav", 8.0),
                                   track("Late", "backtracks/late.wav"), track("Empty", "")});

  auto first = server.restart_audio(cfg, kSong, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->song_length_frames, 576000u);
  EXPECT_EQ(first->sample_rate, 48000.0);
  ASSERT_NE(server.stream, nullptr);
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 2u);
  std::string count;
  auto lines = track_lines(&count);
  EXPECT_EQ(count, "4");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("ERROR " + kA + "Failed to decode file track 'Late' (backtracks/late.wav): Failed to open audio file: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "INFO " + kA + "Decoded file track 'Four': 4.0s (192000 samples, stereo, offset=384000, trim=0..192000)");
  EXPECT_EQ(lines[2], "INFO " + kA + "Decoded file track 'Ten': 10.0s (480000 samples, mono, offset=0, trim=0..480000)");
  EXPECT_EQ(lines[3], "WARN " + kA + "File track 'Empty' has no file path, skipping");
  EXPECT_EQ(server.cache.size(), 2u);

  ASSERT_TRUE(nusk_test::write_test_wav(song_file("backtracks/late.wav"), 48000, 1, 96000));
  logs.clear();
  auto second = server.restart_audio(cfg, kSong, std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->song_length_frames, 576000u);
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 2u);  // the first engine's units are gone
  EXPECT_EQ(track_lines(), (std::vector<std::string>{
                               "INFO " + kA + "Decoded file track 'Late': 2.0s (96000 samples, mono, offset=0, trim=0..96000)",
                               "INFO " + kA + "File track 'Four' loaded from cache (192000 samples, stereo, offset=384000, trim=0..192000)",
                               "INFO " + kA + "File track 'Ten' loaded from cache (480000 samples, mono, offset=0, trim=0..480000)",
                               "WARN " + kA + "File track 'Empty' has no file path, skipping",
                           }));
  EXPECT_EQ(server.cache.size(), 3u);
}

// A file re-written at the same path is decoded again (its size or modification time changed);
// its newer decoding replaces the stale one. Another device rate is another entry.
TEST_F(EngineRebuild, ReWrittenFilesAndOtherRatesAreDecodedAgain) {
  const fs::path file = song_file("backtracks/a.wav");
  ASSERT_TRUE(nusk_test::write_test_wav(file, 48000, 1, 48000));
  auto run = [&](double rate) {
    logs.clear();
    auto r = server.restart_audio(config({track("A", "backtracks/a.wav")}, rate), kSong, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().message;
    const auto lines = track_lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines[0];
  };
  EXPECT_EQ(run(48000), "INFO " + kA + "Decoded file track 'A': 1.0s (48000 samples, mono, offset=0, trim=0..48000)");

  ASSERT_TRUE(nusk_test::write_test_wav(file, 48000, 1, 96000));  // other size
  EXPECT_EQ(run(48000), "INFO " + kA + "Decoded file track 'A': 2.0s (96000 samples, mono, offset=0, trim=0..96000)");
  EXPECT_EQ(server.cache.size(), 1u);

  ASSERT_TRUE(nusk_test::write_test_wav(file, 48000, 2, 48000));  // same size, other time
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(run(48000), "INFO " + kA + "Decoded file track 'A': 1.0s (48000 samples, stereo, offset=0, trim=0..48000)");
  EXPECT_EQ(run(48000), "INFO " + kA + "File track 'A' loaded from cache (48000 samples, stereo, offset=0, trim=0..48000)");
  EXPECT_EQ(server.cache.size(), 1u);

  // The rate is the device's, whatever the settings say; a fraction of a hertz is the same entry.
  vd::set_sample_rate(vd::kDefaultDevice, 44100);
  EXPECT_EQ(run(48000), "INFO " + kA + "Decoded file track 'A': 1.0s (44100 samples, stereo, offset=0, trim=0..44100)");
  vd::set_sample_rate(vd::kDefaultDevice, 44100.7);
  EXPECT_EQ(run(96000), "INFO " + kA + "File track 'A' loaded from cache (44100 samples, stereo, offset=0, trim=0..44100)");
  EXPECT_EQ(server.cache.size(), 2u);
}

TEST_F(EngineRebuild, FramePositionsAndSongLength) {
  ASSERT_TRUE(nusk_test::write_test_wav(song_file("backtracks/one.wav"), 48000, 1, 48000));
  ASSERT_TRUE(nusk_test::write_test_wav(nusk_core::paths::song_dir("Other") / "x.wav", 48000, 1, 48000));
  struct Case {
    FileTrackConfig track;
    uint64_t offset, trim_start, trim_end, length;
  } cases[] = {
      {track("plain", "backtracks/one.wav"), 0, 0, 48000, 48000},
      {track("past the end", "backtracks/one.wav", -2.5, {}, 5.0), 0, 0, 48000, 48000},
      {track("inside", "backtracks/one.wav", 0.5, 0.25, 0.75), 24000, 12000, 36000, 48000},
      {track("rounding", "backtracks/one.wav", 0.0000104, 0.00001, std::nan("")), 0, 0, 0, 48000},
      {track("trims crossed", "backtracks/one.wav", 3.0, 0.8, 0.2), 144000, 38400, 9600, 48000},
      {track("late start", "backtracks/one.wav", 10.0), 480000, 0, 48000, 48000},
      {track("outside the song", "../Other/x.wav"), 0, 0, 0, 0},
  };
  // 0.0000104 s is 0.4992 frames (0) and 0.00001 s 0.48 frames (0); NaN counts as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track.name);
    logs.clear();
    const auto d = nusk_ws_server::decode_file_tracks(config({c.track}), kSong, server.cache);
    ASSERT_EQ(d.buffers.size(), 1u);
    const auto& b = d.buffers[0];
    EXPECT_EQ(b.offset, c.offset);
    EXPECT_EQ(b.trim_start, c.trim_start);
    EXPECT_EQ(b.trim_end, c.trim_end);
    EXPECT_EQ(b.left ? b.left->size() : 0u, c.length);
    EXPECT_EQ(d.song_length, b.end_on_timeline());
    EXPECT_EQ(d.playback->position.load(), 0u);
  }
  // A stored path that leaves the song's folder is a missing file, though the file exists.
  const auto lines = track_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("ERROR " + kA + "Failed to decode file track 'outside the song' (../Other/x.wav): Failed to open audio file", 0), 0u) << lines[0];

  // Without tracks: nothing to play, no song end, and still the timing line.
  logs.clear();
  std::string count;
  const auto none = nusk_ws_server::decode_file_tracks(config({}), kSong, server.cache);
  EXPECT_TRUE(none.buffers.empty());
  EXPECT_EQ(none.song_length, 0u);
  EXPECT_TRUE(track_lines(&count).empty());
  EXPECT_EQ(count, "0");
}

TEST_F(EngineRebuild, AFailedStartLeavesNoStreamAndKeepsTheCache) {
  ASSERT_TRUE(nusk_test::write_test_wav(song_file("backtracks/a.wav"), 48000, 2, 4800));
  const ServerConfig cfg = config({track("A", "backtracks/a.wav")});
  ASSERT_TRUE(server.restart_audio(cfg, kSong, std::nullopt).ok());
  ASSERT_EQ(vd::running_units(vd::kDefaultDevice), 2u);

  vd::inject_fault({vd::Call::FindComponent});
  auto failed = server.restart_audio(cfg, kSong, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "No matching default audio unit found");
  EXPECT_EQ(server.stream, nullptr);
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 0u);
  EXPECT_EQ(server.cache.size(), 1u);

  vd::clear_faults();
  logs.clear();
  auto again = server.restart_audio(cfg, kSong, std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_NE(server.stream, nullptr);
  EXPECT_EQ(track_lines(), std::vector<std::string>{
                               "INFO " + kA + "File track 'A' loaded from cache (4800 samples, stereo, offset=0, trim=0..4800)"});
}

// With a budget below two songs: a rebuild for a song outside the cache decodes that song's own
// files, having first evicted the other song's entries, and keeps them as the active song's, even
// a file larger than the whole budget; the next song's rebuild evicts them in turn.
TEST_F(EngineRebuild, ASongOutsideTheCacheIsDecodedWithinTheBudget) {
  constexpr uint64_t kBudget = 100000;  // two mono files of 12000 frames (48000 bytes each)
  server.cache = nusk_ws_server::DecodeCache(kBudget);
  for (const char* f : {"a1.wav", "a2.wav", "b1.wav"}) ASSERT_TRUE(nusk_test::write_test_wav(song_file(f), 48000, 1, 12000));
  ASSERT_TRUE(nusk_test::write_test_wav(song_file("b2.wav"), 48000, 2, 24000));  // 192000 bytes
  const ServerConfig song_a = config({track("A1", "a1.wav"), track("A2", "a2.wav")});
  const ServerConfig song_b = config({track("B1", "b1.wav"), track("B2", "b2.wav", 1.0)});
  auto key = [&](const char* f) { return *nusk_ws_server::decode_key(song_file(f), 48000); };

  ASSERT_TRUE(server.restart_audio(song_a, kSong, std::nullopt).ok());
  EXPECT_EQ(server.cache.bytes(), 96000u);

  // Before anything is decoded for song B, song A's entries make room for what B announces.
  nusk_ws_server::prepare_cache_for(server.cache, song_b, kSong);
  EXPECT_EQ(server.cache.size(), 0u);
  EXPECT_TRUE(server.cache.is_protected(key("b2.wav")));

  logs.clear();
  auto b = server.restart_audio(song_b, kSong, std::nullopt);
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(b->song_length_frames, 72000u);
  EXPECT_EQ(track_lines(), (std::vector<std::string>{
                               "INFO " + kA + "Decoded file track 'B1': 0.2s (12000 samples, mono, offset=0, trim=0..12000)",
                               "INFO " + kA + "Decoded file track 'B2': 0.5s (24000 samples, stereo, offset=48000, trim=0..24000)",
                           }));
  EXPECT_NE(server.cache.find(key("b1.wav")), nullptr);
  EXPECT_NE(server.cache.find(key("b2.wav")), nullptr);
  EXPECT_EQ(server.cache.bytes(), 240000u);

  logs.clear();
  auto a = server.restart_audio(song_a, kSong, std::nullopt);
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->song_length_frames, 12000u);
  EXPECT_EQ(track_lines(), (std::vector<std::string>{
                               "INFO " + kA + "Decoded file track 'A1': 0.2s (12000 samples, mono, offset=0, trim=0..12000)",
                               "INFO " + kA + "Decoded file track 'A2': 0.2s (12000 samples, mono, offset=0, trim=0..12000)",
                           }));
  EXPECT_EQ(server.cache.size(), 2u);
  EXPECT_EQ(server.cache.bytes(), 96000u);
}

// Settings no device can run are refused before the mixer, the tracks or the click are made.
TEST_F(EngineRebuild, AbsurdStreamSettingsBuildNothing) {
  ASSERT_TRUE(nusk_test::write_test_wav(song_file("backtracks/a.wav"), 48000, 1, 4800));
  ASSERT_TRUE(server.restart_audio(config({track("A", "backtracks/a.wav")}), kSong, std::nullopt).ok());
  struct Case {
    const char* what;
    void (*change)(ServerConfig&);
  } cases[] = {
      {"rate", [](ServerConfig& c) { c.stream_config.sample_rate = 1e12; }},
      {"buffer", [](ServerConfig& c) { c.stream_config.buffer_size = 1u << 30; }},
      {"mapping", [](ServerConfig& c) { c.output_mapping = {{4000000000u, true}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerConfig cfg = config({track("A", "backtracks/a.wav"), track("B", "backtracks/b.wav")});
    cfg.click_enabled = true;
    cfg.tempo_source = nusk_core::types::TempoSource{nusk_core::types::TempoManual{}};
    c.change(cfg);
    logs.clear();
    auto r = server.restart_audio(cfg, kSong, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("Invalid ", 0), 0u) << r.error().message;
    EXPECT_EQ(server.stream, nullptr);
    EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 0u);
    std::string count = "none";
    EXPECT_TRUE(track_lines(&count).empty());
    EXPECT_EQ(count, "none");  // nothing was decoded
    EXPECT_EQ(server.cache.size(), 1u);
  }
}

}  // namespace
