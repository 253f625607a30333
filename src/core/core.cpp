#include "core/core.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commands/speech.h"
#include "companion/start.h"
#include "commands/finder.h"
#include "platform/platform.h"
#include "power/sleep_guard.h"
#include "pty/resolve_tmux.h"
#include "pty/tmux_path.h"
#include "support/runtime.h"

namespace quor {

Core::Core(AppHandlePtr app) : Core(app, companion::CompanionState::create(app)) {}

Core::Core(AppHandlePtr app, companion::CompanionState companion)
    : app_(std::move(app)), companion_(std::move(companion)) {}

Result<void> Core::setup(WindowHost& host) {
    if (auto r = host.set_menu_bar(build_menu_bar(host.product_name())); !r) return r;
    // Before anything that uses a desktop mechanism starts. The choices that ask the desktop are
    // probed meanwhile; whatever needs one of them waits for it, not the window.
    platform::init();

    // The user's login shell, and perhaps an install, answer where tmux is: off the main loop,
    // so the window paints and the page runs meanwhile; only the calls that need the answer
    // wait for it. The companion server starts after it, as its tmux listing uses the path
    // too; the server task then blocks that thread for the life of the process.
    look_up_tmux([app = app_] { return pty::resolve_tmux(*app); },
                 [state = companion_] { companion::start_server(state); });

    install_finder_action(*app_);
    commands::ensure_transcriber_compiled();
    // The login manager is asked over the system bus: an answer may take up to D-Bus's time
    // limit of 25 s, so never on the main loop.
    rt::spawn_blocking([] { power::start_sleep_prevention(); });

    if (!host.has_window("main")) {
        std::fprintf(stderr, "setup: there is no window \"main\"\n");
        std::abort();
    }
    std::thread([app = app_] { watch_open_folder_signal(app); }).detach();
    return {};
}

void Core::look_up_tmux(std::function<std::string()> resolve, std::function<void()> then) {
    {
        std::lock_guard lock(tmux_mu_);
        tmux_lookup_running_ = true;
    }
    rt::spawn_blocking([this, resolve = std::move(resolve), then = std::move(then)] {
        const std::string tmux = resolve();
        std::printf("[Setup] Using tmux: %s\n", tmux.c_str());
        std::fflush(stdout);
        pty::set_tmux_path(tmux);
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(tmux_mu_);
            tmux_lookup_running_ = false;
            waiting.swap(waiting_for_tmux_);
        }
        for (auto& fn : waiting) fn();
        if (then) then();
    });
}

bool Core::wait_for_tmux(std::function<void()> fn) {
    std::lock_guard lock(tmux_mu_);
    if (!tmux_lookup_running_) return false;
    waiting_for_tmux_.push_back(std::move(fn));
    return true;
}

}  // namespace quor
