#pragma once
// The tmux session commands, and every argument vector the system hands to tmux.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quor::pty {

Result<void> kill_tmux_session(const std::string& name);
std::vector<std::string> list_tmux_sessions();
Result<void> tmux_scroll(const std::string& session, int32_t lines);

// The same, with the tmux program given (nullptr for "not chosen yet" where that matters).
Result<void> kill_tmux_session_using(const std::string& program, const std::string& name);
std::vector<std::string> list_tmux_sessions_using(const std::string& program);
Result<void> tmux_scroll_using(const std::string* program, const std::string& session, int32_t lines);

// A scroll moves at most this many lines per call, so the argument list stays small.
inline constexpr int32_t kMaxScrollLines = 100;

// Argument vectors (without the program). Targets use tmux's exact-match form, so a name
// never picks another session that merely begins with it.
std::vector<std::string> tmux_version_args();
std::vector<std::string> tmux_kill_session_args(const std::string& name);
std::vector<std::string> tmux_list_sessions_args();
std::vector<std::string> tmux_scroll_args(const std::string& session, int32_t lines);

// Letters and digits (Unicode), '-' and '_'; not empty.
bool valid_tmux_session_name(std::string_view name);
// One name per line of `ls` output, trimmed, blank lines dropped, in tmux's order.
std::vector<std::string> collect_session_names(std::string_view output);

}  // namespace quor::pty
