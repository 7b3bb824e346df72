/*
 * Decides whether a command called from a page may run, using a fixed table compiled into the
 * program. check_access first lets through commands without the plugin prefix and the
 * channel-fetch command, then finds the others by binary search and tests the entry's grant
 * against the page's origin and window label. A plugin command without an entry is refused, so
 * nothing has to be denied by name. The table is constant, so the order of calls does not matter.
 */
#include "platform/shell/acl.hpp"

#include <algorithm>
#include <array>

#include <fnmatch.h>

#include <fmt/core.h>

#include "platform/shell/context.hpp"

namespace nusk_platform::shell {

namespace {

// Shared by every entry of the table, so a change here changes the access of all of them at once.
// The label has no glob characters and therefore matches only a window called exactly "main".
constexpr Grant kMain{true, "main"};

// The one capability of the program, resolved: the core plugins' default sets, the updater's
// default set and the process plugin's restart, each for window "main" and local pages only.
constexpr std::array kTable = std::to_array<AclEntry>({
    {"plugin:app|bundle_type", kMain},
    {"plugin:app|identifier", kMain},
    {"plugin:app|name", kMain},
    {"plugin:app|register_listener", kMain},
    {"plugin:app|remove_listener", kMain},
    {"plugin:app|shell_version", kMain},
    {"plugin:app|version", kMain},
    {"plugin:event|emit", kMain},
    {"plugin:event|emit_to", kMain},
    {"plugin:event|listen", kMain},
    {"plugin:event|unlisten", kMain},
    {"plugin:image|from_bytes", kMain},
    {"plugin:image|from_path", kMain},
    {"plugin:image|new", kMain},
    {"plugin:image|rgba", kMain},
    {"plugin:image|size", kMain},
    {"plugin:menu|append", kMain},
    {"plugin:menu|create_default", kMain},
    {"plugin:menu|get", kMain},
    {"plugin:menu|insert", kMain},
    {"plugin:menu|is_checked", kMain},
    {"plugin:menu|is_enabled", kMain},
    {"plugin:menu|items", kMain},
    {"plugin:menu|new", kMain},
    {"plugin:menu|popup", kMain},
    {"plugin:menu|prepend", kMain},
    {"plugin:menu|remove", kMain},
    {"plugin:menu|remove_at", kMain},
    {"plugin:menu|set_accelerator", kMain},
    {"plugin:menu|set_as_app_menu", kMain},
    {"plugin:menu|set_as_help_menu_for_nsapp", kMain},
    {"plugin:menu|set_as_window_menu", kMain},
    {"plugin:menu|set_as_windows_menu_for_nsapp", kMain},
    {"plugin:menu|set_checked", kMain},
    {"plugin:menu|set_enabled", kMain},
    {"plugin:menu|set_icon", kMain},
    {"plugin:menu|set_text", kMain},
    {"plugin:menu|text", kMain},
    {"plugin:path|basename", kMain},
    {"plugin:path|dirname", kMain},
    {"plugin:path|extname", kMain},
    {"plugin:path|is_absolute", kMain},
    {"plugin:path|join", kMain},
    {"plugin:path|normalize", kMain},
    {"plugin:path|resolve", kMain},
    {"plugin:path|resolve_directory", kMain},
    {"plugin:process|restart", kMain},
    {"plugin:resources|close", kMain},
    {"plugin:tray|get_by_id", kMain},
    {"plugin:tray|new", kMain},
    {"plugin:tray|remove_by_id", kMain},
    {"plugin:tray|set_icon", kMain},
    {"plugin:tray|set_icon_as_template", kMain},
    {"plugin:tray|set_menu", kMain},
    {"plugin:tray|set_show_menu_on_left_click", kMain},
    {"plugin:tray|set_temp_dir_path", kMain},
    {"plugin:tray|set_title", kMain},
    {"plugin:tray|set_tooltip", kMain},
    {"plugin:tray|set_visible", kMain},
    {"plugin:updater|check", kMain},
    {"plugin:updater|download", kMain},
    {"plugin:updater|download_and_install", kMain},
    {"plugin:updater|install", kMain},
    {"plugin:webview|get_all_webviews", kMain},
    {"plugin:webview|internal_toggle_devtools", kMain},
    {"plugin:webview|webview_position", kMain},
    {"plugin:webview|webview_size", kMain},
    {"plugin:window|available_monitors", kMain},
    {"plugin:window|current_monitor", kMain},
    {"plugin:window|cursor_position", kMain},
    {"plugin:window|get_all_windows", kMain},
    {"plugin:window|inner_position", kMain},
    {"plugin:window|inner_size", kMain},
    {"plugin:window|internal_toggle_maximize", kMain},
    {"plugin:window|is_always_on_top", kMain},
    {"plugin:window|is_closable", kMain},
    {"plugin:window|is_decorated", kMain},
    {"plugin:window|is_enabled", kMain},
    {"plugin:window|is_focused", kMain},
    {"plugin:window|is_fullscreen", kMain},
    {"plugin:window|is_maximizable", kMain},
    {"plugin:window|is_maximized", kMain},
    {"plugin:window|is_minimizable", kMain},
    {"plugin:window|is_minimized", kMain},
    {"plugin:window|is_resizable", kMain},
    {"plugin:window|is_visible", kMain},
    {"plugin:window|monitor_from_point", kMain},
    {"plugin:window|outer_position", kMain},
    {"plugin:window|outer_size", kMain},
    {"plugin:window|primary_monitor", kMain},
    {"plugin:window|scale_factor", kMain},
    {"plugin:window|theme", kMain},
    {"plugin:window|title", kMain},
});

// fnmatch reads NUL-terminated strings, which a string_view does not promise, hence the two
// copies. With flags 0 a "*" in a pattern also matches "/" and a leading dot.
bool glob_match(std::string_view pattern, std::string_view label) {
  return fnmatch(std::string(pattern).c_str(), std::string(label).c_str(), 0) == 0;
}

}  // namespace

std::span<const AclEntry> allowed_commands() { return kTable; }

bool is_local_origin(std::string_view origin) {
  // The "://" belongs to the prefix so that a longer scheme merely beginning with the same letters
  // does not match. An empty origin fails too.
  std::string prefix = std::string(kAppScheme) + "://";
  return origin.starts_with(prefix);
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

AccessDecision check_access(std::string_view command, std::string_view window_label,
                            std::string_view webview_label, std::string_view origin) {
  (void)webview_label;  // no grant of the table names a webview pattern
  // Decided before the table is read, so for these commands neither the window label nor the
  // origin plays a part.
  if (!command.starts_with("plugin:")) return {true, {}};
  // This name carries the plugin prefix but has no entry in the table, so without this line the
  // search below would refuse it.
  if (command == kChannelFetchCommand) return {true, {}};
  // The search relies on kTable being in byte order; an entry added out of place could be missed
  // and its command refused.
  auto it = std::lower_bound(kTable.begin(), kTable.end(), command,
                             [](const AclEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the command, so equality must still be tested:
  // "plugin:window|close" lands on "plugin:window|current_monitor" and is refused. The end test
  // comes first because a command beyond the last key leaves nothing to dereference.
  if (it != kTable.end() && it->key == command) {
    const Grant& g = it->grant;
    bool origin_ok = !g.local_only || is_local_origin(origin);
    if (origin_ok && glob_match(g.window, window_label)) return {true, {}};
  }
  // Reached for a missing entry, a foreign origin and a wrong window alike; the text does not tell
  // the caller which.
  return {false, fmt::format("Command {} not allowed by ACL", command)};
}

}  // namespace nusk_platform::shell
