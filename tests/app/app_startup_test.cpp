// Start-up: the log file, the data-folder migration order, the splash texts, the start-up settings
// and a start with stream settings no device can run; the desktop commands of the program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

#include "app/app_support.hpp"
#include "app/hooks.hpp"
#include "app/preload.hpp"
#include "app/startup.hpp"
#include "core/audio_types.hpp"
#include "core/log.hpp"
#include "core/setlists.hpp"
#include "platform/shell/embedded_ui.hpp"
#include "platform/shell/headless.hpp"
#include "support/midi_file_bytes.hpp"
#include "show/engine_wav.hpp"
#include "show/transport_commands.hpp"
#include "show/transport_ops.hpp"
#include "platform/shell/shell_fixture.hpp"
#include "support/run_command.hpp"
#include "core/paths.hpp"
#include "server/remote/initial_state.hpp"

namespace nusk_test {
namespace {

namespace fs = std::filesystem;
using nusk_core::audio_types::ChannelMapping;
using nusk_core::types::ServerConfig;

// Reads a text file into one string per line with the line ends stripped; a last newline adds no
// empty entry. A file that cannot be opened gives an empty list, so callers check the count before
// they index.
std::vector<std::string> file_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Passing an error code keeps a folder that does not exist from throwing: the list is simply
// empty. The directory iterator promises no order, so an index into the result is only meaningful
// once the size is known to be one.
std::vector<fs::path> log_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

TEST(AppLogging, FileNameFromTheLocalTime) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so month 0 must print as 01 and, further
  // down, month 11 as 12. The single-digit values also show that every part is padded to two
  // digits.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(nusk_kivo_lib::log_file_name(t), "nusk_kivo_2026-01-05_07-03-09.log");
  // Minutes and seconds keep their 3 and 9 from above, which is why the second expected name still
  // ends in 03-09 after the hour, month and day change.
  t.tm_hour = 23;
  t.tm_mon = 11;
  t.tm_mday = 31;
  EXPECT_EQ(nusk_kivo_lib::log_file_name(t), "nusk_kivo_2026-12-31_23-03-09.log");
}

TEST(AppLogging, ExitsWith101WhenTheLogFileCannotBeOpened) {
  // HOME is made a regular file instead of a folder, so no data folder or log can be created
  // beneath it. mkstemp fills in the XXXXXX in place, which is why it gets the string's own
  // writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "nusk-homefile-XXXXXX").string();
  const int fd = ::mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  int status = 0;
  // The real program runs here, with its error output folded into the captured text so that the
  // message can be searched. WEXITSTATUS means something only after a normal exit, hence the
  // WIFEXITED assertion that comes before it.
  const std::string out = run_command("HOME=" + tmpl + " NO_COLOR=1 " NUSK_BINARY_DIR "/src/app/nusk_kivo 2>&1", status);
  fs::remove(tmpl);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 101) << out;
  EXPECT_NE(out.find("log file"), std::string::npos) << out;
}

// Log sinks are global to the process and outlast the call that installs them. The fixture removes
// them before the base class tears down the home their log file lies in, so that a test which
// stops early leaves no sink to the next one.
class AppStartLogging : public TempHome {
 protected:
  void TearDown() override {
    nusk_core::clear_log_sinks();
    TempHome::TearDown();
  }
};

