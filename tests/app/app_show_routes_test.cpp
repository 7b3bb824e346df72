// The show path over the REST routes, with the audio-management loop running on its own thread
// over the virtual device: song loads play each song's own files, a configuration whose engine
// cannot start is answered 500 and leaves Record refused and the song's stored stream settings
// alone, and a setlist load onto a song in another tempo rebuilds the click.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "app/app_support.hpp"
#include "server/api/config_support.hpp"
#include "app/hooks.hpp"
#include "core/json/json.hpp"
#include "core/library_json.hpp"
#include "core/log.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "show/engine_wav.hpp"
#include "show/mixer_build.hpp"
#include "server/http/router.hpp"
#include "server/remote/dispatch.hpp"
#include "core/paths.hpp"

namespace nusk_test {
namespace {

namespace fs = std::filesystem;
namespace http = nusk_ws_server::http;
namespace kit = nusk_ws_server::kit;
namespace songs = nusk_core::songs;
namespace types = nusk_core::types;
using types::ServerConfig;

using nusk_test_api::api_request;

class AppShowRoutes : public VirtualDeviceHome {
 protected:
  void SetUp() override {
    VirtualDeviceHome::SetUp();
    vd::set_step_mode(vd::kDefaultDevice, false);  // the engine runs on the device's clock
    rig_ = make_state(one_channel_config());
    auto [rtx, rrx] = kit::channel<nusk_ws_server::RestartRequest>(nusk_ws_server::kRequestChannelCapacity);
    auto [ptx, prx] = kit::channel<nusk_ws_server::PreloadRequest>(nusk_ws_server::kRequestChannelCapacity);
    run_task(rig_.state->set_restart_tx(std::move(rtx)));
    run_task(rig_.state->set_preload_tx(std::move(ptx)));
    loop_ = std::make_shared<nusk_kivo_lib::AudioLoop>(
        std::make_unique<nusk_ws_server::NuskServer>(rig_.state, nullptr, nusk_ws_server::DecodeCache{}),
        std::move(rrx), std::move(prx), rig_.state);
    boost::asio::co_spawn(io_, [loop = loop_]() -> kit::Task<void> { co_await loop->run(); }, boost::asio::detached);
    runner_ = std::thread([this] { io_.run(); });
    router_ = nusk_kivo_lib::default_router(rig_.state, connections_);
    rx_.emplace(rig_.state->broadcast_tx.subscribe());
  }
  void TearDown() override {
    io_.stop();
    runner_.join();
    loop_.reset();
    rx_.reset();
    router_.reset();
    rig_.state.reset();
    VirtualDeviceHome::TearDown();
  }

  http::Response call(const http::Request& req) {
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(ioc, router_->handle(req), boost::asio::use_future);
    ioc.run();
    return fut.get();
  }
  nusk_ws_server::ServerState& state() { return *rig_.state; }
  // A WebSocket message from this computer's screen, handled to its end; it is answered nothing.
  void client(const char* json) {
    auto msg = nusk_ws_server::protocol::parse_client_message(json);
    ASSERT_TRUE(msg.ok());
    NoReply sender;
    run_task(nusk_ws_server::handle_client_message(std::move(*msg), state(), *connections_, sender, {true, {}}));
    EXPECT_EQ(sender.texts, 0u) << json;
  }
  struct NoReply : nusk_ws_server::WsSender {
    size_t texts = 0;
    kit::Task<bool> send_text(std::shared_ptr<const std::string>) override {
      ++texts;
      co_return true;
    }
    kit::Task<bool> send_binary(std::shared_ptr<const std::vector<uint8_t>>) override { co_return true; }
  };
  uint64_t song_length() { return state().engine.lock_blocking()->song_length_frames; }

