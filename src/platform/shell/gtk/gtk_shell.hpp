#pragma once
// The desktop backend: GTK 3 windows with WebKitGTK 4.1 web views. Pages load only from the app
// scheme (nusk://localhost/…, served from the embedded UI table); navigation elsewhere is refused
// and clicked http(s)/mailto links open in the system browser. The page bridge
// (window.webkit.messageHandlers.nusk) answers only app-scheme pages.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace nusk_platform::shell::gtk {

// True when GTK can open the display (initialises GTK once, leaving the process locale alone).
bool display_reachable();

// The GTK backend; building fails when no display is reachable.
BackendFactory gtk_backend();

// GTK when a display is reachable, the headless backend otherwise.
BackendFactory desktop_or_headless();

// What a GTK window shows of its configuration (read on the main thread).
struct WindowInfo {
  std::string title;
  int default_width = 0, default_height = 0;
  int width = 0, height = 0;  // the size it has now
  int min_width = 0, min_height = 0;  // 0: no minimum
  bool visible = false;
  bool viewable = false;   // mapped on the screen (its own and its parents' windows)
  bool iconified = false;  // as the window manager reports it
  bool resizable = false;
  bool decorated = false;
  bool keep_above = false;
  bool centred = false;
  bool rgba_visual = false;  // transparent window background
  bool transparent_page = false;
  bool has_menu_bar = false;
  std::string uri;  // the web view's current address
  bool page_loaded = false;
};

// The backend-specific operations the desktop tests and tools use; all on the main thread.
std::optional<WindowInfo> window_info(const AppHandle& app, std::string_view label);
// Evaluates `script` in the window's page and hands its result (as JSON text) to `done`.
void evaluate(const AppHandle& app, std::string_view label, std::string script,
              std::function<void(Result<std::string>)> done);
// Saves what the window shows (its frame widgets and its page) as a PNG file; `done` gets the
// outcome on the main loop.
void save_screenshot(const AppHandle& app, std::string_view label, const std::string& png_path,
                     std::function<void(Status)> done);
// Replaces how chosen links leave the app (xdg-open by default; tests record them instead).
void set_link_opener(std::function<void(const std::string&)> opener);
// Runs one iteration of the GTK main loop; a blocking one returns after at most 20 ms.
void iterate(bool block);
// Activates the own menu item `id` as a user would.
bool activate_menu_item(const AppHandle& app, std::string_view id);
// Activates the predefined menu item `kind` in the menu bar of the window `label`.
bool activate_menu_item(const AppHandle& app, std::string_view label, Predefined kind);
// What a frame of a window shows: the colour at the centre of its web view, its menu bar's ground
// (when it has a menu bar), and the web view's pixels row by row, at the page's own coordinates.
struct FrameColours {
  Rgb page;
  std::optional<Rgb> menu_bar;
  int view_width = 0, view_height = 0;
  std::vector<Rgb> view;
  // The web view's pixel at (x, y), clamped to its edges.
  Rgb at(int x, int y) const;
};
// Reads what the screen shows of the window right after its next frame is painted (nothing is
// redrawn for it) and saves it as a PNG file; `done` gets its colours, on the main loop.
void capture_next_frame(const AppHandle& app, std::string_view label, const std::string& png_path,
                        std::function<void(Result<FrameColours>)> done);
// The size a resizable window first opens at: the configured size, no larger than the screen's
// work area `area` and no smaller than its minimum.
Size first_window_size(Size wanted, std::optional<Size> min, Size area);

}  // namespace nusk_platform::shell::gtk
