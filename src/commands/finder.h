#pragma once
// The Finder quick action "Open in Quorvantis" and the open-folder signal file it writes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "support/app_handle.h"
#include "support/runtime.h"

namespace quor {

// Starts run_finder_installer on a thread of its own when the quick action is missing and its
// installer ships with the program; answers whether it started one.
bool install_finder_action(const AppHandle& app, const rt::Starter& start = rt::spawn_blocking);
// What marks the quick action installed under `home`: the Finder workflow on macOS; elsewhere
// the file manager's script (under XDG_DATA_HOME when that is set).
std::filesystem::path quick_action_marker(const std::filesystem::path& home);
// The installer to run, if any: none when `home` holds the quick action already (an unknown
// home skips that check), or when the resource folder holds no installer.
std::optional<std::filesystem::path> finder_installer_to_run(const std::optional<std::filesystem::path>& home,
                                                             const std::filesystem::path& resource_dir);
// Runs the installer script with bash and waits for it; every failure is silent.
void run_finder_installer(const std::filesystem::path& script);

// "/tmp/quorvantis-open-folder-" and the user's name ("default" when USER is unset or not UTF-8).
std::filesystem::path open_folder_signal_path();
// Takes one request from the signal file: the folder it names, when it names one.
std::optional<std::string> consume_open_folder_signal();
// Polls the signal file (first after `first`, then every `every`) and emits "open-folder" with
// each requested folder, until `stop` is requested; the application's watcher never stops.
void watch_open_folder_signal(AppHandlePtr app, std::stop_token stop = {},
                              std::chrono::milliseconds first = std::chrono::milliseconds(800),
                              std::chrono::milliseconds every = std::chrono::milliseconds(500));

}  // namespace quor