TEST_F(AppStartLogging, FirstLineNamesItsOwnFile) {
  ::setenv("NO_COLOR", "1", 1);
  auto name = nusk_kivo_lib::start_logging();
  ::unsetenv("NO_COLOR");
  ASSERT_TRUE(name.ok());
  nusk_core::log(nusk_core::LogLevel::Debug, "nusk_kivo_lib", "debug line");
  // With the sinks gone nothing more is written to the file, so the two lines counted below and
  // the later comparison of the whole folder see the same contents.
  nusk_core::clear_log_sinks();
  auto files = log_files(nusk() / ".logs");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string(), *name);
  auto lines = file_lines(files[0]);
  ASSERT_EQ(lines.size(), 2u);
  const std::string expected = " INFO nusk_kivo: NUSK Kivo starting \u2014 log file: " + *name;
  // A line starts with a 27-character timestamp whose final Z is at index 26, then one separator,
  // so the text proper begins at 28. The level is right-aligned to five characters: INFO has a
  // leading space and DEBUG has none. The size check comes first because substr throws when the
  // start lies past the end.
  ASSERT_GT(lines[0].size(), 28u);
  EXPECT_EQ(lines[0].substr(28), expected);
  EXPECT_EQ(lines[0][26], 'Z');
  EXPECT_EQ(lines[1].substr(28), "DEBUG nusk_kivo_lib: debug line");
  // The log needs the data folder and its log folder, nothing else: the folder may yet turn out to
  // be another running program's.
  EXPECT_EQ(tree(nusk()), (std::map<std::string, std::string>{{".logs", "<dir>"}, {".logs/" + *name, read(files[0])}}));
  // Taking the folder is the step that adds the remaining subfolders; the comparison above has
  // just shown that they were not there after logging alone.
  ASSERT_TRUE(nusk_kivo_lib::take_data_folder());
  for (auto& dir : {"setlists", "templates"}) EXPECT_TRUE(fs::is_directory(nusk() / dir)) << dir;
}

TEST_F(AppStartLogging, LegacyFolderMovesBeforeTheLogFolderExists) {
  // The old layout differs in three places: the folder name, the tracks subfolder and the name of
  // the file that remembers the last list. Each has its own expected log line below.
  write(home_ / "ORLIND" / "tracks" / "Old" / "Old.json", "{}");
  write(home_ / "ORLIND" / ".last_tracklist", "Gig");
  auto name = nusk_kivo_lib::start_logging();
  ASSERT_TRUE(name.ok());
  ASSERT_TRUE(nusk_kivo_lib::take_data_folder());
  nusk_core::clear_log_sinks();
  EXPECT_FALSE(fs::exists(home_ / "ORLIND"));
  EXPECT_TRUE(fs::exists(nusk() / "songs" / "Old" / "Old.json"));
  EXPECT_EQ(read(nusk() / ".last_setlist"), "Gig");
  auto lines = file_lines(nusk() / ".logs" / *name);
  std::vector<std::string> tails;
  // Timestamps vary from run to run, so only the text after them is compared. The order matters:
  // the start line is first, and the tracks line already names a path under ~/NUSK/, so the whole
  // folder has to move before its contents are renamed.
  for (auto& l : lines) tails.push_back(l.substr(28));
  EXPECT_EQ(tails, (std::vector<std::string>{
                       " INFO nusk_kivo: NUSK Kivo starting \u2014 log file: " + *name,
                       " INFO nusk_core::paths: Migrating data directory: ~/ORLIND/ \u2192 ~/NUSK/",
                       " INFO nusk_core::paths: Migrating: ~/NUSK/tracks/ \u2192 ~/NUSK/songs/",
                       " INFO nusk_core::paths: Migrating: .last_tracklist \u2192 .last_setlist",
                   }));
}

TEST(AppSplash, TextsReachSetStatusAsJsonLiterals) {
  static const sh::AssetTable no_assets{};
  auto app = sh::Builder().build(sh::generate_app_context(no_assets), sh::headless_backend());
  ASSERT_TRUE(app.ok());
  sh::AppHandle h = (*app)->handle();
  // These texts hold what could break a script built by pasting strings together: an apostrophe, a
  // backslash, double quotes, a closing script tag, a newline and a character outside ASCII. Each
  // must come back unchanged from the recorded call.
  const std::vector<std::string> cases = {"Loading Setlist", "It's here", "a\\b \"q\" </script>\n\u2014"};
  for (const auto& text : cases) nusk_kivo_lib::splash_status(h, text);
  auto* backend = sh::headless_of(h);
  EXPECT_EQ(backend->record("splashscreen")->status_texts(), cases);
  // The literal is enclosed in double quotes, so the apostrophe passes through without an escape.
  EXPECT_EQ(backend->record("splashscreen")->scripts()[1], "setStatus(\"It's here\")");
  ASSERT_TRUE(h.get_window("splashscreen")->close().ok());
  nusk_kivo_lib::splash_status(h, "after close");  // no window: nothing happens
  EXPECT_EQ(backend->record("splashscreen")->status_texts().size(), cases.size());
}

