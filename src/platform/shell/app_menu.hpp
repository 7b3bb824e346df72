#pragma once
// The application's menu bar and the events its own items raise.
#include <string_view>

#include "platform/shell/shell.hpp"

namespace nusk_platform::shell {

// Application submenu "NUSK - Kivo" (about, license, settings and the platform's items), "Edit"
// and "Window".
Result<Menu> build_app_menu(const AppHandle& app);

// "about", "license" and "settings" emit "show-about", "show-license" and "show-settings" app-wide
// with a null payload; other ids do nothing and emit errors are dropped.
void handle_menu_event(const AppHandle& app, std::string_view id);

// The event an own item raises, or nothing for any other id.
std::optional<std::string_view> menu_event_for(std::string_view id);

}  // namespace nusk_platform::shell
