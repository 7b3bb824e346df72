// The allowed-command table and the three desktop commands.
#include <algorithm>

#include "core/audio_types.hpp"
#include "core/log.hpp"
#include "platform/shell/shell_fixture.hpp"

namespace nusk_test {
namespace {

namespace at = nusk_core::audio_types;

// Adding or removing a grant means changing both the total and the per-plugin counts, which add up
// to 93.
TEST(ShellAcl, TableHoldsTheGrantedKeysSortedAndForMainOnly) {
  auto table = sh::allowed_commands();
  EXPECT_EQ(table.size(), 93u);
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](auto& a, auto& b) { return a.key < b.key; }));
  EXPECT_TRUE(std::adjacent_find(table.begin(), table.end(), [](auto& a, auto& b) {
                // Finds duplicate keys by comparing neighbours, which is enough only because the
                // table was just checked to be sorted.
                return a.key == b.key;
              }) == table.end());
  std::map<std::string, int> per_plugin;
  for (const auto& e : table) {
    EXPECT_EQ(e.grant.window, "main");
    EXPECT_TRUE(e.grant.local_only);
    std::string_view k = e.key;
    // Cuts the plugin name out of the key: "plugin:" is 7 characters long, so in
    // "plugin:window|title" the bar is at 13 and the 6 characters from 7 on are "window".
    per_plugin[std::string(k.substr(7, k.find('|') - 7))]++;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7}, {"event", 4}, {"image", 5},
                                                    {"menu", 22}, {"path", 8}, {"process", 1},
                                                    {"resources", 1}, {"tray", 11}, {"updater", 4},
                                                    {"webview", 4}, {"window", 26}}));
}

