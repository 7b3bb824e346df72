#pragma once
// The allowed-command table: which plugin commands ("plugin:<plugin>|<command>") a page may call,
// from which window and origin. Checked for every call from a page before the command runs.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nusk_platform::shell {

struct Grant {
  bool local_only = true;         // only pages served from the app scheme
  std::string_view window;        // window-label pattern (glob)
};

struct AclEntry {
  std::string_view key;  // "plugin:window|title"
  Grant grant;
};

// The whole table, sorted by key (byte order).
std::span<const AclEntry> allowed_commands();

// True for the address of a page served from the app scheme.
bool is_local_origin(std::string_view origin);

// What the check decided for one call.
struct AccessDecision {
  bool allowed = false;
  std::string refusal;  // "Command {} not allowed by ACL" when refused
};

// The access check of one call. Desktop commands (no plugin prefix) and the internal channel-fetch
// command always pass.
AccessDecision check_access(std::string_view command, std::string_view window_label,
                            std::string_view webview_label, std::string_view origin);

inline constexpr std::string_view kChannelFetchCommand = "plugin:__shell|fetch_channel_data";

// "Command {} not found": the refusal of a command that no handler or plugin takes.
std::string command_not_found_text(std::string_view command);

}  // namespace nusk_platform::shell
