// After a start that could not read the active song (its file cut short) nor create "My Song", the
// running settings belong to no song: no Stop, Panic, load, settings post or quit writes them into
// a song (not into the active song repaired by hand since, nor into one made active without a
// load), and the first auto-save among them tells every client, once.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "config_support.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "server/api/config.hpp"
#include "server/api/library.hpp"
#include "server/api/song_load.hpp"
#include "server/api/transport.hpp"
#include "server/remote/dispatch.hpp"
#include "show/apply_song.hpp"
#include "show/autosave.hpp"
#include "show/engine_state.hpp"
#include "show/mixer_build.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace ws = nusk_ws_server;
namespace songs = nusk_core::songs;
namespace paths = nusk_core::paths;
using nusk_test_api::api_request;
using nusk_test_api::ApiRig;
using CM = ws::protocol::ClientMessage;

class NoReplies : public ws::WsSender {
 public:
  ws::kit::Task<bool> send_text(std::shared_ptr<const std::string>) override { co_return true; }
  ws::kit::Task<bool> send_binary(std::shared_ptr<const std::vector<uint8_t>>) override { co_return true; }
};

class AutoSaveNoSong : public nusk_test::TempHome {
 protected:
  // "Alpha" (active, a mix of its own) and "Beta" (a backing track) are stored; Alpha's file is cut
  // short and a plain file stands where "My Song" would be made; start-up runs; Alpha's file is
  // put back by hand. Each start begins with an empty data folder.
  void start() {
    rig.reset();
    fs::remove_all(nusk());
    const auto cfg = nusk_test::test_config();
    auto mix = ws::audio::build_mixer(cfg).state();
    alpha = song("alpha", "Alpha", mix, cfg);
    alpha.mixer_state.channels.at(0).volume = 0.42f;
    alpha.mixer_state.channels.at(0).sends.at(0).volume = 0.17f;
    beta = song("beta", "Beta", mix, cfg);
    beta.file_tracks = {{"Pad", "backtracks/pad.wav", {}, {}, {}, {}}};
    ASSERT_TRUE(songs::save_song(alpha));
    ASSERT_TRUE(songs::save_song(beta));
    ASSERT_TRUE(songs::save_named_setlist({"Gig", {"alpha"}, "alpha"}));
    ASSERT_TRUE(paths::write_last_setlist("Gig"));
    alpha_text = read(paths::song_file_path("Alpha"));
    beta_text = read(paths::song_file_path("Beta"));
    write(paths::song_file_path("Alpha"), alpha_text.substr(0, alpha_text.size() / 2));
    write(paths::songs_dir() / "My Song", "not a folder");

    rig = std::make_unique<ApiRig>(cfg);
    ws::api::bind_transport_routes(rig->router, rig->rig.state);
    ws::api::bind_song_load_routes(rig->router, rig->rig.state);
    ws::api::bind_library_routes(rig->router, rig->rig.state);
    ws::api::bind_config_routes(rig->router, rig->rig.state, nullptr);
    auto& st = state();
    nusk_test::run_task([&st]() -> ws::kit::Task<void> {
      *co_await st.show_ops.lock() = ws::ShowRecord{};  // as built, before start-up applies a song
      co_await ws::ensure_active_song(st);
    }());
    write(paths::song_file_path("Alpha"), alpha_text);
  }