// A plugin command needs an exact key, the window "main" and the app's own origin; a local
// development server counts as foreign. Names without the plugin prefix pass from both windows,
// even "no_such_command": turning down unknown names is left to the command handler, which answers
// "not found".
TEST(ShellAcl, WindowKeyAndOriginDecideEachCall) {
  const std::string local = "nusk://localhost/index.html";
  struct Case {
    std::string_view command, window, origin;
    bool allowed;
  } cases[] = {
      {"plugin:window|title", "main", local, true},
      {"plugin:window|title", "splashscreen", local, false},
      {"plugin:window|title", "main", "https://evil.example/", false},
      {"plugin:window|title", "main", "http://localhost:5174/", false},
      {"plugin:window|title", "mainx", local, false},
      {"plugin:process|restart", "main", local, true},
      {"plugin:process|exit", "main", local, false},
      {"plugin:window|close", "main", local, false},
      {"plugin:window|close", "splashscreen", local, false},
      {"plugin:event|listen", "main", local, true},
      {"plugin:event|listen", "splashscreen", local, false},
      {"plugin:dialog|open", "main", local, false},
      {"plugin:updater|download_and_install", "main", local, true},
      {"plugin:window|Title", "main", local, false},
      {"close_splashscreen", "splashscreen", local, true},
      {"close_splashscreen", "main", local, true},
      {"no_such_command", "main", local, true},
      {sh::kChannelFetchCommand, "splashscreen", local, true},
  };
  for (const Case& c : cases) {
    auto d = sh::check_access(c.command, c.window, c.window, c.origin);
    EXPECT_EQ(d.allowed, c.allowed) << c.command << " from " << c.window << " at " << c.origin;
    if (!c.allowed) {
      EXPECT_EQ(d.refusal, "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

// Stands in for the application's managed state. The tests keep a shared pointer to it and change
// it between calls.
struct AppState {
  at::MixerState mix;
  bool fail = false;
};

// The mixer source works on a registered AppState, while the device source is handed in by the
// test. It may be null where list_audio_devices is not called.
sh::DesktopCommandSources sources(std::function<sh::Result<sh::Value>()> devices) {
  sh::DesktopCommandSources s;
  s.mixer_state = sh::mixer_state_from<AppState>([](const AppState& st) -> sh::Result<sh::Value> {
    if (st.fail) return sh::Error("mixer unavailable");
    return at::to_value(st.mix);
  });
  s.audio_devices = std::move(devices);
  return s;
}

class DesktopCommands : public HeadlessShell {
 protected:
  std::unique_ptr<sh::App> build_with(std::function<sh::Result<sh::Value>()> devices) {
    sh::Builder b;
    b.invoke_handler(sh::desktop_command_handler(sources(std::move(devices))));
    return build(std::move(b));
  }
};

// Goes through the states in order: nothing registered, a filled mixer, a changed mixer, then a
// failing source. The last two edit st after it was registered, so each call has to read the live
// state and not an earlier snapshot.
TEST_F(DesktopCommands, MixerStateRefusedUntilTheStateIsRegistered) {
  auto app = build_with(nullptr);
  sh::AppHandle h = app->handle();
  EXPECT_EQ(call(h, "main", "get_mixer_state"),
            err(sh::state_not_managed_text("state", "get_mixer_state")));
  EXPECT_NE(sh::state_not_managed_text("state", "get_mixer_state").find("`state`"), std::string::npos);

  auto st = std::make_shared<AppState>();
  at::ChannelState click;
  click.id = 2;
  click.name = "Click";
  click.is_click = true;
  click.volume = 0.5f;
  at::ChannelState drums;
  drums.id = 1;
  drums.name = "Drums";
  // JSON has no infinity, so this peak must come out as null, while the finite peak_r stays 0.0.
  drums.peak_l = std::numeric_limits<float>::infinity();
  drums.sends.push_back(at::BusSend{3, 0.25f, -1.0f, false, true});
  // An engaged but default eq is written as a full object of zeros; effects that are not set are
  // written as null.
  drums.effects.eq = at::EqConfig{};
  // Drums come first although click was created first; the reply must keep this order.
  st->mix.channels = {drums, click};
  h.state().manage(st);
  const std::string effects_none = R"({"compressor":null,"eq":null,"reverb":null})";
  const std::string eq =
      R"({"enabled":false,"high_freq":0.0,"high_gain_db":0.0,"high_q":0.0,"low_freq":0.0,"low_gain_db":0.0,"low_q":0.0,"mid_freq":0.0,"mid_gain_db":0.0,"mid_q":0.0})";
  Answer a = call(h, "splashscreen", "get_mixer_state");
  // Object keys come out in alphabetical order. The is_click key appears for the click channel
  // only and is left out for Drums, where it is false.
  EXPECT_EQ(a, ok(R"({"buses":[],"channels":[{"effects":{"compressor":null,"eq":)" + eq +
                  R"(,"reverb":null},"id":1,"mute":false,"name":"Drums","pan":0.0,"peak_l":null,"peak_r":0.0,)"
                  R"("sends":[{"bus_id":3,"hidden":true,"mute":false,"pan":-1.0,"volume":0.25}],"solo":false,"volume":0.0},)"
                  R"({"effects":)" + effects_none +
                  R"(,"id":2,"is_click":true,"mute":false,"name":"Click","pan":0.0,"peak_l":0.0,"peak_r":0.0,"sends":[],"solo":false,"volume":0.5}]})"));

  st->mix.buses = {at::Bus{3, "IEM", 1.0f, true}};
  st->mix.channels.clear();
  EXPECT_EQ(call(h, "main", "get_mixer_state"),
            ok(R"({"buses":[{"id":3,"mute":true,"name":"IEM","volume":1.0}],"channels":[]})"));
  st->fail = true;
  EXPECT_EQ(call(h, "main", "get_mixer_state"), err("mixer unavailable"));
}

TEST_F(DesktopCommands, DeviceListAndItsFailure) {
  std::vector<sh::Value> devices;
  sh::Result<sh::Value> failure = sh::Error("Failed to enumerate devices (status: -50)");
  bool fail = false;
  // The lambda captures the locals by reference, so they are declared before the app and outlive
  // it. Changing them between calls changes the next answer without a rebuild.
  auto app = build_with([&]() -> sh::Result<sh::Value> {
    if (fail) return failure;
    sh::Value arr = sh::Value::array();
    for (auto& d : devices) arr.as_array().push_back(d);
    return arr;
  });
  sh::AppHandle h = app->handle();
  EXPECT_EQ(call(h, "main", "list_audio_devices"), ok("[]"));
  // The second id is the largest 32-bit unsigned value; it must not turn negative in the JSON. The
  // quotes in the first name test the escaping.
  devices = {sh::audio_device_value(7, "Built-in \"Output\"", 0, 2),
             sh::audio_device_value(4294967295u, "Device 9", 64, 0)};
  EXPECT_EQ(call(h, "main", "list_audio_devices"),
            ok(R"([{"id":7,"input_channels":0,"name":"Built-in \"Output\"","output_channels":2},)"
               R"({"id":4294967295,"input_channels":64,"name":"Device 9","output_channels":0}])"));
  fail = true;
  EXPECT_EQ(call(h, "main", "list_audio_devices"), err("Failed to enumerate devices (status: -50)"));
}

TEST_F(DesktopCommands, CloseSplashscreenClosesTheSplashAndShowsMain) {
  auto app = build_with(nullptr);
  sh::AppHandle h = app->handle();
  // Capture starts after the app is built, so start-up messages stay out of the exact comparison
  // below.
  nusk_core::LogCapture log;
  EXPECT_EQ(call(h, "main", "close_splashscreen"), ok("null"));
  // The headless record can still be looked up after the close, which is what lets the test ask it
  // for closed().
  EXPECT_TRUE(window(h, "splashscreen").closed());
  EXPECT_TRUE(window(h, "main").visible());
  // Calling again with no splash left must still succeed, and main stays visible.
  EXPECT_EQ(call(h, "main", "close_splashscreen"), ok("null")) << "the splash is already gone";
  EXPECT_TRUE(window(h, "main").visible());
  EXPECT_EQ(log.entries(),
            (std::vector<std::string>{" INFO nusk_kivo_lib: close_splashscreen command called by frontend",
                                      " INFO nusk_kivo_lib: close_splashscreen command called by frontend"}));
}

// Near misses of the three names: other case, a trailing space, one letter short, and
// "list_audio_devicez", which has the right length but a wrong last letter. The empty name gives
// "Command  not found" with two spaces.
TEST_F(DesktopCommands, EveryOtherNameIsNotFound) {
  auto app = build_with(nullptr);
  sh::AppHandle h = app->handle();
  for (std::string name : {"Get_mixer_state", "get_mixer_state ", "get_mixer_stat", "close_splashscree",
                           "CLOSE_SPLASHSCREEN", "list_audio_device", "list_audio_devicez",
                           "get_song", ""}) {
    EXPECT_EQ(call(h, "main", name), err("Command " + name + " not found"));
  }
}

}  // namespace
}  // namespace nusk_test
