#pragma once
// The one entry through which the page reaches the native side: the command table.
#include <string>

#include <nlohmann/json.hpp>

#include "core/command.h"

namespace quor {

// Handles one command call. Returns false when the name is none of the commands (the bridge
// then answers with its not-found error); otherwise `resolve` is called exactly once: inside
// this call for the commands that run in the call, later from a task for the others. Tasks keep
// a reference to the core: it must outlive them (the shell's lives as long as the process).
bool dispatch_command(Core& core, const std::string& cmd, nlohmann::json args, Resolver resolve);

// The bridge's own rejection for a name that is not handled.
std::string command_not_found(const std::string& cmd);

// Whether a command runs inside the delivery call (false: spawned as a task, or unknown).
bool runs_in_call(const std::string& cmd);

}  // namespace quor