// Id and name are the same for every song made here. A test that stores several songs must change
// both, or one song would stand in for another.
nusk_core::songs::Song song_with(std::vector<std::string> channels, std::vector<std::string> buses) {
  nusk_core::songs::Song s;
  s.id = "id-1";
  s.name = "Song";
  s.channel_names = std::move(channels);
  s.bus_names = std::move(buses);
  return s;
}

TEST(AppStartupConfig, SongSettingsAndTheirNormalisation) {
  nusk_core::paths::AuthSettings auth;
  auth.access_control = true;
  auth.token_ttl_hours = 3;
  const ServerConfig defaults = ServerConfig::default_config();

  // One expected list per direction serves two checks, because normalising must leave the same
  // mapping in the config itself and in its stream_config. The last two numbers are the expected
  // lengths of the colour lists.
  struct Case {
    std::string what;
    nusk_core::songs::Song song;
    std::vector<ChannelMapping> inputs, outputs;
    size_t channel_colors, bus_colors;
  };
  auto eight = song_with({"1", "2", "3", "4", "5", "6", "7", "8"}, {});
  auto five_buses = song_with({}, {"A", "B", "C", "D", "E"});
  // Four outputs for five buses, at 0, 2, 4 and 6. Normalising keeps these and adds the missing
  // fifth at 8, the next step of two, with the same flag.
  five_buses.output_mapping = {{0, true}, {2, true}, {4, true}, {6, true}};
  auto colours = song_with({"Kick", "Snare"}, {"Mon"});
  // Three colours for two channels must shrink to two, while the bus has no colour and must gain
  // one. Both mappings already match their counts, two inputs and one output, so they stay as they
  // are, uneven indices included.
  colours.channel_colors = {"#111", "#222", "#333"};
  colours.input_mapping = {{5, true}, {9, false}};
  colours.output_mapping = {{12, false}};
  std::vector<ChannelMapping> eight_mono;
  for (uint64_t i = 0; i < 8; ++i) eight_mono.push_back({i, false});
  const std::vector<Case> cases = {
      {"8 channels, default input mapping", eight, eight_mono, {}, 8, 0},
      {"5 buses, 4 outputs", five_buses, {}, {{0, true}, {2, true}, {4, true}, {6, true}, {8, true}}, 0, 5},
      {"right lengths stay, extra colours dropped", colours, {{5, true}, {9, false}}, {{12, false}}, 2, 1},
  };
  for (const auto& c : cases) {
    ServerConfig cfg = nusk_kivo_lib::build_startup_config(c.song, auth);
    EXPECT_TRUE(cfg.access_control) << c.what;
    EXPECT_EQ(cfg.token_ttl_hours, 3u) << c.what;
    // This comparison has to come before normalize_config, which changes the mappings inside
    // stream_config as well. The song carries no stream settings of its own, so the defaults must
    // show through unaltered.
    EXPECT_EQ(cfg.stream_config, defaults.stream_config) << c.what;
    EXPECT_EQ(cfg.ws_port, defaults.ws_port);
    nusk_kivo_lib::normalize_config(cfg);
    EXPECT_EQ(cfg.input_mapping, c.inputs) << c.what;
    EXPECT_EQ(cfg.output_mapping, c.outputs) << c.what;
    EXPECT_EQ(cfg.stream_config.input_mapping, c.inputs) << c.what;
    EXPECT_EQ(cfg.stream_config.output_mapping, c.outputs) << c.what;
    EXPECT_EQ(cfg.channel_colors.size(), c.channel_colors) << c.what;
    EXPECT_EQ(cfg.bus_colors.size(), c.bus_colors) << c.what;
  }

  auto song = song_with({"A"}, {});
  song.recording_format = "";
  song.stream_config = defaults.stream_config;
  song.stream_config->sample_rate = 44100;
  song.stream_config->buffer_size = 128;
  song.click_enabled = true;
  ServerConfig cfg = nusk_kivo_lib::build_startup_config(song, {});
  // An empty recording format is a stored value and is carried over as it is, unlike the empty
  // input mapping at the end, which leaves the default in place. normalize_config is not called on
  // this config.
  EXPECT_EQ(cfg.recording_format, "");
  EXPECT_EQ(cfg.stream_config.sample_rate, 44100);
  EXPECT_EQ(cfg.stream_config.buffer_size, 128u);
  EXPECT_TRUE(cfg.click_enabled);
  EXPECT_FALSE(cfg.access_control);
  EXPECT_EQ(cfg.input_mapping, defaults.input_mapping) << "an empty list keeps the default";
}

