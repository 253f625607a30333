#include "lib/core.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commands/speech.h"
#include "companion/start.h"
#include "lib/dispatcher.h"
#include "lib/finder.h"
#include "power/sleep_guard.h"
#include "pty/resolve_tmux.h"
#include "pty/tmux_path.h"
#include "support/runtime.h"

namespace quor {

Core::Core(AppHandlePtr app) : Core(app, companion::WebcamState::create(app)) {}

Core::Core(AppHandlePtr app, companion::WebcamState companion)
    : app_(std::move(app)), companion_(std::move(companion)) {}

bool Core::dispatch(const std::string& cmd, nlohmann::json args, Resolver resolve) {
    return dispatch_command(*this, cmd, std::move(args), std::move(resolve));
}

Result<void> Core::setup(WindowHost& host) {
    if (auto r = host.set_menu_bar(build_menu_bar(host.product_name())); !r) return r;

    // Awaited on the main thread: every later step and every command relies on the answer.
    const std::string tmux = pty::resolve_tmux(*app_);
    std::printf("[Setup] Using tmux: %s\n", tmux.c_str());
    std::fflush(stdout);
    pty::set_tmux_path(tmux);

    install_finder_action(*app_);
    commands::ensure_transcriber_compiled();
    power::start_sleep_prevention();

    // The server task blocks its thread for the life of the process.
    rt::spawn_blocking([state = companion_] { companion::start_server(state); });

    if (!host.has_window("main")) {
        std::fprintf(stderr, "setup: there is no window \"main\"\n");
        std::abort();
    }
    std::thread([app = app_] { watch_open_folder_signal(app); }).detach();
    return {};
}

}  // namespace quor
