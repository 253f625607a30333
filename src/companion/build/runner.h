#pragma once
// One remote build from start to end: xcodebuild under the user's login shell with its output
// forwarded to the build log channel, raced against the cancel signal; then, with a device,
// the product search, install, bundle identifier and launch; then the end lines, the events
// for the desktop and the final build state.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "companion/state.h"
#include "support/process.h"

namespace quor::companion::build {

// Everything build_task owns. `number` marks the build in CompanionInner::build_number, so the
// task's last step can tell whether the shared build state is still its own.
struct BuildJob {
    std::string flag;  // "-workspace" or "-project"
    std::string project;
    std::string scheme;
    std::string destination;
    CompanionState state;    // the build log channel, the lock and the application handle
    std::stop_token cancel;  // from CompanionInner::build_cancel_sender
    std::uint64_t number = 0;
};

struct Outcome {
    enum class Kind { Succeeded, Failed, Error } kind = Kind::Failed;
    std::string error;  // for Error
};

// The rest of the first ','-separated piece that begins with "id=".
std::optional<std::string> device_id(std::string_view destination);
// $HOME/Library/Caches/quorvantis-build, with "/tmp" for a HOME unset, empty or not UTF-8.
std::string derived_data_dir();
// xcodebuild's eleven arguments. The destination is always the generic one: the build is
// made for any iOS device, the request's destination only names where to install.
std::vector<std::string> xcodebuild_args(const std::string& flag, const std::string& project, const std::string& scheme,
                                         const std::string& derived_data);
// The argument vector of the login shell that runs xcodebuild. The command text is fixed;
// the arguments reach xcodebuild as positional parameters, never as shell text.
std::vector<std::string> login_shell_argv(const std::vector<std::string>& xcodebuild_args);

// The app to install from the products folder: the scheme's own .app, else the first other
// .app modified at or after `built_since`, so an app left by an earlier build of another
// project is never taken for this one.
std::optional<std::string> find_product(const std::filesystem::path& products, const std::string& scheme,
                                        std::time_t built_since);

enum class Race { Exited, Cancelled };
// Waits until the child exits or the cancel fires (or its sender is dropped); when both are
// ready, either may win.
Race wait_build_or_cancel(proc::Child& child, const std::stop_token& cancel);

Outcome run_xcodebuild(const BuildJob& job);
// Runs the whole build on the calling thread.
void build_task(BuildJob job);

}  // namespace quor::companion::build
