/*
 * Builds the menu bar as plain data, brings the background services up in a fixed order, and
 * answers the shell's menu and window callbacks. setup_app gives the menu tree to the host and
 * settles the tmux path before it starts the background work, which runs on detached threads or a
 * blocking task and is not joined here. The ids of the font size items come back through
 * handle_menu_event, so both must keep the same prefix.
 */
#include "lib/startup.h"

#include <cstdio>
#include <string_view>
#include <thread>

#include "lib/finder.h"
#include "power/sleep_guard.h"
#include "commands/speech.h"
#include "pty/resolve_tmux.h"
#include "pty/tmux_path.h"
#include "support/runtime.h"
#include "companion/start.h"

namespace quor {

namespace {

MenuItem standard(const char* id) { return {MenuItem::Kind::Standard, id, "", {}}; }
// Empty braces are enough because a MenuItem's kind defaults to Separator.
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

Result<void> setup_app(SetupHost& host) {
    // A refused menu bar is the one failure returned to the caller; none of the later steps has
    // run by then.
    if (auto r = host.set_menu_bar(build_menu_bar(host.product_name())); !r) return r;

    // Awaited on the main thread: every later step and every command relies on the answer.
    const std::string tmux = pty::resolve_tmux(*host.app());
    std::printf("[Setup] Using tmux: %s\n", tmux.c_str());
    std::fflush(stdout);
    pty::set_tmux_path(tmux);

    install_finder_action(*host.app());
    commands::ensure_transcriber_compiled();
    if (power::SleepGuard::create()) std::thread(power::declare_user_activity).detach();

    // The host and the server task each get their own copy of this value, and the host has it
    // before the server task is spawned.
    auto state = companion::WebcamState::create(host.app());
    host.manage_webcam_state(state);
    // The server task blocks its thread for the life of the process.
    rt::spawn_blocking([state] { companion::start_server(state); });

    // A missing main window ends the process instead of being returned as an error.
    if (!host.has_window("main")) {
        std::fprintf(stderr, "setup: there is no window \"main\"\n");
        std::abort();
    }
    if (open_folder_watcher_available()) {
        std::thread([app = host.app()] { watch_open_folder_signal(app); }).detach();
    }
    return {};
}

void handle_menu_event(AppHandle& app, const std::string& item_id) {
    constexpr std::string_view prefix = "font-size-";
    // The id "font-size-small" emits "small"; "quit" is shorter than the prefix and is ignored.
    if (item_id.size() < prefix.size() || std::string_view(item_id).substr(0, prefix.size()) != prefix) return;
    app.emit("set-font-size", item_id.substr(prefix.size()));
}

void handle_window_event(WindowEvent event) {
    if (event != WindowEvent::Destroyed) return;
    std::printf("[Cleanup] Window destroyed, child processes will be killed\n");
    std::fflush(stdout);
}

}  // namespace quor
