// The application menu and the events of its own items.
#include "platform/shell/shell_fixture.hpp"

namespace nusk_test {
namespace {

using P = sh::Predefined;

// Compares the whole menu at once, so the order of items, the separators, labels and shortcuts are
// all fixed by this test.
TEST_F(HeadlessShell, AppMenuHoldsItsThreeSubmenus) {
  auto app = build();
  auto menu = sh::build_app_menu(app->handle());
  ASSERT_TRUE(menu.ok());
  auto own = [](const char* id, const char* label, const char* accel = "") {
    return sh::MenuItem{P::None, id, label, accel};
  };
  // Predefined items carry no id and no shortcut; an empty label means the menu sets no text of
  // its own.
  auto pre = [](P kind, const char* label = "") { return sh::MenuItem{kind, "", label, ""}; };
  sh::Menu expected{{
      {"NUSK - Kivo",
       {own("about", "About NUSK - Kivo"), own("license", "License Agreement\u2026"),
        pre(P::Separator), own("settings", "Settings\u2026", "CmdOrCtrl+,"), pre(P::Separator),
        pre(P::Hide, "Hide NUSK - Kivo"), pre(P::HideOthers), pre(P::ShowAll), pre(P::Separator),
        pre(P::Quit, "Quit NUSK - Kivo")}},
      {"Edit",
       {pre(P::Undo), pre(P::Redo), pre(P::Separator), pre(P::Cut), pre(P::Copy), pre(P::Paste),
        pre(P::SelectAll)}},
      {"Window", {pre(P::Minimize), pre(P::Maximize), pre(P::Separator), pre(P::CloseWindow)}},
  }};
  EXPECT_EQ(*menu, expected);
  EXPECT_EQ(menu->submenus[0].items[1].label, "License Agreement\xE2\x80\xA6");
}

TEST_F(HeadlessShell, MenuIdsToAppWideEvents) {
  sh::Builder b;
  b.menu(sh::build_app_menu).on_menu_event(sh::handle_menu_event);
  auto app = build(std::move(b));
  sh::AppHandle h = app->handle();
  ASSERT_NE(sh::headless_of(h)->menu(), nullptr);
  // The exact script a window receives. Its && guard makes it do nothing on a page that has not
  // set up the bridge.
  auto script = [](const char* event) {
    return std::string(R"(window.__nuskBridge && window.__nuskBridge.dispatch({"event":")") + event +
           R"(","payload":null}))";
  };
  // Ids must match in full and in case. "quit" is no match either, since Quit is a predefined item
  // with an empty id.
  for (const char* id : {"About", "about ", "abou", "setting", "SETTINGS", "quit", ""})
    h.runtime()->menu_activated(id);
  EXPECT_TRUE(window(h, "main").scripts().empty());
  h.runtime()->menu_activated("about");
  h.runtime()->menu_activated("license");
  h.runtime()->menu_activated("settings");
  // A repeated id must send its event again: the expected list ends with a second show-about.
  h.runtime()->menu_activated("about");
  std::vector<std::string> expected{script("show-about"), script("show-license"),
                                    script("show-settings"), script("show-about")};
  EXPECT_EQ(window(h, "main").scripts(), expected);
  EXPECT_EQ(window(h, "splashscreen").scripts(), expected) << "app-wide: every window";
  // With the splash closed, an app-wide event must still reach the main window.
  ASSERT_TRUE(h.get_window("splashscreen")->close().ok());
  h.runtime()->menu_activated("settings");
  EXPECT_EQ(window(h, "main").scripts().back(), script("show-settings"));
}

}  // namespace
}  // namespace nusk_test