class AppStartEngine : public VirtualDeviceHome {};

// Writes what start-up follows to find a song: the last-setlist file names Gig, and Gig names the
// song as active. A failed ASSERT in here returns from this helper only, so the calling test runs
// on with a failure recorded.
void store_active_song(nusk_core::songs::Song song) {
  ASSERT_TRUE(nusk_core::paths::ensure_nusk_dir().ok());
  ASSERT_TRUE(nusk_core::songs::save_song(song).ok());
  nusk_core::songs::Setlist set{"Gig", {song.id}, song.id};
  ASSERT_TRUE(nusk_core::songs::save_named_setlist(set).ok());
  ASSERT_TRUE(nusk_core::paths::write_last_setlist("Gig").ok());
}

TEST_F(AppStartEngine, RunsOnTheVirtualDeviceWithoutARealOne) {
  nusk_core::LogCapture logs;
  auto start = nusk_kivo_lib::start_engine();
  EXPECT_FALSE(start.headless);
  ASSERT_TRUE(start.server && start.server->stream);
  // Two running units is the mark of one engine at work in this fixture; the headless cases expect
  // zero.
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 2u);
  auto entries = logs.entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), " INFO nusk_kivo_lib: Audio engine started with virtual device"),
            entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      " INFO nusk_ws_server: Audio config: 6 ch, 4 buses, 0 file tracks, 48000Hz / 128 samples"),
            entries.end());
  // The stream is dropped while the state and the virtual device are still there. Tests that hold
  // a running stream at their end finish the same way.
  start.server->stream.reset();
}

TEST_F(AppStartEngine, AbsurdStreamSettingsStartHeadlessWithTheDefaults) {
  auto song = song_with({"Vox"}, {"Main"});
  song.id = "s1";
  song.stream_config = ServerConfig::default_config().stream_config;
  // Both values fit their types, 4000000000 being below the 32-bit limit of 4294967295, so they
  // are stored and read back without trouble and are refused only when the engine starts.
  song.stream_config->sample_rate = 1e12;
  song.stream_config->buffer_size = 4000000000u;
  store_active_song(song);
  nusk_core::LogCapture logs;
  auto start = nusk_kivo_lib::start_engine();
  EXPECT_TRUE(start.headless);
  EXPECT_FALSE(start.server->stream);
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 0u);
  auto cfg = start.state->config.read_blocking();
  // Only the stream settings fall back to the defaults; the channel name shows that the rest of
  // the config still comes from the song.
  EXPECT_EQ(cfg->stream_config, ServerConfig::default_config().stream_config);
  EXPECT_EQ(cfg->channel_names, std::vector<std::string>{"Vox"});
  bool warned = false;
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  // The text between the prefix and the headless notice is left open.
  for (auto& e : logs.entries())
    warned = warned || (e.rfind(" WARN nusk_kivo_lib: Failed to start audio engine: Invalid sample rate", 0) == 0 &&
                        e.find(". Running headless.") != std::string::npos);
  EXPECT_TRUE(warned);
  EXPECT_EQ(start.state->engine.lock_blocking()->song_length_frames, 0u);
}

TEST_F(AppStartEngine, AStreamThatCannotStartRunsHeadless) {
  // The fault is set before the start and hits the call that starts a unit, so this failure comes
  // later than the refused settings of the previous test. The result must be the same, with
  // nothing left in the cache.
  vd::inject_fault({vd::Call::UnitStart});
  nusk_core::LogCapture logs;
  auto start = nusk_kivo_lib::start_engine();
  EXPECT_TRUE(start.headless);
  EXPECT_FALSE(start.server->stream);
  EXPECT_EQ(start.server->cache.size(), 0u);
}

