#pragma once
// Finding tmux at start-up, or installing it through Homebrew.
#include <string>

#include "support/app_handle.h"

namespace quor::pty {

// Returns the tmux program to use; never fails (the last resort is "tmux").
std::string resolve_tmux(const AppHandle& app);

}  // namespace quor::pty
