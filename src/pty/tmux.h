#pragma once
// The tmux session commands.
#include <cstdint>
#include <string>
#include <vector>

#include "support/result.h"

namespace quor::pty {

Result<void> kill_tmux_session(const std::string& name);
std::vector<std::string> list_tmux_sessions();
Result<void> tmux_scroll(const std::string& session, int32_t lines);

}  // namespace quor::pty
