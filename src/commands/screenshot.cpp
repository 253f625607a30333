#include "commands/screenshot.h"

#include <chrono>
#include <filesystem>
#include <system_error>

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
    proc::Options o;
    o.argv = {programs().screencapture, "-i", path};
    o.stdout_mode = proc::Options::Out::Inherit;
    o.stderr_mode = proc::Options::Out::Inherit;
    auto child = proc::Child::spawn(o);
    if (!child) return err("Failed to run screencapture: " + child.error());
    child->wait();
    // The user pressing Escape and a capture that wrote nothing look the same to the caller.
    if (child->exit_status() != 0 || !fs::exists(path, ec)) return err("Screenshot cancelled");
    return path;
}

}  // namespace quor::commands
