/*
 * Builds the menu bar as a tree of plain items and reacts to what the window shell reports back.
 * The ids given to the Font Size items here are the ones handle_menu_event later takes apart, so
 * the two must agree on the prefix.
 */
#include "core/menu.h"

#include <cstdio>
#include <string_view>

namespace quor {

namespace {

MenuItem standard(const char* id) { return {MenuItem::Kind::Standard, id, "", {}}; }
// A default MenuItem is already a separator, as that is the initial value of its kind.
MenuItem separator() { return {}; }
MenuItem custom(const char* id, const char* text) { return {MenuItem::Kind::Custom, id, text, {}}; }
MenuItem submenu(std::string title, std::vector<MenuItem> items) {
    return {MenuItem::Kind::Submenu, "", std::move(title), std::move(items)};
}

}  // namespace

std::vector<MenuItem> build_menu_bar(const std::string& product_name) {
    MenuItem font_size =
        submenu("Font Size", {custom("font-size-xsmall", "XSmall"), custom("font-size-small", "Small"),
                              custom("font-size-medium", "Medium"), custom("font-size-large", "Large")});
    MenuItem app =
        submenu(product_name, {standard("about"), separator(), standard("services"), separator(), standard("hide"),
                               standard("hide_others"), standard("show_all"), separator(), standard("quit")});
    MenuItem view = submenu("View", {standard("fullscreen"), separator(), std::move(font_size)});
    MenuItem window = submenu("Window", {standard("minimize"), separator(), standard("close_window")});
    return {std::move(app), std::move(view), std::move(window)};
}

// The rest of the id after the prefix is the event's payload: "font-size-small" emits "small".
void handle_menu_event(AppHandle& app, const std::string& item_id) {
    constexpr std::string_view prefix = "font-size-";
    if (item_id.size() < prefix.size() || std::string_view(item_id).substr(0, prefix.size()) != prefix) return;
    app.emit("set-font-size", item_id.substr(prefix.size()));
}

void handle_window_event(WindowEvent event) {
    if (event != WindowEvent::Destroyed) return;
    std::printf("[Cleanup] Window destroyed, child processes will be killed\n");
    // Flushed at once, so the line is not left in the buffer if the process ends abruptly.
    std::fflush(stdout);
}

}  // namespace quor
