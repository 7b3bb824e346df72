// The real embedded UI in the real desktop windows: run by the ctest entry shell_desktop_windows
// under xvfb-run, which sets NUSK_DESKTOP_TEST; skipped otherwise. The shell answers only its
// desktop commands, so the main window shows the layout with the library refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "platform/shell/embedded_ui.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "platform/shell/shell_fixture.hpp"

namespace nusk_test {
namespace {

namespace gtk = nusk_platform::shell::gtk;
namespace fs = std::filesystem;

std::string js_string(std::string_view s) {
  return nusk_core::json::to_string(sh::Value::string(std::string(s)));
}

// Brightness of a colour as readability guidelines weigh it, 0 to 255: text reads on its ground
// when the two differ by at least 125.
double brightness(const sh::Rgb& c) { return (299.0 * c.red + 587.0 * c.green + 114.0 * c.blue) / 1000.0; }

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
};
// How a menu reads in a frame, given its border box and the box its chosen option's text is laid
// out in: its ground is the median brightness inside its border (the ground fills most of it,
// whatever the engine draws for the arrow), its text contrast the brightness difference from that
// ground reached by the 5 % of the text box's pixels farthest from it (the glyphs' strokes).
struct MenuLook {
  double ground = 0, text_contrast = 0;
};
MenuLook menu_look(const gtk::FrameColours& frame, Box menu, Box text) {
  std::vector<double> inside;
  for (int y = menu.top + 2; y < menu.bottom - 2; ++y)
    for (int x = menu.left + 2; x < menu.right - 2; ++x) inside.push_back(brightness(frame.at(x, y)));
  if (inside.empty()) return {};
  std::nth_element(inside.begin(), inside.begin() + inside.size() / 2, inside.end());
  MenuLook look{inside[inside.size() / 2], 0};
  std::vector<double> apart;
  for (int y = text.top; y < text.bottom; ++y)
    for (int x = text.left; x < text.right; ++x) apart.push_back(std::abs(brightness(frame.at(x, y)) - look.ground));
  if (apart.empty()) return look;
  auto at = apart.begin() + apart.size() / 20;
  std::nth_element(apart.begin(), at, apart.end(), std::greater<>());
  look.text_contrast = *at;
  return look;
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
  // The windows with the embedded UI and the shell's desktop commands, nothing run yet.
  void start_windows() {
    sh::Builder b;
    b.invoke_handler(sh::desktop_command_handler({})).menu(sh::build_app_menu);
    auto built = std::move(b).build(sh::generate_app_context(sh::embedded_ui()), gtk::gtk_backend());
    ASSERT_TRUE(built.ok()) << built.error().message;
    app_ = std::move(*built);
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
  // A library that could not be read is not called empty.
  EXPECT_EQ(eval("[document.querySelector('.library-empty').hidden, document.querySelector('.song-lists').hidden]"),
            "[true,true]");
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
  ASSERT_NO_FATAL_FAILURE(start_windows());
  sh::AppHandle h = app_->handle();

  // As when start-up ends before the page has painted: the splash closes and the main window
  // shows at once. Its first frame already has the page colour, not the desktop's light ground.
  ASSERT_TRUE(h.get_window("splashscreen")->close().ok());
  ASSERT_TRUE(h.get_window("main")->show().ok());
  ASSERT_TRUE(pump_until([&] { return gtk::window_info(h, "main")->visible; }));
  std::optional<sh::Result<gtk::FrameColours>> first;
  gtk::capture_next_frame(h, "main", (shots_ / "main-first-frame.png").string(),
                          [&](sh::Result<gtk::FrameColours> r) { first = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return first.has_value(); }));
  ASSERT_TRUE(first->ok()) << first->error().message;
  // The page colour #121212, or the page itself if it was quick enough to paint (a dark UI).
  const sh::Rgb& c = (*first)->page;
  EXPECT_LE(std::max({c.red, c.green, c.blue}), 0x30)
      << "first frame's centre: " << int(c.red) << "," << int(c.green) << "," << int(c.blue);
}

// The same on a laptop's 1366 x 768 screen: run by the ctest entry shell_desktop_small_screen,
// whose virtual display has that size and which sets NUSK_SMALL_SCREEN; skipped otherwise.
class SmallScreenDesktopUi : public ShellDesktopUi {
 protected:
  void SetUp() override {
    if (!std::getenv("NUSK_SMALL_SCREEN")) GTEST_SKIP() << "needs the 1366x768 display of its ctest entry";
    ShellDesktopUi::SetUp();
  }
};

TEST_F(SmallScreenDesktopUi, MainWindowFitsTheScreenUnderADarkMenuBarWithReadableMenusAndNamesInAnyScript) {
  ASSERT_NO_FATAL_FAILURE(start_windows());
  sh::AppHandle h = app_->handle();

  // The 1400 x 900 main window opens at the screen's size (this display has no panels), above
  // its minimum; the splash keeps its own size.
  auto main = gtk::window_info(h, "main");
  ASSERT_TRUE(main);
  EXPECT_EQ(std::pair(main->default_width, main->default_height), std::pair(1366, 768));
  EXPECT_EQ(std::pair(main->min_width, main->min_height), std::pair(900, 600));
  EXPECT_EQ(std::pair(gtk::window_info(h, "splashscreen")->default_width, gtk::window_info(h, "splashscreen")->default_height),
            std::pair(400, 300));
  ASSERT_TRUE(pump_until([&] { return !gtk::window_info(h, "splashscreen"); }));
  ASSERT_TRUE(pump_until([&] { return gtk::window_info(h, "main")->visible; }));
  main = gtk::window_info(h, "main");
  EXPECT_EQ(std::pair(main->width, main->height), std::pair(1366, 768));

  // Songs named in Japanese, Arabic and emoji, one of them open, as the library would list them.
  EXPECT_EQ(settle(R"((async () => {
    const s = await import('/src/stores/index.js');
    const { patch } = await import('/src/stores/store.js');
    const song = (id, name) => ({ id, name, updated_at: null, file_track_count: 2, midi_track_count: 1 });
    patch(s.libraryState, { read: true, error: null, songs: [song('a', '夜明けのうた'), song('b', 'أغنية الليل'),
      song('c', '🎸 Encore 🔥')], setlist: { name: 'ツアー 2026', song_ids: ['a', 'b', 'c'], active_song_id: 'a' } });
    const track = { name: '照明キュー 🎛️ لوحة', file_path: '', output_port_name: '', midi_channel: 1, channel_mode: 'remap',
      color: '7c4dff', events: [] };
    s.editorState.set({ ...s.EMPTY_EDITOR, midiTracks: [track], totalBars: 32, data: { song_id: 'a', song_name: '夜明けのうた',
      tempo: { entries: [], time_sigs: [] }, regions: [], file_tracks: [], midi_tracks: [track], total_bars: 32 } });
    return [...document.querySelectorAll('.song-title')].map((t) => t.textContent);
  })())"),
            R"(["ok",["夜明けのうた","أغنية الليل","🎸 Encore 🔥"]])");
  // Each script draws with real glyphs in this web view, the emoji in colour. (The answer is read
  // as a list: an object's members may cross from the page in any order.)
  std::ifstream probe_file(fs::path(NUSK_SOURCE_DIR) / "frontend/test/glyph-probe.js");
  std::string probe((std::istreambuf_iterator<char>(probe_file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(settle("(" + probe + ")().then((found) => Object.entries(found))"),
            R"(["ok",[["japanese",true],["chinese",true],["korean",true],["arabic",true],["emoji",true]]])");
  // The expanded row keeps its actions on one line.
  EXPECT_EQ(wait_for("new Set([...document.querySelectorAll('.song-row.expanded .song-actions button')]"
                     ".map((b) => b.getBoundingClientRect().top)).size", "1"),
            "1");

  // Where the toolbar's Snap menu and the text of its choice are laid out.
  std::string boxes = eval(R"((() => {
    const menu = document.querySelector('.snap-select');
    const r = menu.getBoundingClientRect();
    const style = getComputedStyle(menu);
    const size = parseFloat(style.fontSize);
    const g = document.createElement('canvas').getContext('2d');
    g.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const left = r.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    const width = g.measureText(menu.selectedOptions[0].text).width;
    return [r.left, r.top, r.right, r.bottom, left, r.top + (r.height - size) / 2, left + width,
      r.top + (r.height + size) / 2].map(Math.round).join(' ');
  })())");
  Box menu, text;
  ASSERT_EQ(std::sscanf(boxes.c_str(), "\"%d %d %d %d %d %d %d %d\"", &menu.left, &menu.top, &menu.right, &menu.bottom,
                        &text.left, &text.top, &text.right, &text.bottom),
            8)
      << boxes;

  // What the screen shows: the menu bar in the theme's dark variant above the dark page.
  for (int i = 0; i < 20; ++i) gtk::iterate(false);
  std::optional<sh::Result<gtk::FrameColours>> frame;
  gtk::capture_next_frame(h, "main", (shots_ / "small-screen-names.png").string(),
                          [&](sh::Result<gtk::FrameColours> r) { frame = std::move(r); });
  ASSERT_TRUE(pump_until([&] { return frame.has_value(); }));
  ASSERT_TRUE(frame->ok()) << frame->error().message;
  ASSERT_TRUE((*frame)->menu_bar);
  const sh::Rgb& bar = *(*frame)->menu_bar;
  EXPECT_LE(int(std::max({bar.red, bar.green, bar.blue})), 0x40)
      << "menu bar: " << int(bar.red) << "," << int(bar.green) << "," << int(bar.blue);
  // The Snap menu is a dark field whose choice reads, not the GTK theme's light menu button.
  MenuLook snap = menu_look(**frame, menu, text);
  EXPECT_LE(snap.ground, 0x40) << "Snap menu's ground, at " << boxes;
  EXPECT_GE(snap.text_contrast, 125) << "Snap menu's text on a ground of " << snap.ground << ", at " << boxes;
  screenshot(shots_ / "small-screen-page.png");
}

TEST(ShellFirstWindowSize, ClampedToTheWorkAreaAndKeptAboveTheMinimum) {
  struct Case {
    sh::Size wanted;
    std::optional<sh::Size> min;
    sh::Size area, first;
  };
  const Case cases[] = {
      {{1400, 900}, sh::Size{900, 600}, {1920, 1050}, {1400, 900}},  // fits: as configured
      {{1400, 900}, sh::Size{900, 600}, {1366, 736}, {1366, 736}},   // a laptop with a task bar
      {{1400, 900}, sh::Size{900, 600}, {800, 560}, {900, 600}},     // smaller than the minimum
      {{1400, 900}, std::nullopt, {1024, 700}, {1024, 700}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gtk::first_window_size(c.wanted, c.min, c.area), c.first) << c.area.width << "x" << c.area.height;
}

}  // namespace
}  // namespace nusk_test