  static songs::Song song(std::string id, std::string name, const nusk_core::audio_types::MixerState& mix,
                          const nusk_core::types::ServerConfig& cfg) {
    songs::Song s = songs::song_from_state(std::move(id), name, mix, cfg);
    s.created_at = s.updated_at = "2024-01-01T00:00:00Z";
    return s;
  }
  ws::ServerState& state() { return rig->state(); }
  int status(const char* method, const std::string& target, std::string body = {}) {
    return rig->call(api_request(method, target, std::move(body))).status;
  }
  void client(CM msg) {
    ws::ClientAccess engineer;
    engineer.is_localhost = true;
    NoReplies replies;
    ws::Connections connections;
    auto& st = state();
    nusk_test::run_task([&]() -> ws::kit::Task<void> {
      co_await ws::handle_client_message(std::move(msg), st, connections, replies, engineer);
    }());
  }
  // How often the one WARN and the one Error of a save skipped for want of a song were given.
  int warned(const nusk_core::LogCapture& cap) const {
    const auto e = cap.entries();
    return static_cast<int>(std::count_if(e.begin(), e.end(), [](const std::string& l) {
      return l.starts_with(" WARN nusk_ws_server::handlers: Auto-save: the running settings belong to no song");
    }));
  }
  static int told(const std::vector<std::string>& texts) {
    const std::string error = ws::protocol::serialize_msg(
        ws::protocol::ServerMessage{ws::protocol::ServerMessage::Error{std::string(ws::kNoRunningSongText)}});
    return static_cast<int>(std::count(texts.begin(), texts.end(), error));
  }

  songs::Song alpha, beta;
  std::string alpha_text, beta_text;
  std::unique_ptr<ApiRig> rig;
};

TEST_F(AutoSaveNoSong, NothingIsWrittenIntoASongAndTheFirstAutoSaveTellsEveryClientOnce) {
  struct Case {
    const char* what;
    std::function<void()> act;
    bool auto_saves;  // the action saves the running settings (and so tells)
    bool loads;       // after it, Alpha's settings run
  };
  start();
  const std::string config = rig->call(api_request("GET", "/api/config")).body;
  const Case cases[] = {
      {"Stop over REST", [&] { EXPECT_EQ(status("POST", "/api/transport", R"({"action":"stop"})"), 200); }, true,
       false},
      {"Stop over the WebSocket", [&] { client(CM{CM::TransportStop{}}); }, true, false},
      {"Panic", [&] { client(CM{CM::Panic{}}); }, true, false},
      {"Stop after Beta was made active without a load",
       [&] {
         const songs::Setlist next{"Gig", {"alpha", "beta"}, "beta"};
         EXPECT_EQ(status("PUT", "/api/setlists/current", *songs::setlist_to_json(next)), 200);
         client(CM{CM::TransportStop{}});
       },
       true, false},
      {"a song load", [&] { EXPECT_EQ(status("POST", "/api/songs/alpha/load"), 200); }, true, true},
      {"a setlist load", [&] { EXPECT_EQ(status("POST", "/api/setlists/Gig/load"), 200); }, true, true},
      {"a settings post", [&] { EXPECT_EQ(status("POST", "/api/config", config), 200); }, false, false},
      {"quitting",
       [&] {
         ws::ShowStop how;
         how.engine_alive = true;
         nusk_test::run_task(ws::stop_show(state(), std::move(how)));
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    auto rx = state().broadcast_tx.subscribe();
    nusk_core::LogCapture cap;
    c.act();
    std::vector<std::string> texts;
    nusk_test_api::drain_types(rx, &texts);
    EXPECT_EQ(read(paths::song_file_path("Alpha")), alpha_text);
    EXPECT_EQ(read(paths::song_file_path("Beta")), beta_text);
    EXPECT_EQ(warned(cap), c.auto_saves ? 1 : 0);
    EXPECT_EQ(told(texts), c.auto_saves ? 1 : 0);

    client(CM{CM::TransportStop{}});
    client(CM{CM::Panic{}});
    nusk_test_api::drain_types(rx, &texts);
    if (c.loads) {
      // Loaded, Alpha is the song whose settings run: saved as any loaded song, with its own mix.
      auto saved = songs::song_from_json(read(paths::song_file_path("Alpha")));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->mixer_state.channels.at(0).volume, 0.42f);
      EXPECT_EQ(saved->mixer_state.channels.at(0).sends.at(0).volume, 0.17f);
      EXPECT_NE(saved->updated_at, alpha.updated_at);
    } else {
      EXPECT_EQ(read(paths::song_file_path("Alpha")), alpha_text);
    }
    EXPECT_EQ(read(paths::song_file_path("Beta")), beta_text);
    EXPECT_EQ(warned(cap), 1);
    EXPECT_EQ(told(texts), 1);
  }
}

}  // namespace
