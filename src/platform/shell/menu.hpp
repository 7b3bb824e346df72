#pragma once
// Menus: a menu bar of submenus holding own items (id, label, accelerator), separators and the
// platform's predefined items; and the application's own menu with its events.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nusk_platform::shell {

enum class Predefined {
  None, Separator, Hide, HideOthers, ShowAll, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Maximize, CloseWindow
};

struct MenuItem {
  Predefined kind = Predefined::None;  // None: an own item with id and label
  std::string id;
  std::string label;  // own label; empty for a predefined item with the platform's label
  std::string accelerator;
  bool operator==(const MenuItem&) const = default;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool operator==(const Submenu&) const = default;
};

struct Menu {
  std::vector<Submenu> submenus;
  bool operator==(const Menu&) const = default;
};

}  // namespace nusk_platform::shell
