#include "pty/tmux.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdlib>

#include "pty/tmux_path.h"
#include "support/paths.h"
#include "support/process.h"

namespace quor::pty {

namespace {

// A session as a session target ("=name") and as a pane target ("=name:", its active pane).
std::string exact_session(const std::string& name) { return "=" + name; }
std::string exact_session_pane(const std::string& name) { return "=" + name + ":"; }

Result<proc::Output> run_tmux(const std::string& program, std::vector<std::string> args) {
    proc::Options opts;
    opts.argv.reserve(args.size() + 1);
    opts.argv.push_back(program);
    for (auto& a : args) opts.argv.push_back(std::move(a));
    return proc::run(opts);
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

std::string_view trim(std::string_view s) {
    // Trims whole characters from both ends; `s` is valid UTF-8 here.
    int32_t begin = 0;
    const auto len = static_cast<int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, len, c);
        if (c < 0 || !is_white_space(c)) break;
        begin = next;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(bytes, begin, prev, c);
        if (c < 0 || !is_white_space(c)) break;
        end = prev;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

std::vector<std::string> tmux_version_args() { return {"-V"}; }

std::vector<std::string> tmux_kill_session_args(const std::string& name) {
    return {"kill-session", "-t", exact_session(name)};
}

std::vector<std::string> tmux_list_sessions_args() { return {"ls", "-F", "#{session_name}"}; }

std::vector<std::string> tmux_scroll_args(const std::string& session, int32_t lines) {
    const std::string target = exact_session_pane(session);
    const char* direction = lines < 0 ? "scroll-up" : "scroll-down";
    const int64_t count = std::min<int64_t>(std::llabs(static_cast<int64_t>(lines)), kMaxScrollLines);
    std::vector<std::string> args = {"copy-mode", "-e", "-t", target};
    args.reserve(4 + 6 * static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        args.insert(args.end(), {";", "send-keys", "-X", "-t", target, direction});
    }
    return args;
}

bool valid_tmux_session_name(std::string_view name) {
    if (name.empty()) return false;
    const auto len = static_cast<int32_t>(name.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(bytes, i, len, c);
        if (c < 0) return false;
        if (c == '-' || c == '_') continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        const auto type = u_charType(c);
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

std::vector<std::string> collect_session_names(std::string_view output) {
    const std::string text = paths::lossy_utf8(output);
    std::vector<std::string> names;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, nl));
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