  // Stores a song of the base topology with these tracks and registers it.
  songs::Song store_song(const std::string& id, const std::string& name, std::vector<std::string> track_paths,
                         std::optional<types::TempoSource> tempo = std::nullopt) {
    ServerConfig c = one_channel_config();
    for (auto& p : track_paths) {
      types::FileTrackConfig t;
      t.name = "Backing";
      t.file_path = std::move(p);
      c.file_tracks.push_back(t);
    }
    c.tempo_source = tempo;
    c.click_enabled = tempo.has_value();
    auto made = songs::create_song_from_state(name, nusk_ws_server::audio::build_mixer(c).state(), c);
    EXPECT_TRUE(made.ok());
    songs::Song s = *made;
    s.id = id;
    EXPECT_TRUE(songs::save_song(s).ok());
    state().song_index.lock_blocking()->register_song(s);
    return s;
  }
  std::vector<std::string> texts_sent() { return texts(drain(*rx_)); }
  // What was sent up to the first text starting with `prefix`, which the audio loop can send
  // after the request that caused it was answered (bounded at 10 s).
  std::vector<std::string> texts_sent_until(std::string_view prefix) {
    std::vector<std::string> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (auto& t : texts_sent()) out.push_back(std::move(t));
      for (const auto& t : out)
        if (t.rfind(prefix, 0) == 0) return out;
      if (std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The device's outputs while Vox's input holds a steady 0.5 for a quarter second (the device
  // runs on its own clock).
  std::array<float, 8> heard() {
    (void)vd::take_output(vd::kDefaultDevice);
    vd::set_output_capture(vd::kDefaultDevice, true);
    const uint64_t from = vd::cycles(vd::kDefaultDevice);
    vd::feed_input(vd::kDefaultDevice, std::vector<float>(12000 * 8, 0.5f));
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         vd::cycles(vd::kDefaultDevice) < from + 60 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    vd::set_output_capture(vd::kDefaultDevice, false);
    return output_peaks(vd::take_output(vd::kDefaultDevice));
  }

  StateRig rig_;
  std::shared_ptr<nusk_ws_server::Connections> connections_ = std::make_shared<nusk_ws_server::Connections>();
  boost::asio::io_context io_;
  std::shared_ptr<nusk_kivo_lib::AudioLoop> loop_;
  std::thread runner_;
  std::shared_ptr<http::Router> router_;
  std::optional<nusk_ws_server::BroadcastRx> rx_;
};

// Each song's tracks are its own files: a track path that another song uses too is another file,
// and a song's files are found in its own folder, whatever song played before.
TEST_F(AppShowRoutes, EachSongPlaysItsOwnFiles) {
  ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir("Song A") / "backtracks/track.wav", 48000, 1, 48000));
  ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir("Song C") / "backtracks/track.wav", 48000, 1, 144000));
  ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir("Song B") / "backtracks/b.wav", 48000, 2, 96000));
  store_song("a", "Song A", {"backtracks/track.wav"});
  store_song("c", "Song C", {"backtracks/track.wav"});
  store_song("b", "Song B", {"backtracks/b.wav"});

  nusk_core::LogCapture logs;
  ASSERT_EQ(call(api_request("POST", "/api/songs/a/load")).status, 200);
  EXPECT_EQ(song_length(), 48000u);
  ASSERT_EQ(call(api_request("POST", "/api/songs/c/load")).status, 200);
  EXPECT_EQ(song_length(), 144000u) << "Song C's track.wav, not Song A's";
  ASSERT_EQ(call(api_request("POST", "/api/songs/b/load")).status, 200);
  EXPECT_EQ(song_length(), 96000u);
  std::vector<std::string> loads, failures;
  for (auto e : logs.entries()) {
    e.erase(0, e.find_first_not_of(' '));
    if (e.find("Loading song") != std::string::npos) loads.push_back(e);
    if (e.find("Failed to decode") != std::string::npos) failures.push_back(e);
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(loads.size(), 3u);
  EXPECT_EQ(loads[1], "INFO nusk_ws_server::api: Loading song 'Song C' (topology same, tracks changed, click same)");
  EXPECT_EQ(state().engine.lock_blocking()->build.value().song_name, "Song B");
}