// Six songs of the setlist in use cannot be parsed (a field of another shape), the active one among
// them: a start (the library, the engine, the restore of the active song, which takes the next song
// of the setlist that reads instead, the preload of the setlist) names each of them once. Made active again (a setlist edit
// names it), the broken song is looked for by every client that joins: none names it again.
TEST_F(AppStartEngine, BrokenSongFilesOfTheSetlistAreNamedOncePerStart) {
  ASSERT_TRUE(nusk_core::paths::ensure_nusk_dir().ok());
  nusk_core::songs::Setlist set{"Gig", {}, "b1"};
  std::vector<std::string> files;
  for (int i = 1; i <= 6; ++i) {
    auto song = song_with({"Vox"}, {"Main"});
    song.id = "b" + std::to_string(i);
    song.name = "Broken " + std::to_string(i);
    std::string text = *nusk_core::songs::song_to_json_pretty(song);
    const std::string tempo = R"("tempo_source": null)";
    // The assertion guards the replacement below: if the serialised song no longer held exactly
    // this text, find would return npos and replace would throw.
    ASSERT_NE(text.find(tempo), std::string::npos);
    text.replace(text.find(tempo), tempo.size(), R"("tempo_source": {"type": "Bpm", "bpm": 120})");
    // The altered text is written straight to the song's path, since save_song takes a song object
    // and could not produce this shape. The text stays valid JSON; only the one field differs.
    TempHome::write(nusk_core::paths::song_file_path(song.name), text);
    files.push_back("~/NUSK/songs/" + song.name + "/" + song.name + ".json");
    set.song_ids.push_back(song.id);
  }
  auto good = song_with({"Vox"}, {"Main"});
  good.id = "g1";
  ASSERT_TRUE(nusk_core::songs::save_song(good).ok());
  // The readable song goes last, so a restore that begins at b1 has to pass b2 to b6 before it
  // reaches g1.
  set.song_ids.push_back(good.id);
  ASSERT_TRUE(nusk_core::songs::save_named_setlist(set).ok());
  ASSERT_TRUE(nusk_core::paths::write_last_setlist("Gig").ok());

  nusk_core::LogCapture logs;
  auto start = nusk_kivo_lib::start_engine();
  ASSERT_TRUE(start.state && start.server);
  (void)run_task(nusk_kivo_lib::startup_session_check(*start.state));
  EXPECT_EQ(start.state->song_index.lock_blocking()->setlist.active_song_id, "g1");
  nusk_kivo_lib::preload_startup_setlist(*start.server, 48000);
  // Set directly in memory, b2 makes every join below ask for a song that cannot be read. The flag
  // passed along alternates, so both kinds of client are covered.
  start.state->song_index.lock_blocking()->setlist.active_song_id = "b2";
  nusk_ws_server::Connections connections;
  for (int client = 0; client < 5; ++client) {
    auto state = run_task(nusk_ws_server::state_after_mix(*start.state, connections, client % 2 == 0,
                                                          nusk_ws_server::Snapshot::Join));
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(nusk_ws_server::protocol::serialize_msg(state[0]), R"({"type":"SetlistLoaded","setlist_name":"Gig"})");
    EXPECT_NE(nusk_ws_server::protocol::serialize_msg(state[1]).rfind(R"({"type":"SongLoaded")", 0), 0u);
  }
  for (const auto& file : files) {
    const std::string named = " WARN nusk_core::songs: Failed to parse song " + file + ": ";
    const auto entries = logs.entries();
    // The prefix ends before the parser's own reason, which is left open. Exactly one is required:
    // zero would mean a broken file went unreported, and more would mean a later step named it
    // again.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](const std::string& e) { return e.starts_with(named); }), 1)
        << file;
  }
  start.server->stream.reset();
}

