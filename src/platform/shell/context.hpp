#pragma once
// The compiled-in application context: identity, the two windows, security and updater settings,
// the default window icon, the allowed-command table and the embedded UI files. Nothing of it is
// read from disk and nothing changes while the program runs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/shell/assets.hpp"

namespace nusk_platform::shell {

// The app scheme every page is served from; pages of any other origin get no bridge.
inline constexpr std::string_view kAppScheme = "nusk";
inline constexpr std::string_view kAppOrigin = "nusk://localhost";

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// An opaque colour, 8 bits a component.
struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Rgb&) const = default;
};

// One window of the configuration; sizes in logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // page in the embedded files, with its query
  std::string title;
  Size size;
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  // What the window and its web view paint before the page's first frame and wherever the page
  // draws nothing; unset: the desktop's own default.
  std::optional<Rgb> background_color;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool drag_drop = true;
  bool link_previews = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 text of a minisign public-key file
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowConfig> windows;  // in creation order
  // The default window icon: 32 x 32 RGBA pixels, rows top to bottom.
  int icon_width = 0;
  int icon_height = 0;
  std::vector<uint8_t> icon_rgba;
  UpdaterSettings updater;
  std::vector<std::string> bundle_icons;
  std::string frontend_dist;
  std::string dev_url;  // development builds only; a release build never loads it
  const AssetTable* assets = nullptr;

  const WindowConfig* window(std::string_view label) const;
};

// Deployment settings of the updater and the identifier; compiled in from the build options.
struct DeploymentSettings {
  std::string identifier;
  std::string updater_endpoint;
  std::string updater_pubkey;
};
const DeploymentSettings& deployment_settings();

// Fills the context from compiled-in values; reads no file.
AppContext generate_app_context(const AssetTable& assets);

// Runs generate_app_context on a thread of its own with an 8 MiB stack and waits for it. Fails
// when the thread cannot be started.
nusk_core::Result<AppContext> build_context_on_thread(const AssetTable& assets);

inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace nusk_platform::shell
