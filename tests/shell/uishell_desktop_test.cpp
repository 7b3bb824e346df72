// The real embedded UI in the real desktop windows: run by the ctest entry shell_desktop_windows
// under xvfb-run, which sets NUSK_DESKTOP_TEST; skipped otherwise. The shell answers only its
// desktop commands, so the main window shows the layout with the library refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/shell/embedded_ui.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "shell/shell_fixture.hpp"

namespace nusk_test {
namespace {

namespace gtk = nusk_platform::shell::gtk;
namespace fs = std::filesystem;

std::string js_string(std::string_view s) {
  return nusk_core::json::to_string(sh::Value::string(std::string(s)));
}

class ShellDesktopUi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("NUSK_DESKTOP_TEST") || !gtk::display_reachable())
      GTEST_SKIP() << "needs a display (ctest runs this under xvfb-run)";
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
  std::string eval(std::string script) {
    std::optional<sh::Result<std::string>> out;
    gtk::evaluate(app_->handle(), "main", std::move(script), [&](sh::Result<std::string> r) { out = std::move(r); });
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }));
    if (!out || !out->ok()) return "<error: " + (out ? out->error().message : std::string("none")) + ">";
    return **out;
  }
  // Starts `promise_expr` in the page and waits for what it settles to: the JSON of
  // ["ok", value] or ["err", error].
  std::string settle(std::string_view promise_expr) {
    eval("window.__settled = undefined; Promise.resolve().then(() => " + std::string(promise_expr) +
         ").then(v => { window.__settled = ['ok', v]; }, e => { window.__settled = ['err', String(e)]; }); 0");
    std::string out;
    EXPECT_TRUE(pump_until([&] {
      out = eval("window.__settled === undefined ? null : window.__settled");
      return out != "null";
    }));
    return out;
  }
  // Waits until `expr` evaluates to `want` (JSON); returns the last value seen.
  std::string wait_for(std::string expr, std::string_view want) {
    std::string seen;
    pump_until([&] { return (seen = eval(expr)) == want; });
    return seen;
  }
  void screenshot(const fs::path& file) {
    std::optional<sh::Status> st;
    gtk::save_screenshot(app_->handle(), "main", file.string(), [&](sh::Status s) { st = std::move(s); });
    ASSERT_TRUE(pump_until([&] { return st.has_value(); }));
    ASSERT_TRUE(st->ok()) << st->error().message;
  }

  fs::path shots_;
  std::unique_ptr<sh::App> app_;
};

