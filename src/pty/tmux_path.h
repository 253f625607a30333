#pragma once
// TMUX_PATH: the tmux program chosen at start-up, written once, read without a lock.
#include <optional>
#include <string>

namespace quor::pty {

// Stores the path unless one is stored already; answers whether this call stored it.
bool set_tmux_path(std::string path);
// The stored path, if any.
const std::string* tmux_path();
// The stored path, or "tmux" while none is stored.
std::string tmux_path_or_default();

}  // namespace quor::pty
