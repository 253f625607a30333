#pragma once
// The window shell: GTK 3 + WebKitGTK. The only code that includes their headers.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quor::shell {

// Builds and runs the application; returns the process's exit status.
int run();

// The shell's built-in commands ("shell:...", builtins.cpp), which the page uses for the window
// and its plugins. Calls `done` exactly once, on the main thread. False when `cmd` is not one of them.
bool dispatch_builtin(const std::string& cmd, const nlohmann::json& args,
                      std::function<void(Result<nlohmann::json>)> done);

}  // namespace quor::shell
