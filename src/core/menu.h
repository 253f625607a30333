#pragma once
// The menu bar as the core sees it, and the two callbacks the window shell feeds. The shell
// (src/shell) builds the real menus from this model.
#include <string>
#include <vector>

#include "support/app_handle.h"

namespace quor {

// One entry of the menu bar. A Standard item is the platform's own (its action is the
// shell's); a Custom item reaches handle_menu_event with its id.
struct MenuItem {
    enum class Kind { Standard, Custom, Separator, Submenu };
    Kind kind = Kind::Separator;
    std::string id;    // Standard: which one ("about", "quit", ...); Custom: the item id
    std::string text;  // Custom and Submenu titles
    std::vector<MenuItem> children;
};

std::vector<MenuItem> build_menu_bar(const std::string& product_name);

// The Font Size items become "set-font-size" with the size's name; other ids do nothing.
void handle_menu_event(AppHandle& app, const std::string& item_id);

enum class WindowEvent { Destroyed, Other };
void handle_window_event(WindowEvent event);

}  // namespace quor