// Every setting of a stored mix is what plays (send mutes, hidden sends, bus levels): after the
// song's load, after a settings post that rebuilds the engine, and in the song file after the
// auto-save that follows a stop.
TEST_F(AppShowRoutes, TheStoredMixPlaysAfterALoadAndARebuildAndStaysInTheSong) {
  const ServerConfig c = four_bus_config();
  auto made = songs::create_song_from_state("Mixed", show_mix(c), c);
  ASSERT_TRUE(made.ok());
  songs::Song song = *made;
  song.id = "mixed";
  ASSERT_TRUE(songs::save_song(song).ok());
  state().song_index.lock_blocking()->register_song(song);

  ASSERT_EQ(call(api_request("POST", "/api/songs/mixed/load")).status, 200);
  expect_show_mix_heard(heard());

  ServerConfig posted = c;
  posted.stream_config.buffer_size = 512;
  ASSERT_EQ(call(api_request("POST", "/api/config", nusk_core::json::to_string(posted))).status, 200);
  ASSERT_EQ(state().engine.lock_blocking()->build->config.stream_config.buffer_size, 512u) << "rebuilt";
  expect_show_mix_heard(heard());

  ASSERT_EQ(call(api_request("POST", "/api/transport", R"({"action":"stop"})")).status, 200);
  auto stored = songs::load_song("mixed");
  ASSERT_TRUE(stored.ok());
  const auto& mix = stored->mixer_state;
  ASSERT_EQ(mix.channels.size(), 1u);
  EXPECT_TRUE(mix.channels[0].sends[1].mute);
  EXPECT_TRUE(mix.channels[0].sends[2].hidden);
  ASSERT_EQ(mix.buses.size(), 4u);
  EXPECT_EQ(mix.buses[0].volume, 0.25f);
}