// The active song is gone: the engine starts from the next song of the setlist that reads, wrapping
// round, and the restore that follows applies that same song (one rule for both).
TEST_F(AppStartEngine, TheEngineStartsFromTheSongTheRestoreApplies) {
  auto first = song_with({"Vox", "Bass"}, {"Main"});
  first.id = "first";
  first.name = "First";
  auto other = song_with({"Keys"}, {"Main", "Side"});
  other.id = "other";
  other.name = "Other";
  store_active_song(other);
  ASSERT_TRUE(nusk_core::songs::save_song(first).ok());
  // This replaces the one-song setlist that store_active_song wrote. No song file has the id gone,
  // and the search goes on from its place to other. The song before it reads as well, so a search
  // from the top of the list would wrongly give First.
  ASSERT_TRUE(nusk_core::songs::save_named_setlist({"Gig", {"first", "gone", "other"}, "gone"}).ok());
  nusk_core::LogCapture logs;
  auto start = nusk_kivo_lib::start_engine();
  ASSERT_FALSE(start.headless);
  auto built = start.state->engine.lock_blocking()->build;
  ASSERT_TRUE(built);
  EXPECT_EQ(built->song_name, "Other");
  EXPECT_EQ(built->config.channel_names, other.channel_names);
  (void)run_task(nusk_kivo_lib::startup_session_check(*start.state));
  EXPECT_EQ(start.state->song_index.lock_blocking()->setlist.active_song_id, "other");
  EXPECT_EQ(start.state->config.read_blocking()->bus_names, other.bus_names);
  std::vector<std::string> said;
  // Keeps only the lines about the choice of song. Their order shows that the engine picks Other
  // first, and that the warning about the missing song comes once, from the restore.
  for (const auto& e : logs.entries())
    if (e.find("song 'Other'") != std::string::npos || e.find("cannot be read") != std::string::npos) said.push_back(e);
  EXPECT_EQ(said, (std::vector<std::string>{
                      " INFO nusk_ws_server::startup: Building startup config from song 'Other' (other)",
                      " WARN nusk_ws_server::songs: The active song gone of setlist 'Gig' cannot be read (Song not "
                      "found: gone); making 'Other' (other) active",
                      " INFO nusk_ws_server::startup: Restoring active song 'Other' (other)"}));
  start.server->stream.reset();
}

// On a device whose rate differs from the song's settings the engine starts at the device's rate:
// its tracks are decoded and its positions counted at that rate from the start.
TEST_F(AppStartEngine, StartsAtTheRateTheDeviceRunsAt) {
  vd::set_sample_rate(vd::kDefaultDevice, 44100);
  auto song = song_with({"Vox"}, {"Main"});
  song.stream_config = ServerConfig::default_config().stream_config;
  song.stream_config->sample_rate = 48000;
  nusk_core::types::FileTrackConfig track;
  track.name = "Backing";
  track.file_path = "backtracks/one.wav";
  song.file_tracks = {track};
  store_active_song(song);
  // One second of audio: 48000 frames at 48000 Hz. On the device at 44100 Hz the same second is
  // 44100 frames, which is the song length expected below.
  ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir("Song") / "backtracks/one.wav", 48000, 2, 48000));
  auto start = nusk_kivo_lib::start_engine();
  ASSERT_FALSE(start.headless);
  EXPECT_EQ(start.state->engine.lock_blocking()->sample_rate, 44100u);
  EXPECT_EQ(start.state->engine.lock_blocking()->song_length_frames, 44100u);
  EXPECT_EQ(start.state->config.read_blocking()->stream_config.sample_rate, 48000) << "the stored settings stay";
  auto built = start.state->engine.lock_blocking()->build;
  ASSERT_TRUE(built);
  EXPECT_EQ(built->sample_rate, 44100);
  EXPECT_EQ(built->song_name, "Song");
  start.server->stream.reset();
}

