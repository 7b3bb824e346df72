// POST /api/songs/:id/load over the real router: the broadcasts in order, the missing MIDI port
// reported once, the setlist's active song, a mix change during the load, and a missing song.
#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "config_support.hpp"
#include <cerrno>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "server/api/replies.hpp"
#include "server/api/song_load.hpp"
#include "show/song_load.hpp"
#include "show/mixer_build.hpp"
#include "server/remote/dispatch.hpp"

namespace {

namespace songs = nusk_core::songs;
namespace types = nusk_core::types;
using nusk_test_api::api_request;
using nusk_test_api::ApiRig;
using nusk_test_api::drain_types;

class SongLoadRoute : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    rig = std::make_unique<ApiRig>();
    nusk_ws_server::api::bind_song_load_routes(rig->router, rig->rig.state);
  }

  // Stores a song built from the running settings and registers it with the index.
  songs::Song store_song(std::vector<types::MidiTrackConfig> midi, const std::string& name = "Encore") {
    auto cfg = nusk_test::test_config();
    auto mix = nusk_ws_server::audio::build_mixer(cfg).state();
    auto made = songs::create_song_from_state(name, mix, cfg);
    EXPECT_TRUE(made.ok());
    songs::Song song = *made;
    song.midi_tracks = std::move(midi);
    EXPECT_TRUE(songs::save_song(song).ok());
    auto& st = rig->state();
    nusk_test::run_task([&st, song]() -> nusk_ws_server::kit::Task<void> {
      (co_await st.song_index.lock())->register_song(song);
    }());
    return song;
  }

  std::unique_ptr<ApiRig> rig;
};

types::MidiTrackConfig midi_track(std::string name, std::string port) {
  types::MidiTrackConfig t;
  t.name = std::move(name);
  t.file_path = "none.mid";
  t.output_port_name = std::move(port);
  return t;
}

