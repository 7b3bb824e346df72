// The desktop windows on a real (virtual) display: run by the ctest entry shell_desktop_windows
// under xvfb-run, which sets NUSK_DESKTOP_TEST; skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shell/gtk/gtk_shell.hpp"
#include "platform/shell/shell_fixture.hpp"

namespace nusk_test {
namespace {

namespace gtk = nusk_platform::shell::gtk;
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ShellDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("NUSK_DESKTOP_TEST") || !gtk::display_reachable())
      GTEST_SKIP() << "needs a display (ctest runs this under xvfb-run)";
    // The real splash page, and a stand-in entry page for the main window.
    blobs_.push_back(sh::brotli_compress(
        "<!doctype html><title>main</title><body style=\"background:#121212;color:#eee;"
        "font:20px sans-serif\"><h1>main window</h1><a id=\"ext\" href=\"https://example.com/\">x</a></body>"));
    blobs_.push_back(sh::brotli_compress(read(fs::path(NUSK_SOURCE_DIR) / "frontend/splashscreen.html")));
    files_ = {{"/index.html", blobs_[0]}, {"/splashscreen.html", blobs_[1]}};
    table_ = sh::AssetTable{files_};
    shots_ = fs::path(NUSK_BINARY_DIR) / "shell_screens";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    app_.reset();
    for (int i = 0; i < 50; ++i) gtk::iterate(false);
  }

  // Runs the GTK loop until `done` holds; false after the guard time (a hung page, not a wait).
  template <class P>
  bool pump_until(P done) {
    auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > guard) return false;
      gtk::iterate(true);
    }
    return true;
  }
  std::string eval(std::string_view label, std::string script) {
    std::optional<sh::Result<std::string>> out;
    gtk::evaluate(app_->handle(), label, std::move(script), [&](sh::Result<std::string> r) { out = std::move(r); });
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }));
    if (!out || !out->ok()) return "<error: " + (out ? out->error().message : std::string("none")) + ">";
    return **out;
  }
  // Calls a command through the page's bridge and returns the reply text the page received.
  std::string page_call(std::string_view label, std::string_view cmd) {
    eval(label, "window.__reply = undefined; window.webkit.messageHandlers.nusk.postMessage("
                "JSON.stringify({cmd: " + nusk_core::json::to_string(sh::Value::string(std::string(cmd))) +
                ", args: {}})).then(r => { window.__reply = r; }, e => { window.__reply = 'rejected: ' + e; }); 0");
    std::string reply;
    pump_until([&] {
      reply = eval(label, "window.__reply === undefined ? null : window.__reply");
      return reply != "null";
    });
    auto v = nusk_core::json::parse_value(reply);
    return v && v->kind() == sh::Value::Kind::String ? v->as_string() : reply;
  }
  void screenshot(std::string_view label, const fs::path& file) {
    std::optional<sh::Status> st;
    gtk::save_screenshot(app_->handle(), label, file.string(), [&](sh::Status s) { st = std::move(s); });
    ASSERT_TRUE(pump_until([&] { return st.has_value(); }));
    ASSERT_TRUE(st->ok()) << st->error().message;
  }
  std::string status_text() { return eval("splashscreen", "document.getElementById('status').textContent"); }
  bool loaded(std::string_view label) {
    auto i = gtk::window_info(app_->handle(), label);
    return i && i->page_loaded;
  }

  std::vector<std::vector<uint8_t>> blobs_;
  std::vector<sh::EmbeddedFile> files_;
  sh::AssetTable table_;
  fs::path shots_;
  std::unique_ptr<sh::App> app_;
};

