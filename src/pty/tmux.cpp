/*
 * Builds tmux command lines, runs them and turns the results into what callers need. The *_args
 * functions only assemble arguments, run_tmux puts the program in front and runs it, and the
 * *_using functions interpret the outcome. The versions without a program take it from the stored
 * path: killing and listing fall back to plain "tmux", while scrolling reports an error if none is
 * stored.
 */
#include "pty/tmux.h"

#include <cstdint>
#include <cstdlib>

#include "pty/tmux_path.h"
#include "support/text.h"
#include "support/process.h"

namespace quor::pty {

namespace {

// A session as a session target ("=name") and as a pane target ("=name:", its active pane).
std::string exact_session(const std::string& name) { return "=" + name; }
std::string exact_session_pane(const std::string& name) { return "=" + name + ":"; }

// Arguments go as a vector, not through a shell, so names need no quoting.
Result<proc::Output> run_tmux(const std::string& program, std::vector<std::string> args) {
    proc::Options opts;
    opts.argv.reserve(args.size() + 1);
    opts.argv.push_back(program);
    for (auto& a : args) opts.argv.push_back(std::move(a));
    return proc::run(opts);
}

}  // namespace

std::vector<std::string> tmux_version_args() { return {"-V"}; }

std::vector<std::string> tmux_kill_session_args(const std::string& name) {
    return {"kill-session", "-t", exact_session(name)};
}

// Prints the bare name on each line, the form collect_session_names reads.
std::vector<std::string> tmux_list_sessions_args() { return {"ls", "-F", "#{session_name}"}; }

std::vector<std::string> tmux_scroll_args(const std::string& session, int32_t lines) {
    const std::string target = exact_session_pane(session);
    const char* direction = lines < 0 ? "scroll-up" : "scroll-down";
    // Widened before llabs, since the lowest int32_t has no positive counterpart in 32 bits. Thus
    // -3 gives 3 and 250 gives 100.
    const int64_t count = std::min<int64_t>(std::llabs(static_cast<int64_t>(lines)), kMaxScrollLines);
    // With -e, copy mode ends by itself once scrolling reaches the bottom.
    std::vector<std::string> args = {"copy-mode", "-e", "-t", target};
    args.reserve(4 + 6 * static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        // A lone ";" separates commands for tmux, so one process does the whole scroll. Three
        // lines make 4 + 6 * 3 = 22 arguments.
        args.insert(args.end(), {";", "send-keys", "-X", "-t", target, direction});
    }
    return args;
}

bool valid_tmux_session_name(std::string_view name) { return !name.empty() && text::letters_digits_or(name, "-_"); }

std::vector<std::string> collect_session_names(std::string_view output) {
    const std::string text = text::lossy_utf8(output);
    std::vector<std::string> names;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // Without a newline nl is npos and substr takes the rest, so an unterminated last line
        // still counts.
        const std::string_view line = text::trim(rest.substr(0, nl));
        if (!line.empty()) names.emplace_back(line);
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return names;
}

Result<void> kill_tmux_session_using(const std::string& program, const std::string& name) {
    if (!valid_tmux_session_name(name)) return err("Invalid session name");
    // Whether tmux ran and how it ended (no such session, no server) is of no interest.
    (void)run_tmux(program, tmux_kill_session_args(name));
    return {};
}

std::vector<std::string> list_tmux_sessions_using(const std::string& program) {
    auto out = run_tmux(program, tmux_list_sessions_args());
    // A failed run and a tmux without sessions both give an empty list.
    if (!out || !out->success()) return {};
    return collect_session_names(out->out);
}

Result<void> tmux_scroll_using(const std::string* program, const std::string& session, int32_t lines) {
    if (!program) return err("tmux path not set");
    auto out = run_tmux(*program, tmux_scroll_args(session, lines));
    if (!out) return err("tmux scroll failed: " + out.error());
    return {};
}

Result<void> kill_tmux_session(const std::string& name) {
    return kill_tmux_session_using(tmux_path_or_default(), name);
}

std::vector<std::string> list_tmux_sessions() { return list_tmux_sessions_using(tmux_path_or_default()); }

Result<void> tmux_scroll(const std::string& session, int32_t lines) {
    return tmux_scroll_using(tmux_path(), session, lines);
}

}  // namespace quor::pty