TEST_F(SongLoadRoute, WatcherSeesTheBroadcastsInOrderAndMissingPortsOnce) {
  const auto song = store_song({midi_track("Keys", "Nowhere Port"), midi_track("Pads", "Nowhere Port"),
                                midi_track("Silent", "")});
  auto rx = rig->state().broadcast_tx.subscribe();
  auto res = rig->call(api_request("POST", "/api/songs/" + song.id + "/load"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, nusk_ws_server::api::song_json_response(song).body);

  std::vector<std::string> texts;
  EXPECT_EQ(drain_types(rx, &texts),
            (std::vector<std::string>{"ConfigChanged", "MixerState", "RegionsLoaded", "Error", "SongLoaded"}));
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_NE(texts[3].find("MIDI port 'Nowhere Port' not found — track 'Keys' will be silent"),
            std::string::npos)
      << texts[3];
  EXPECT_NE(texts[4].find(song.id), std::string::npos);

  auto& st = rig->state();
  auto active = nusk_test::run_task([&st]() -> nusk_ws_server::kit::Task<std::optional<std::string>> {
    co_return (co_await st.song_index.lock())->setlist.active_song_id;
  }());
  EXPECT_EQ(active, song.id);
}

TEST_F(SongLoadRoute, PresentPortsAreNotReported) {
  const auto song = store_song({midi_track("Keys", "Synth A")});
  auto rx = rig->state().broadcast_tx.subscribe();
  nusk_ws_server::check_midi_port_availability(rig->state(), song, {{0, "Synth A"}});
  EXPECT_TRUE(drain_types(rx).empty());
  nusk_ws_server::check_midi_port_availability(rig->state(), song, {{0, "Synth a"}});
  EXPECT_EQ(drain_types(rx), std::vector<std::string>{"Error"});  // names compare case-sensitively
}

// The setlist file cannot take the new active song: the load still makes the song the running
// one, so the auto-save of the next load writes the running settings into it and leaves the song
// loaded before it as it was stored.
TEST_F(SongLoadRoute, AnUnwritableSetlistNeverLetsAutoSaveWriteIntoThePreviousSong) {
  const auto first = store_song({}, "Opener");
  auto second = store_song({}, "Closer");
  second.mixer_state.channels.at(0).volume = 0.25f;  // a mix of its own
  ASSERT_TRUE(songs::save_song(second).ok());
  ASSERT_EQ(rig->call(api_request("POST", "/api/songs/" + first.id + "/load")).status, 200);
  auto& st = rig->state();
  const std::string setlist = nusk_test::run_task([&st]() -> nusk_ws_server::kit::Task<std::string> {
    co_return (co_await st.song_index.lock())->setlist.name;
  }());
  // A folder where the setlist file was: every write of it fails.
  const auto setlist_file = nusk_core::paths::setlist_file_path(setlist);
  std::filesystem::remove(setlist_file);
  std::filesystem::create_directories(setlist_file / "blocked");

  nusk_core::LogCapture logs;
  ASSERT_EQ(rig->call(api_request("POST", "/api/songs/" + second.id + "/load")).status, 200);
  bool warned = false;
  for (const auto& e : logs.entries()) warned = warned || e.starts_with(" WARN nusk_ws_server::api: Failed to save setlist after song load: ");
  EXPECT_TRUE(warned);
  auto active = nusk_test::run_task([&st]() -> nusk_ws_server::kit::Task<std::optional<std::string>> {
    co_return (co_await st.song_index.lock())->setlist.active_song_id;
  }());
  EXPECT_EQ(active, second.id);

  const auto before = songs::load_song(first.id);
  ASSERT_TRUE(before.ok());
  // The auto-save that loading another song (or stopping the transport) runs.
  nusk_test::run_task(st.auto_save_active_song());
  const auto after = songs::load_song(first.id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(nusk_ws_server::api::song_json_response(*after).body,
            nusk_ws_server::api::song_json_response(*before).body)
      << "the song loaded first was overwritten by the running one";
}

// The disk takes nothing while the song left has unsaved changes: the load goes on (200, the new
// song active and announced), and every client hears first which song's changes were not saved
// and why; the log line stays.
TEST_F(SongLoadRoute, AFailedAutoSaveIsToldAndTheLoadGoesOn) {
  const auto first = store_song({}, "Opener");
  const auto second = store_song({}, "Closer");
  ASSERT_EQ(rig->call(api_request("POST", "/api/songs/" + first.id + "/load")).status, 200);
  auto& st = rig->state();
  st.mixer_state.write_blocking()->channels.at(0).volume = 0.25f;  // a change to save
  auto rx = st.broadcast_tx.subscribe();
  nusk_core::LogCapture logs;
  nusk_core::paths::set_atomic_rename_failure_for_tests(ENOSPC);
  const auto res = rig->call(api_request("POST", "/api/songs/" + second.id + "/load"));
  nusk_core::paths::set_atomic_rename_failure_for_tests(0);
  ASSERT_EQ(res.status, 200) << res.body;
  std::vector<std::string> texts;
  const auto types = drain_types(rx, &texts);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "Error");
  EXPECT_EQ(texts.front().rfind(R"({"type":"Error","message":"The changes to song 'Opener' were not saved: )", 0), 0u)
      << texts.front();
  EXPECT_NE(texts.front().find("No space left on device"), std::string::npos) << texts.front();
  EXPECT_EQ(types.back(), "SongLoaded");
  bool logged = false;
  for (const auto& e : logs.entries())
    logged = logged || e.starts_with("ERROR nusk_ws_server::handlers: Auto-save failed for 'Opener': ");
  EXPECT_TRUE(logged);
  auto active = nusk_test::run_task([&st]() -> nusk_ws_server::kit::Task<std::optional<std::string>> {
    co_return (co_await st.song_index.lock())->setlist.active_song_id;
  }());
  EXPECT_EQ(active, second.id);
  EXPECT_EQ(songs::load_song(first.id)->mixer_state.channels.at(0).volume, first.mixer_state.channels.at(0).volume);
}

// A song copied into the library while the program runs is unknown to the index until its load;
// from that load on it is the active song by its own name, which is the folder its takes go to.
TEST_F(SongLoadRoute, ASongCopiedInWhileRunningIsActiveByItsOwnName) {
  auto cfg = nusk_test::test_config();
  auto made = songs::create_song_from_state("Copied In", nusk_ws_server::audio::build_mixer(cfg).state(), cfg);
  ASSERT_TRUE(made.ok());
  ASSERT_TRUE(songs::save_song(*made).ok());
  auto res = rig->call(api_request("POST", "/api/songs/" + made->id + "/load"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(nusk_test::run_task(rig->state().active_song_name()), "Copied In");
}

// A connection whose replies go nowhere.
class NoReplies : public nusk_ws_server::WsSender {
 public:
  nusk_ws_server::kit::Task<bool> send_text(std::shared_ptr<const std::string>) override { co_return true; }
  nusk_ws_server::kit::Task<bool> send_binary(std::shared_ptr<const std::vector<uint8_t>>) override {
    co_return true;
  }
};

// A screen's picture of the mix: `mix` with every broadcast applied in order, as a client applies
// them.
nusk_core::audio_types::MixerState screen_mix(nusk_core::audio_types::MixerState mix,
                                              const std::vector<std::string>& texts) {
  using SM = nusk_ws_server::protocol::ServerMessage;
  for (const auto& t : texts) {
    auto m = nusk_ws_server::protocol::parse_server_message(t);
    if (!m.ok()) continue;
    if (const auto* all = std::get_if<SM::MixerState>(&m->v)) mix = {all->channels, all->buses};
    if (const auto* pan = std::get_if<SM::ChannelPanChanged>(&m->v))
      for (auto& send : mix.channels.at(pan->channel_id).sends)
        if (send.bus_id == pan->bus_id) send.pan = pan->pan;
  }
  return mix;
}

// A send pan changed while the load rebuilds the engine stays on every screen: the load announces
// the mix the state holds once it is done, not the song's mix as it was read.
TEST_F(SongLoadRoute, AMixChangeDuringTheLoadIsWhatTheScreensEndWith) {
  auto song = store_song({});
  // Another buffer size: the load rebuilds the engine.
  auto cfg = nusk_test::test_config();
  song.stream_config = cfg.stream_config;
  song.stream_config->buffer_size *= 2;
  ASSERT_TRUE(songs::save_song(song).ok());
  rig->restart_thread = true;
  auto& st = rig->state();
  NoReplies replies;
  nusk_ws_server::Connections connections;
  rig->during_restart = [&st, &connections, &replies]() -> nusk_ws_server::kit::Task<void> {
    nusk_ws_server::ClientAccess engineer;
    engineer.is_localhost = true;
    using CM = nusk_ws_server::protocol::ClientMessage;
    co_await nusk_ws_server::handle_client_message(CM{CM::SetChannelPan{0, 1, 0.45f}}, st, connections, replies,
                                                   engineer);
  };
  // The screens show the running mix when the load begins.
  *st.mixer_state.write_blocking() = nusk_ws_server::audio::build_mixer(cfg).state();
  const auto shown = *st.mixer_state.read_blocking();
  auto rx = st.broadcast_tx.subscribe();
  auto res = rig->call(api_request("POST", "/api/songs/" + song.id + "/load"));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(rig->restarts.size(), 1u);

  const auto stored = *st.mixer_state.read_blocking();
  EXPECT_EQ(stored.channels.at(0).sends.at(1).pan, 0.45f);
  std::vector<std::string> texts;
  drain_types(rx, &texts);
  const auto screen = screen_mix(shown, texts);
  EXPECT_EQ(screen.channels.at(0).sends.at(1).pan, 0.45f);
  EXPECT_EQ(screen, stored);
}

// A load whose engine rebuild fails answers 500 with the rebuild's reason, as a settings post
// does: the song is the active one all the same (the screens are told it loaded) and the next
// load asks for the engine again, which then answers 200.
TEST_F(SongLoadRoute, ALoadWhoseRebuildFailsAnswers500AndTheNextLoadTriesAgain) {
  auto song = store_song({});
  song.stream_config = nusk_test::test_config().stream_config;
  song.stream_config->buffer_size *= 2;  // the load rebuilds the engine
  ASSERT_TRUE(songs::save_song(song).ok());
  rig->restart_thread = true;
  auto& st = rig->state();
  const std::string reason =
      "Failed to restart audio: Setting device 65536 on the capture unit failed: the JACK server went away "
      "(status: -1001)";
  rig->restart_answer = nusk_core::Error(reason);
  // As the audio thread leaves it: no engine runs after the failed rebuild.
  rig->during_restart = [&st]() -> nusk_ws_server::kit::Task<void> {
    nusk_ws_server::RunningEngine none;  // (named: a temporary in the co_await would be destroyed twice)
    (void)co_await st.install(std::move(none));
  };
  auto rx = st.broadcast_tx.subscribe();
  auto res = rig->call(api_request("POST", "/api/songs/" + song.id + "/load"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, reason);
  EXPECT_EQ(st.song_index.lock_blocking()->setlist.active_song_id, song.id);
  auto stored = songs::load_named_setlist(st.song_index.lock_blocking()->setlist.name);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->active_song_id, song.id);
  const auto types = drain_types(rx);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "SongLoaded");

  rig->restart_answer = nusk_core::Status{};
  rig->during_restart = nullptr;
  res = rig->call(api_request("POST", "/api/songs/" + song.id + "/load"));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(rig->restarts.size(), 2u) << "the second load rebuilt the engine again";
}

TEST_F(SongLoadRoute, AMissingSongIs404AndChangesNothing) {
  auto rx = rig->state().broadcast_tx.subscribe();
  auto res = rig->call(api_request("POST", "/api/songs/nope/load"));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Song not found: nope");
  EXPECT_TRUE(drain_types(rx).empty());
}

}  // namespace