TEST_F(ShellDesktop, WindowsSplashBridgeAndMenu) {
  sh::Builder b;
  b.invoke_handler(sh::desktop_command_handler({}))
      .menu(sh::build_app_menu)
      .on_menu_event(sh::handle_menu_event);
  auto ctx = sh::build_context_on_thread(table_);
  ASSERT_TRUE(ctx.ok());
  auto built = std::move(b).build(std::move(*ctx), gtk::desktop_or_headless());
  ASSERT_TRUE(built.ok()) << built.error().message;
  app_ = std::move(*built);
  sh::AppHandle h = app_->handle();
  EXPECT_EQ(sh::headless_of(h), nullptr) << "a display is reachable, so the desktop backend runs";

  // The windows as configured.
  auto splash = gtk::window_info(h, "splashscreen");
  auto main = gtk::window_info(h, "main");
  ASSERT_TRUE(splash && main);
  EXPECT_EQ(splash->title, "NUSK - Dravel");
  EXPECT_EQ(std::pair(splash->default_width, splash->default_height), std::pair(400, 300));
  EXPECT_TRUE(splash->visible && splash->centred && splash->keep_above && splash->transparent_page);
  EXPECT_FALSE(splash->resizable || splash->decorated || splash->has_menu_bar);
  EXPECT_EQ(main->title, "NUSK - Dravel");
  EXPECT_EQ(std::pair(main->default_width, main->default_height), std::pair(1400, 900));
  EXPECT_EQ(std::pair(main->min_width, main->min_height), std::pair(900, 600));
  EXPECT_FALSE(main->visible || main->centred || main->keep_above || main->transparent_page);
  EXPECT_TRUE(main->resizable && main->decorated && main->has_menu_bar);

  // The splash page from the app scheme, with its parameter and first text.
  ASSERT_TRUE(pump_until([&] { return loaded("splashscreen") && loaded("main"); }));
  EXPECT_EQ(gtk::window_info(h, "splashscreen")->uri, "nusk://localhost/splashscreen.html?app=dravel");
  EXPECT_EQ(eval("splashscreen", "document.getElementById('status').textContent"), R"("Loading")");
  EXPECT_EQ(eval("splashscreen", "document.querySelector('.title-suffix').textContent"), R"("DRAVEL")");
  EXPECT_EQ(eval("splashscreen", "document.title"), R"("NUSK - Kivo")");

  // Start-up texts as JSON string literals, markup shown as text.
  auto splash_window = h.get_window("splashscreen");
  for (std::string text : {"<b>not bold</b>", "Initializing Audio Engine", "Loading Setlist"}) {
    ASSERT_TRUE(splash_window->eval("setStatus(" + nusk_core::json::to_string(sh::Value::string(text)) + ")").ok());
    std::string expected = nusk_core::json::to_string(sh::Value::string(text));
    EXPECT_TRUE(pump_until([&] { return status_text() == expected; })) << status_text();
    EXPECT_EQ(eval("splashscreen", "document.querySelectorAll('#status *').length"), "0");
  }
  ASSERT_TRUE(splash_window->eval(R"(setStatus("Starting Server"))").ok());
  EXPECT_TRUE(pump_until([&] { return status_text() == R"("Starting Server")"; }));
  screenshot("splashscreen", shots_ / "splashscreen.png");

  // The edition word from the address: "kivo" when absent or empty, upper-cased otherwise.
  for (auto [query, suffix] : {std::pair("", "KIVO"), std::pair("?app=", "KIVO"), std::pair("?app=live", "LIVE")}) {
    eval("splashscreen", std::string("location.href = 'splashscreen.html") + query + "'; 0");
    std::string want = std::string("[\"") + (*query ? query : "") + "\",\"" + suffix + "\",\"Loading\"]";
    EXPECT_TRUE(pump_until([&] {
      return eval("splashscreen", "[location.search, document.querySelector('.title-suffix').textContent, "
                                  "document.getElementById('status').textContent]") == want;
    })) << query;
  }

  // The bridge: the allowed-command table applies to plugin commands, the page sees the refusal.
  EXPECT_EQ(page_call("splashscreen", "plugin:window|title"),
            R"({"err":"Command plugin:window|title not allowed by ACL"})");
  EXPECT_EQ(page_call("main", "plugin:window|title"), R"({"ok":"NUSK - Dravel"})");
  EXPECT_EQ(page_call("main", "get_song"), R"({"err":"Command get_song not found"})");

  // Navigation away from the app scheme is refused and the page stays; a chosen link goes to the
  // system browser, other navigations go nowhere.
  std::vector<std::string> opened;
  gtk::set_link_opener([&](const std::string& uri) { opened.push_back(uri); });
  eval("main", "location.href = 'https://example.org/'; 0");
  eval("main", "document.getElementById('ext').click(); 0");
  EXPECT_TRUE(pump_until([&] { return !opened.empty(); }));
  for (int i = 0; i < 50; ++i) gtk::iterate(false);
  gtk::set_link_opener(nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/"}));
  EXPECT_EQ(gtk::window_info(h, "main")->uri, "nusk://localhost/index.html");

  // Menu events reach the pages as app-wide events.
  eval("main", "window.__events = []; window.__nuskBridge = {dispatch: m => window.__events.push(m)}; 0");
  EXPECT_TRUE(gtk::activate_menu_item(h, "settings"));
  EXPECT_TRUE(pump_until([&] { return eval("main", "window.__events.length") == "1"; }));
  EXPECT_EQ(eval("main", "[window.__events[0].event, window.__events[0].payload]"), R"(["show-settings",null])");

  // close_splashscreen from the page: the splash closes and the main window shows.
  EXPECT_EQ(page_call("main", "close_splashscreen"), R"({"ok":null})");
  ASSERT_TRUE(pump_until([&] { return !gtk::window_info(h, "splashscreen"); }));
  ASSERT_TRUE(pump_until([&] { return gtk::window_info(h, "main")->visible; }));
  EXPECT_EQ(h.window_labels(), (std::vector<std::string>{"main"}));
  for (int i = 0; i < 50; ++i) gtk::iterate(false);
  pump_until([&] { return eval("main", "document.readyState") == R"("complete")"; });
  screenshot("main", shots_ / "main.png");

  // Hide iconifies the main window rather than withdrawing it, so it stays in the task bar (this
  // desktop has no Show All to bring a withdrawn window back); showing it again makes it
  // viewable.
  ASSERT_TRUE(gtk::activate_menu_item(h, "main", sh::Predefined::Hide));
  for (int i = 0; i < 20; ++i) gtk::iterate(false);
  auto hidden = gtk::window_info(h, "main");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->visible) << "Hide withdrew the window";
  ASSERT_TRUE(h.get_window("main")->show().ok());
  EXPECT_TRUE(pump_until([&] {
    auto i = gtk::window_info(h, "main");
    return i->visible && i->viewable && !i->iconified;
  }));
  EXPECT_FALSE(gtk::activate_menu_item(h, "splashscreen", sh::Predefined::Hide)) << "the splash has no menu";
}

TEST_F(ShellDesktop, RunCallsSetupAndEndsWithExit) {
  int setups = 0;
  sh::Builder b;
  b.setup([&](const sh::AppHandle& app) -> sh::Status {
    ++setups;
    // From another thread, as the start-up thread does: close the splash, show main, end.
    std::thread([app] {
      (void)app.get_window("splashscreen")->close();
      (void)app.get_window("main")->show();
      app.exit(3);
    }).detach();
    return {};
  });
  auto built = std::move(b).build(sh::generate_app_context(table_), gtk::gtk_backend());
  ASSERT_TRUE(built.ok()) << built.error().message;
  app_ = std::move(*built);
  EXPECT_EQ(app_->run(), 3);
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(app_->handle().window_labels(), (std::vector<std::string>{"main"}));
  EXPECT_TRUE(gtk::window_info(app_->handle(), "main")->visible);
}

}  // namespace
}  // namespace nusk_test
