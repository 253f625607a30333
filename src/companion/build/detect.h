#pragma once
// What a remote build needs from a folder: the Xcode workspace or project in it, its scheme and
// the iPhone to install on. The parsing steps are pure functions over the tools' output text;
// detect_scheme and detect_device run the tools on the event loop, holding no thread while they
// wait, and give up on a tool that has not answered within the time-out.
// Every step leaves "[build:detect_*]" lines on standard error: the only record of a choice.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quor::companion::build {

// The destination used when no device is known: compile only.
inline constexpr std::string_view kGenericDestination = "generic/platform=iOS";

// The extension of the last path component, as text: nullopt without one (no dot, or only a
// leading dot). Trailing slashes are ignored.
std::optional<std::string> path_extension(std::string_view path);
// "-workspace" for an .xcworkspace, otherwise "-project".
std::string project_flag(std::string_view project_path);

// Breadth first, depths 0 to 2: at the shallowest depth with a find, the last workspace listed,
// else the first project listed. Hidden entries, "Pods", "build", "DerivedData" and
// "node_modules" are never entered; bundles are never searched.
std::optional<std::filesystem::path> detect_xcode_project(const std::filesystem::path& folder);

// The names under the "Schemes:" heading of `xcodebuild -list`, in listing order.
std::vector<std::string> parse_schemes(std::string_view listing);
// The first 8-4-4-4-12 hexadecimal identifier on the line, in its own letter case.
std::optional<std::string> extract_udid(std::string_view line);
// The destination "platform=iOS,id=..." of the first available iPhone in `devicectl list
// devices` output, or the error text. Logs each line and each decision.
Result<std::string> pick_device(std::string_view listing);

// How long a detection tool may take; after that it is killed with everything it started.
inline constexpr std::chrono::milliseconds kToolTimeout{60'000};

// Called once with the detection's answer, on an event-loop thread: it must not block.
using Detected = std::function<void(Result<std::string>)>;

// Runs `xcodebuild <flag> <project> -list`: the first scheme, or an error text. `cancel` kills
// the tool, as the time-out does.
void detect_scheme(const std::filesystem::path& project, Detected done,
                   std::chrono::milliseconds timeout = kToolTimeout, std::stop_token cancel = {});
// Runs `xcrun devicectl list devices`: the destination, or an error text.
void detect_device(Detected done, std::chrono::milliseconds timeout = kToolTimeout, std::stop_token cancel = {});

}  // namespace quor::companion::build
