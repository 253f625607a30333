#pragma once
// The application's core: it owns the terminal sessions and the companion state, answers the
// page's commands, and runs start-up, the menu and the window events. The window shell holds
// one Core and no feature state of its own; tests drive a Core without any window.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/state.h"
#include "core/command.h"
#include "core/menu.h"
#include "pty/pty.h"
#include "support/app_handle.h"
#include "support/result.h"

namespace quor {

// What setup needs of the window shell besides the application handle.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual const std::string& product_name() const = 0;
    virtual Result<void> set_menu_bar(const std::vector<MenuItem>& bar) = 0;
    virtual bool has_window(const std::string& label) const = 0;
};

class Core {
public:
    // The companion state is made here (fresh token, the settings file's settings); tests
    // hand in one of their own.
    explicit Core(AppHandlePtr app);
    Core(AppHandlePtr app, companion::CompanionState companion);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // What command bodies reach.
    const AppHandlePtr& app() const { return app_; }
    pty::PtyState& terminals() { return terminals_; }
    const companion::CompanionState& companion() const { return companion_; }

    // Once, on the main thread, after the window "main" exists. Only a menu failure is an error.
    Result<void> setup(WindowHost& host);

    // tmux is looked up on a thread of its own: `resolve` answers the program, which is printed
    // and stored in TMUX_PATH; then the calls that waited for it run, and then `then`, on that
    // thread. Setup does this with resolve_tmux and the companion server's start.
    void look_up_tmux(std::function<std::string()> resolve, std::function<void()> then = {});
    // While a lookup is under way, keeps `fn` to run once the path is stored and answers true;
    // otherwise answers false and `fn` is not kept (before any lookup, readers use "tmux").
    bool wait_for_tmux(std::function<void()> fn);

    void on_menu_event(const std::string& item_id) { handle_menu_event(*app_, item_id); }
    void on_window_event(WindowEvent event) { handle_window_event(event); }

private:
    AppHandlePtr app_;
    pty::PtyState terminals_;
    companion::CompanionState companion_;

    std::mutex tmux_mu_;
    bool tmux_lookup_running_ = false;
    std::vector<std::function<void()>> waiting_for_tmux_;
};

}  // namespace quor