// The active song clicks to a MIDI tempo map (100 bpm), so start-up builds the engine again once
// the map is loaded: the new engine plays the song's stored mix, every setting of it (the click
// routed away from FOH included), its click follows the map, and an auto-save keeps the mix.
TEST_F(AppStartEngine, TheRestartForClickAndTempoMapPlaysTheStoredMixAndTheMap) {
  ServerConfig c = four_bus_config();
  c.click_enabled = true;
  c.tempo_source = nusk_core::types::TempoSource{nusk_core::types::TempoMidiFile{"tempo.mid"}};
  {
    using namespace smf_bytes;
    // A tempo event holds microseconds per quarter note: 600000 is 0.6 s, or 100 bpm. The time
    // signature stores its denominator as a power of two, so 4 and 2 mean 4/4, and 1920 ticks at
    // 480 per quarter make one bar.
    const Bytes smf = file(480, {cat({set_tempo(0, 600000), time_sig(0, 4, 2), end_of_track(1920)})});
    fs::create_directories(nusk_core::paths::song_midi_dir("Clicked"));
    std::ofstream(nusk_core::paths::song_midi_dir("Clicked") / "tempo.mid", std::ios::binary)
        .write(reinterpret_cast<const char*>(smf.data()), std::streamsize(smf.size()));
  }
  auto made = nusk_core::songs::create_song_from_state("Clicked", show_mix(c), c);
  ASSERT_TRUE(made.ok());
  nusk_core::songs::Song song = *made;
  song.id = "clicked";
  store_active_song(song);

  nusk_core::LogCapture logs;
  auto start = nusk_kivo_lib::start_engine();
  ASSERT_FALSE(start.headless);
  // The check loads the tempo map and returns true when the engine must be built again, so it has
  // to run before the restart.
  ASSERT_TRUE(run_task(nusk_kivo_lib::startup_session_check(*start.state))) << "click on, map loaded";
  run_task(nusk_kivo_lib::startup_audio_restart(*start.server, start.state));
  auto entries = logs.entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(),
                      " INFO nusk_kivo_lib: Audio engine restarted at startup for click + tempo map"),
            entries.end());
  ASSERT_TRUE(start.server->stream);
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 2u) << "only the new engine runs";

  // Stopped, Vox's input at a steady level: the stored mix is what the outputs carry.
  vd::set_output_capture(vd::kDefaultDevice, true);
  vd::feed_input(vd::kDefaultDevice, std::vector<float>(2048 * 8, 0.5f));
  // 32 steps of 128 frames are 4096, twice the 2048 frames fed in, each of which has eight
  // interleaved samples.
  for (int i = 0; i < 32; ++i) vd::step(vd::kDefaultDevice, 128);  // the input and as long again
  expect_show_mix_heard(output_peaks(vd::take_output(vd::kDefaultDevice)));

  // Playing, without input: the click sounds in IEM 3 on the map's beats (0.6 s apart), never in
  // FOH.
  ASSERT_TRUE(run_task(nusk_ws_server::transport_play(*start.state, nusk_ws_server::TransportLog::Quiet)).ok());
  // The handle is fetched once so that the loop does not hold the engine lock while it steps the
  // device. The loop ends at 62400 frames, or 1.3 s: beats fall at 0, 28800 and 57600, and the
  // next, at 86400, is not reached.
  auto playback = start.state->engine.lock_blocking()->playback;
  while (playback->position.load() < 48000 * 13 / 10) vd::step(vd::kDefaultDevice);
  const std::vector<float> out = vd::take_output(vd::kDefaultDevice);
  std::vector<uint64_t> onsets;
  // Starting at 1000 lets a click on the very first frame count as an onset.
  uint64_t quiet = 1000;
  float foh = 0.0f;
  for (size_t k = 0; k * 8 < out.size(); ++k) {
    foh = std::max(foh, std::abs(out[k * 8]));
    // Sample 6 of each eight-sample frame belongs to IEM 3, sample 0 to FOH. A new click counts
    // only after 1000 silent frames, about 21 ms, so a zero sample in the middle of a click does
    // not count as a second beat.
    if (out[k * 8 + 6] != 0.0f && quiet >= 1000) onsets.push_back(k);
    quiet = out[k * 8 + 6] == 0.0f ? quiet + 1 : 0;
  }
  EXPECT_EQ(foh, 0.0f) << "the click is routed away from FOH";
  ASSERT_EQ(onsets.size(), 3u);
  EXPECT_EQ(onsets[1] - onsets[0], 28800u) << "100 bpm from the tempo map";
  EXPECT_EQ(onsets[2] - onsets[1], 28800u);

  // The song keeps its mix through the auto-save.
  run_task(start.state->auto_save_active_song());
  // Reading the song back from disk shows what the auto-save wrote. Had the rebuilt engine run on
  // a default mix, that mix would now have replaced the stored one.
  auto stored = nusk_core::songs::load_song("clicked");
  ASSERT_TRUE(stored.ok());
  const auto& mix = stored->mixer_state;
  ASSERT_EQ(mix.channels.size(), 2u);
  EXPECT_TRUE(mix.channels[0].sends[1].mute);
  EXPECT_TRUE(mix.channels[0].sends[2].hidden);
  EXPECT_TRUE(mix.channels[1].is_click);
  EXPECT_EQ(mix.channels[1].sends[0].volume, 0.0f);
  EXPECT_EQ(mix.buses[0].volume, 0.25f);
  run_task(nusk_ws_server::stop_midi_playback(*start.state));
  start.server->stream.reset();
}

