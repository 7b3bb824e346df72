/*
 * Builds the menu bar as plain data and turns the ids of the program's own items into events. The
 * ids given in build_app_menu are the ones handle_menu_event expects, where menu_event_for maps
 * them to event names, so an id has to be the same in both places or its item raises nothing.
 */
#include "platform/shell/app_menu.hpp"

namespace nusk_platform::shell {

namespace {
MenuItem own(std::string id, std::string label, std::string accel = {}) {
  return MenuItem{Predefined::None, std::move(id), std::move(label), std::move(accel)};
}
// The id stays empty, so menu_event_for finds no event for such an item.
MenuItem predefined(Predefined kind, std::string label = {}) {
  return MenuItem{kind, {}, std::move(label), {}};
}
}  // namespace

Result<Menu> build_app_menu(const AppHandle& /*app*/) {
  MenuItem about = own("about", "About NUSK - Kivo");
  MenuItem license = own("license", "License Agreement\u2026");
  MenuItem settings = own("settings", "Settings\u2026", "CmdOrCtrl+,");
  // One separator value serves several places, because the braced lists below copy their items.
  MenuItem sep = predefined(Predefined::Separator);
  MenuItem hide = predefined(Predefined::Hide, "Hide NUSK - Kivo");
  MenuItem hide_others = predefined(Predefined::HideOthers);
  MenuItem show_all = predefined(Predefined::ShowAll);
  MenuItem quit = predefined(Predefined::Quit, "Quit NUSK - Kivo");

  Submenu app{"NUSK - Kivo",
              {about, license, sep, settings, sep, hide, hide_others, show_all, sep, quit}};
  Submenu edit{"Edit",
               {predefined(Predefined::Undo), predefined(Predefined::Redo), sep,
                predefined(Predefined::Cut), predefined(Predefined::Copy),
                predefined(Predefined::Paste), predefined(Predefined::SelectAll)}};
  Submenu window{"Window",
                 {predefined(Predefined::Minimize), predefined(Predefined::Maximize), sep,
                  predefined(Predefined::CloseWindow)}};
  return Menu{{std::move(app), std::move(edit), std::move(window)}};
}

// The returned views refer to string literals and so outlive the id passed in.
std::optional<std::string_view> menu_event_for(std::string_view id) {
  if (id == "about") return "show-about";
  if (id == "license") return "show-license";
  if (id == "settings") return "show-settings";
  return std::nullopt;
}

void handle_menu_event(const AppHandle& app, std::string_view id) {
  if (auto event = menu_event_for(id)) (void)app.emit(*event, Value());
}

}  // namespace nusk_platform::shell
