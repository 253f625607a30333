#include "pty/resolve_tmux.h"

namespace quor::pty {

std::string resolve_tmux(const AppHandle&) { return "tmux"; }

}  // namespace quor::pty