// A start-up step that throws (here: the audio-management thread cannot be made) is logged and
// the program goes on headless instead of ending.
TEST_F(AppStartEngine, AnAudioThreadThatCannotStartLeavesAHeadlessState) {
  auto start = nusk_kivo_lib::start_engine();
  ASSERT_TRUE(start.server && start.server->stream);
  auto& hooks = nusk_kivo_lib::service_hooks();
  const auto saved = hooks.spawn_thread;
  // The hook is shared by the whole process. It is put back right after the call and before any
  // assertion, because a failed ASSERT would leave the test early with the throwing hook still in
  // place.
  hooks.spawn_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  nusk_core::LogCapture logs;
  auto [rtx, rrx] = nusk_ws_server::kit::channel<nusk_ws_server::RestartRequest>();
  auto [ptx, prx] = nusk_ws_server::kit::channel<nusk_ws_server::PreloadRequest>();
  const bool started = nusk_kivo_lib::start_audio_management(start.server, std::move(rrx), std::move(prx), start.state);
  hooks.spawn_thread = saved;
  EXPECT_FALSE(started);
  std::vector<std::string> errors;
  for (auto& e : logs.entries())
    if (e.rfind("ERROR ", 0) == 0) errors.push_back(e);
  ASSERT_EQ(errors.size(), 1u);
  // what() of a system_error begins with the text given to it, here thread, and goes on with the
  // system's own message, so only the beginning is compared.
  EXPECT_EQ(errors[0].rfind("ERROR nusk_kivo_lib: Start-up failed at the audio-management thread: thread", 0), 0u)
      << errors[0];
  EXPECT_EQ(vd::running_units(vd::kDefaultDevice), 0u) << "the engine nobody owns is stopped";
  EXPECT_FALSE(start.state->engine.lock_blocking()->build.has_value());
  EXPECT_FALSE(start.state->engine.lock_blocking()->writer_ring.has_value());
}

class AppDesktopCommands : public VirtualDeviceHome {};

TEST_F(AppDesktopCommands, ProgramCommandsReadTheRegisteredState) {
  auto app = nusk_kivo_lib::make_builder().build(sh::generate_app_context(sh::embedded_ui()), sh::headless_backend());
  ASSERT_TRUE(app.ok());
  sh::AppHandle h = (*app)->handle();
  // The command is registered but its state is not, so it must answer with an error text instead
  // of failing. After manage below, the same call returns the mix.
  EXPECT_EQ(call(h, "main", "get_mixer_state"), err(sh::state_not_managed_text("state", "get_mixer_state")));
  auto rig = make_state();
  nusk_core::audio_types::MixerState mix;
  mix.buses = {nusk_core::audio_types::Bus{0, "Main", 1.0f, false}};
  *rig.state->mixer_state.write_blocking() = mix;
  h.state().manage(std::make_shared<nusk_kivo_lib::AppState>(nusk_kivo_lib::AppState{rig.state}));
  EXPECT_EQ(call(h, "main", "get_mixer_state"),
            ok(R"({"buses":[{"id":0,"mute":false,"name":"Main","volume":1.0}],"channels":[]})"));
  EXPECT_EQ(call(h, "main", "list_audio_devices"),
            ok(R"([{"id":2,"input_channels":8,"name":"NUSK Virtual Device","output_channels":8}])"));
  // An unregistered command gets a different error from a command that lacks its state.
  EXPECT_EQ(call(h, "main", "get_song"), err("Command get_song not found"));
  // One command does both halves of the switch: the splash window closes and the main window
  // becomes visible.
  EXPECT_EQ(call(h, "main", "close_splashscreen"), ok("null"));
  EXPECT_TRUE(sh::headless_of(h)->record("splashscreen")->closed());
  EXPECT_TRUE(sh::headless_of(h)->record("main")->visible());
}

}  // namespace
}  // namespace nusk_test
