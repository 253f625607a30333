#include "pty/tmux.h"

namespace quor::pty {

Result<void> kill_tmux_session(const std::string&) { return err("not available in this build: kill_tmux_session"); }
std::vector<std::string> list_tmux_sessions() { return {}; }
Result<void> tmux_scroll(const std::string&, int32_t) { return err("not available in this build: tmux_scroll"); }

}  // namespace quor::pty
