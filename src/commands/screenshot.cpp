#include "commands/screenshot.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "platform/bus.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/programs.h"
#include "support/text.h"

namespace quor::commands {

namespace fs = std::filesystem;

namespace {

std::uint64_t unix_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Whichever program captures, the answers are the ones the page knows.
Result<std::string> run_capture(std::vector<std::string> argv, const std::string& path) {
    proc::Options o;
    o.argv = std::move(argv);
    o.stdout_mode = proc::Options::Out::Inherit;
    o.stderr_mode = proc::Options::Out::Inherit;
    auto child = proc::Child::spawn(o);
    if (!child) return err("Failed to run screencapture: " + child.error());
    child->wait();
    // The user pressing Escape and a capture that wrote nothing look the same to the caller.
    std::error_code ec;
    if (child->exit_status() != 0 || !fs::exists(path, ec)) return err("Screenshot cancelled");
    return path;
}

}  // namespace

Result<std::string> capture_screenshot() {
    const auto home = paths::workspace_home();
    if (!home) return err("Cannot determine home directory");
    const fs::path dir = paths::screenshots_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err("Failed to create screenshots dir: " + ec.message());

    const std::string path =
        text::lossy_utf8((dir / ("screenshot-" + std::to_string(unix_millis()) + ".png")).native());
    switch (platform::screenshot()) {
        case platform::Screenshot::Portal: {
            auto shot = platform::portal_screenshot(path);
            if (!shot) return err("Failed to run screencapture: " + shot.error());
            if (*shot == platform::PortalOutcome::Cancelled) return err("Screenshot cancelled");
            return path;
        }
        case platform::Screenshot::Import:
            // The user drags a region or clicks a window; the file's name gives the format.
            return run_capture({programs().import, path}, path);
        case platform::Screenshot::Screencapture:
        case platform::Screenshot::None:
            break;
    }
    return run_capture({programs().screencapture, "-i", path}, path);
}

}  // namespace quor::commands