// Panic holds until ClearPanic whatever builds the engine again: a song load that rebuilds it, one
// that keeps it, a settings post that rebuilds it; every bus output is silent, Play or not. Then
// ClearPanic brings back the stored mix.
TEST_F(AppShowRoutes, PanicHoldsAcrossLoadsAndRebuildsUntilCleared) {
  const ServerConfig c = four_bus_config();
  const auto store = [&](const std::string& id, uint32_t buffer) {
    ServerConfig sc = c;
    sc.stream_config.buffer_size = buffer;
    auto made = songs::create_song_from_state(id, show_mix(sc), sc);
    ASSERT_TRUE(made.ok());
    songs::Song song = *made;
    song.id = id;
    ASSERT_TRUE(songs::save_song(song).ok());
    state().song_index.lock_blocking()->register_song(song);
  };
  store("mixed", 128);
  store("wide", 512);
  store("twin", 512);
  const auto generation = [&] { return state().engine.lock_blocking()->generation; };
  const auto silent = [](const std::array<float, 8>& peaks) {
    for (size_t o = 0; o < peaks.size(); ++o) EXPECT_EQ(peaks[o], 0.0f) << "output " << o;
  };
  ASSERT_EQ(call(api_request("POST", "/api/songs/mixed/load")).status, 200);
  expect_show_mix_heard(heard());

  client(R"({"type":"Panic"})");
  silent(heard());
  ServerConfig posted = c;
  posted.stream_config.buffer_size = 256;
  struct Step {
    const char* what;
    http::Request request;
    bool rebuilds;
  };
  const Step steps[] = {
      {"a song load that rebuilds", api_request("POST", "/api/songs/wide/load"), true},
      {"a song load that keeps the engine", api_request("POST", "/api/songs/twin/load"), false},
      {"a settings post that rebuilds", api_request("POST", "/api/config", nusk_core::json::to_string(posted)), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const uint64_t before = generation();
    ASSERT_EQ(call(step.request).status, 200);
    EXPECT_EQ(generation() != before, step.rebuilds);
    ASSERT_EQ(call(api_request("POST", "/api/transport", R"({"action":"play"})")).status, 200);
    silent(heard());
  }
  client(R"({"type":"ClearPanic"})");
  expect_show_mix_heard(heard());
}

// Settings whose engine cannot start: 500 with the reason, clients told, the settings kept as
// posted, Record refused, and the active song keeps its stored stream settings when saved.
TEST_F(AppShowRoutes, ASettingsChangeWhoseEngineCannotStartIsA500) {
  store_song("s", "Song S", {});
  ASSERT_EQ(call(api_request("POST", "/api/songs/s/load")).status, 200);
  ASSERT_TRUE(state().engine.lock_blocking()->build.has_value());
  texts_sent();

  ServerConfig bad = one_channel_config();
  bad.stream_config.output_device_id = 4242;  // no such device
  nusk_core::LogCapture logs;
  auto res = call(api_request("POST", "/api/config", nusk_core::json::to_string(bad)));
  ASSERT_EQ(res.status, 500);
  EXPECT_EQ(res.body.rfind("Failed to restart audio: ", 0), 0u) << res.body;
  const std::string error = nusk_ws_server::protocol::serialize_msg(
      nusk_ws_server::protocol::ServerMessage{nusk_ws_server::protocol::ServerMessage::Error{res.body}});
  const auto sent = texts_sent_until(error);
  EXPECT_NE(std::find(sent.begin(), sent.end(), error), sent.end());
  for (auto e : logs.entries())
    EXPECT_EQ(e.find("Config applied with audio engine restart"), std::string::npos) << e;
  EXPECT_EQ(state().config.read_blocking()->stream_config.output_device_id, 4242u) << "what was posted";

  res = call(api_request("POST", "/api/transport", R"({"action":"record"})"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Cannot record: the audio engine is not running");
  ASSERT_EQ(call(api_request("POST", "/api/transport", R"({"action":"stop"})")).status, 200);  // saves the song
  auto saved = songs::load_song("s");
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE(saved->stream_config.has_value());
  EXPECT_FALSE(saved->stream_config->output_device_id.has_value()) << "the song keeps what it had";

  ASSERT_EQ(call(api_request("POST", "/api/config", nusk_core::json::to_string(one_channel_config()))).status, 200);
  EXPECT_TRUE(state().engine.lock_blocking()->build.has_value()) << "a later rebuild recovers";
}

// A setlist load whose active song's device cannot be opened: 500 with the reason, the song active
// all the same, and the next setlist load tries the device again.
TEST_F(AppShowRoutes, ASetlistLoadWhoseEngineCannotStartIsA500) {
  auto absent = store_song("d", "Absent Device", {});
  absent.stream_config = one_channel_config().stream_config;
  absent.stream_config->output_device_id = 4242;  // no such device
  ASSERT_TRUE(songs::save_song(absent).ok());
  store_song("s", "Song S", {});
  ASSERT_TRUE(songs::save_named_setlist({"Far", {"d"}, "d"}).ok());
  ASSERT_TRUE(songs::save_named_setlist({"Near", {"s"}, "s"}).ok());

  auto res = call(api_request("POST", "/api/setlists/Far/load"));
  ASSERT_EQ(res.status, 500);
  EXPECT_EQ(res.body.rfind("Failed to restart audio: ", 0), 0u) << res.body;
  EXPECT_FALSE(state().engine.lock_blocking()->build.has_value());
  EXPECT_EQ(state().song_index.lock_blocking()->setlist, (songs::Setlist{"Far", {"d"}, "d"}));

  ASSERT_EQ(call(api_request("POST", "/api/setlists/Near/load")).status, 200);
  EXPECT_TRUE(state().engine.lock_blocking()->build.has_value()) << "the next load's rebuild recovers";
}

// A song's own stream settings rebuild the engine when they differ from the running engine's, so
// the settings always tell what runs; a song whose device cannot open stays loaded, the load
// answers 500 with the reason, and the clients hear that the engine could not start.
TEST_F(AppShowRoutes, ASongsStreamSettingsRebuildTheEngineAndAFailureIsAnnounced) {
  auto larger = store_song("l", "Larger Buffer", {});
  larger.stream_config = one_channel_config().stream_config;
  larger.stream_config->buffer_size = 256;
  ASSERT_TRUE(songs::save_song(larger).ok());
  ASSERT_EQ(call(api_request("POST", "/api/songs/l/load")).status, 200);
  auto built = state().engine.lock_blocking()->build;
  ASSERT_TRUE(built);
  EXPECT_EQ(built->config.stream_config.buffer_size, 256u);
  auto got = call(api_request("GET", "/api/config"));
  EXPECT_NE(got.body.find(R"("buffer_size":256)"), std::string::npos) << got.body;

  auto absent = store_song("d", "Absent Device", {});
  absent.stream_config = one_channel_config().stream_config;
  absent.stream_config->output_device_id = 4242;
  ASSERT_TRUE(songs::save_song(absent).ok());
  texts_sent();
  auto res = call(api_request("POST", "/api/songs/d/load"));
  ASSERT_EQ(res.status, 500) << "the engine the song needs does not run";
  EXPECT_EQ(res.body.rfind("Failed to restart audio: ", 0), 0u) << res.body;
  bool announced = false;
  for (const auto& t : texts_sent_until(R"({"type":"Error","message":"Failed to restart audio: )"))
    announced = announced || t.rfind(R"({"type":"Error","message":"Failed to restart audio: )", 0) == 0;
  EXPECT_TRUE(announced);
  EXPECT_FALSE(state().engine.lock_blocking()->build.has_value());
  EXPECT_EQ(state().song_index.lock_blocking()->setlist.active_song_id, "d");

  ASSERT_EQ(call(api_request("POST", "/api/songs/l/load")).status, 200);
  EXPECT_TRUE(state().engine.lock_blocking()->build.has_value()) << "the next song's rebuild recovers";
}

// The active song of a setlist in another tempo: the engine is rebuilt, so the click follows it.
// A settings post that rebuilds the engine finds the running settings' files in the folder of
// the song they belong to: after the setlist named another song active without a load, after the
// running song was renamed then, and after it was deleted without its files (they stay in its
// folder).
TEST_F(AppShowRoutes, ARebuildFindsTheRunningSongsFilesWhateverTheSetlistNames) {
  auto name_b_active = [&] {
    const std::string name = state().song_index.lock_blocking()->setlist.name;
    auto put = call(api_request("PUT", "/api/setlists/current",
                                "{\"name\":\"" + name + "\",\"song_ids\":[\"a\",\"b\"],\"active_song_id\":\"b\"}"));
    ASSERT_EQ(put.status, 200) << put.body;
  };
  struct Case {
    const char* what;
    std::function<void()> leave;
    const char* folder;  // where the running song's files are then
  };
  const std::vector<Case> cases = {
      {"another song named active without a load", name_b_active, "Song A"},
      {"the running song renamed after another was named active",
       [&] {
         name_b_active();
         ASSERT_EQ(call(api_request("PUT", "/api/songs/a", R"({"name":"Song A2"})")).status, 200);
       },
       "Song A2"},
      {"the running song deleted without its files",
       [&] { ASSERT_EQ(call(api_request("DELETE", "/api/songs/a")).status, 200); }, "Song A2"},
  };
  ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir("Song A") / "backtracks/track.wav", 48000, 1, 48000));
  ASSERT_TRUE(write_test_wav(nusk_core::paths::song_dir("Song B") / "backtracks/track.wav", 48000, 1, 144000));
  store_song("a", "Song A", {"backtracks/track.wav"});
  store_song("b", "Song B", {"backtracks/track.wav"});
  uint32_t buffer = 256;
  for (const auto& c : cases) {  // in this order: the rename and the delete come last
    SCOPED_TRACE(c.what);
    ASSERT_EQ(call(api_request("POST", "/api/songs/a/load")).status, 200);
    ASSERT_EQ(song_length(), 48000u);
    c.leave();

    nusk_core::LogCapture logs;
    ServerConfig posted = *state().config.read_blocking();
    buffer = buffer == 512 ? 256 : 512;
    posted.stream_config.buffer_size = buffer;
    ASSERT_EQ(call(api_request("POST", "/api/config", nusk_core::json::to_string(posted))).status, 200);
    auto built = state().engine.lock_blocking()->build;
    ASSERT_TRUE(built.has_value());
    ASSERT_EQ(built->config.stream_config.buffer_size, buffer) << "rebuilt";
    EXPECT_EQ(built->song_name, c.folder);
    EXPECT_EQ(song_length(), 48000u) << "Song A's track, not Song B's or none";
    for (const auto& e : logs.entries()) EXPECT_EQ(e.find("Failed to decode"), std::string::npos) << e;
  }
}

TEST_F(AppShowRoutes, ASetlistLoadOntoASongInAnotherTempoRebuildsTheClick) {
  store_song("x", "Song X", {}, types::TempoSource{types::TempoManual{120, 4, 4}});
  store_song("y", "Song Y", {}, types::TempoSource{types::TempoManual{90, 4, 4}});
  ASSERT_EQ(call(api_request("POST", "/api/songs/x/load")).status, 200);
  ASSERT_TRUE(songs::save_named_setlist({"Encore", {"y"}, "y"}).ok());
  nusk_core::LogCapture logs;
  ASSERT_EQ(call(api_request("POST", "/api/setlists/Encore/load")).status, 200);
  bool rebuilt = false;
  for (auto& e : logs.entries()) rebuilt = rebuilt || e.find("Audio restart requested") != std::string::npos;
  EXPECT_TRUE(rebuilt);
  auto built = state().engine.lock_blocking()->build;
  ASSERT_TRUE(built && built->config.tempo_source && built->config.tempo_source->manual());
  EXPECT_EQ(built->config.tempo_source->manual()->bpm, 90.0);
}

}  // namespace
}  // namespace nusk_test
