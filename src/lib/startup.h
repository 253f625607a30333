#pragma once
// Start-up as the core sees it: the menu bar model, the setup step and the two callbacks the
// window shell feeds. The shell (src/shell) builds the real menus and windows from these.
#include <string>
#include <vector>

#include "support/app_handle.h"
#include "support/result.h"
#include "companion/state.h"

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

// What setup needs of the window shell.
class SetupHost {
public:
    virtual ~SetupHost() = default;
    virtual AppHandlePtr app() = 0;
    virtual const std::string& product_name() const = 0;
    virtual Result<void> set_menu_bar(const std::vector<MenuItem>& bar) = 0;
    // Registers managed state; false when a state of that type was registered already.
    virtual bool manage_webcam_state(companion::WebcamState state) = 0;
    virtual bool has_window(const std::string& label) const = 0;
};

// Runs once, on the main thread, after the window "main" exists.
Result<void> setup_app(SetupHost& host);

void handle_menu_event(AppHandle& app, const std::string& item_id);

enum class WindowEvent { Destroyed, Other };
void handle_window_event(WindowEvent event);

}  // namespace quor