TEST_F(ShellDesktopUi, MainWindowRunsTheEmbeddedUiWithTheLibraryRefused) {
  sh::Builder b;
  b.invoke_handler(sh::desktop_command_handler({}))
      .menu(sh::build_app_menu)
      .on_menu_event(sh::handle_menu_event);
  auto ctx = sh::build_context_on_thread(sh::embedded_ui());
  ASSERT_TRUE(ctx.ok());
  auto built = std::move(b).build(std::move(*ctx), gtk::gtk_backend());
  ASSERT_TRUE(built.ok()) << built.error().message;
  app_ = std::move(*built);
  sh::AppHandle h = app_->handle();

  // The layout mounts from the ES modules and calls close_splashscreen through the bridge: the
  // splash goes and the main window shows.
  ASSERT_TRUE(pump_until([&] { return !gtk::window_info(h, "splashscreen"); }))
      << "the page never closed the splash: " << eval("document.body ? document.body.innerHTML.slice(0, 400) : ''");
  ASSERT_TRUE(pump_until([&] { return gtk::window_info(h, "main")->visible; }));
  EXPECT_EQ(gtk::window_info(h, "main")->uri, "nusk://localhost/index.html");
  EXPECT_EQ(eval("[document.title, typeof window.__nuskBridge.dispatch, !!document.querySelector('.app-header')]"),
            R"(["NUSK - Dravel","function",true])");

  // Stylesheets and the Inter faces come from the app scheme too.
  EXPECT_EQ(wait_for("document.styleSheets.length", "4"), "4");
  EXPECT_EQ(wait_for("[...document.fonts].some(f => f.family.replace(/[\"']/g, '') === 'Inter' && f.status === 'loaded')", "true"),
            "true");

  // The library sidebar in its refused state, with the shell's own refusal text.
  constexpr std::string_view kRefused = "Failed to load data: Command list_songs not found";
  EXPECT_EQ(wait_for("document.querySelector('.error-banner')?.textContent ?? null", js_string(kRefused)),
            js_string(kRefused));
  EXPECT_EQ(wait_for("[...document.querySelectorAll('.library-empty p')].map(p => p.textContent)",
                     R"(["No songs yet.","Create one using the form above."])"),
            R"(["No songs yet.","Create one using the form above."])");
  EXPECT_EQ(eval("document.querySelector('.setlist-name').textContent"), R"("Setlist")");
  EXPECT_EQ(wait_for("(() => { const d = document.querySelector('.loading-dialog'); "
                     "return !d || d.offsetParent === null; })()", "true"),
            "true");

  // The bridge module's invoke from the page: results, the shell's refusals as rejections.
  EXPECT_EQ(settle("import('/src/bridge.js').then(m => m.invoke('list_audio_devices'))").substr(0, 6), R"(["ok",)");
  EXPECT_EQ(settle("import('/src/bridge.js').then(m => m.invoke('list_songs'))"),
            R"(["err","Command list_songs not found"])");
  EXPECT_EQ(settle("import('/src/bridge.js').then(m => m.invoke('plugin:dialog|open', {}))"),
            R"(["err","Command plugin:dialog|open not allowed by ACL"])");

  for (int i = 0; i < 20; ++i) gtk::iterate(false);
  screenshot(shots_ / "main-ui.png");

  // A native event reaches the layout's subscription through window.__nuskBridge.dispatch: the
  // Settings menu item opens the drawer.
  ASSERT_TRUE(gtk::activate_menu_item(h, "settings"));
  EXPECT_EQ(wait_for("!!document.querySelector('.drawer-root.open')", "true"), "true");
  wait_for("[...document.querySelectorAll('.drawer-panel, .drawer-backdrop')]"
           ".flatMap(e => e.getAnimations()).every(a => a.playState === 'finished')", "true");
  screenshot(shots_ / "main-ui-settings.png");
}

TEST_F(ShellDesktopUi, MainWindowShowsThePageColourFromItsFirstFrame) {
  sh::Builder b;
  b.invoke_handler(sh::desktop_command_handler({})).menu(sh::build_app_menu);
  auto built = std::move(b).build(sh::generate_app_context(sh::embedded_ui()), gtk::gtk_backend());
  ASSERT_TRUE(built.ok()) << built.error().message;
  app_ = std::move(*built);
  sh::AppHandle h = app_->handle();

  // As when start-up ends before the page has painted: the splash closes and the main window
  // shows at once. Its first frame already has the page colour, not the desktop's light ground.
  ASSERT_TRUE(h.get_window("splashscreen")->close().ok());
  ASSERT_TRUE(h.get_window("main")->show().ok());
  ASSERT_TRUE(pump_until([&] { return gtk::window_info(h, "main")->visible; }));
  std::optional<sh::Result<sh::Rgb>> first;
  gtk::capture_next_frame(h, "main", (shots_ / "main-first-frame.png").string(),
                          [&](sh::Result<sh::Rgb> r) { first = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return first.has_value(); }));
  ASSERT_TRUE(first->ok()) << first->error().message;
  // The page colour #121212, or the page itself if it was quick enough to paint (a dark UI).
  const sh::Rgb& c = **first;
  EXPECT_LE(std::max({c.red, c.green, c.blue}), 0x30)
      << "first frame's centre: " << int(c.red) << "," << int(c.green) << "," << int(c.blue);
}

}  // namespace
}  // namespace nusk_test
