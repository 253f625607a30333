#pragma once
// The one entry through which the page reaches the native side.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/app_handle.h"
#include "support/result.h"
#include "companion/state.h"

namespace quor::pty {
class PtyState;
}

namespace quor {

// What the application supplies to command bodies, whatever the page sends.
struct CommandContext {
    AppHandlePtr app;
    pty::PtyState* pty = nullptr;
    std::optional<companion::WebcamState> webcam;  // registered by setup
};

// Takes exactly one answer; may be called from any thread.
using Resolver = std::function<void(Result<nlohmann::json>)>;

// Handles one command call. Returns false when the name is none of the commands (the bridge
// then answers with its not-found error); otherwise the resolver is called exactly once:
// inside this call for the synchronous commands, later from a task for the others.
bool dispatch_command(const std::string& cmd, const nlohmann::json& args, const CommandContext& ctx, Resolver resolve);

// The bridge's own rejection for a name that is not handled.
std::string command_not_found(const std::string& cmd);

// Whether a command runs inside the delivery call (false: spawned as a task).
bool runs_in_call(const std::string& cmd);

}  // namespace quor
