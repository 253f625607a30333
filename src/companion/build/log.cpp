/*
 * Turns a build's raw output into log lines: forward pulls bytes through a LineReader, decodes and
 * prints each line, drops chatter and passes the rest, marked by stream, to the sender. It goes on
 * until the descriptor ends or fails. The reader and the block flag are locals of one call, so the
 * two streams do not mix their state.
 */
#include "companion/build/log.h"

#include <array>

#include "companion/build/text.h"
#include "support/fd.h"
#include "support/text.h"

namespace quor::companion::build {

namespace {

constexpr std::array<std::string_view, 7> kNoisePrefixes = {
    "Fetching from ", "Computing version for ", "Creating working copy for ",      "Working copy of ",
    "Checking out ",  "Cloning into ",          "note: resolved source packages:",
};

enum class Stream { Stdout, Stderr };

void forward(int fd, Stream which, BuildLogSender sender) {
    const std::string tag = which == Stream::Stdout ? "[build:stdout] " : "[build:stderr] ";
    bool in_resolved_block = false;
    LineReader reader(fd);
    while (std::optional<std::string> raw = reader.next()) {
        // A line that is not UTF-8 must not end forwarding: the child's next write to a closed
        // pipe would kill the build.
        std::string line = text::lossy_utf8(*raw);
        // Printed before the noise test, so the diagnostics also hold the lines that are not sent
        // on.
        diag(tag + line + "\n");
        if (is_xcodebuild_noise(line, in_resolved_block)) continue;
        sender.send(which == Stream::Stdout ? stdout_log_line(std::move(line)) : stderr_log_line(line));
    }
}

}  // namespace

std::optional<std::string> LineReader::next() {
    for (;;) {
        // `scanned_` marks the part already known to hold no line feed, so a line that arrives
        // over many reads is not searched from its start each time. It returns to 0 once a line is
        // cut off, as the rest may hold further whole lines.
        if (const std::size_t nl = pending_.find('\n', scanned_); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        scanned_ = pending_.size();
        if (done_) {
            if (pending_.empty()) return std::nullopt;
            std::string last = std::move(pending_);
            // A moved-from string has an unspecified value; clearing it makes the next call find
            // nothing pending and return nullopt.
            pending_.clear();
            scanned_ = 0;
            return last;
        }
        char buf[kForwardBufferSize];
        const ssize_t n = read_waiting(fd_, buf, sizeof buf);
        if (n <= 0) {
            // End and error are treated alike: the loop goes round once more to hand out an
            // unfinished last line before nullopt.
            done_ = true;
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

bool is_xcodebuild_noise(std::string_view line, bool& in_resolved_block) {
    const std::string trimmed = std::string(text::trim(line));
    if (trimmed.empty()) return true;  // blank lines do not end the resolved block
    if (trimmed == "Resolved source packages:") {
        in_resolved_block = true;
        return true;
    }
    if (in_resolved_block) {
        // Tests the untrimmed line, since the indent is what marks the block. The first line
        // without it closes the block and still goes through the tests below.
        if (line.starts_with("  ") || line.starts_with('\t')) return true;
        in_resolved_block = false;
    }
    if (trimmed == "Resolve Package Graph") return true;
    for (std::string_view prefix : kNoisePrefixes)
        if (trimmed.starts_with(prefix)) return true;
    return false;
}

std::string stdout_log_line(std::string line) {
    if (line.starts_with(kDoneSentinel)) return "\x1b[0m" + line;
    return line;
}

// The leading escape code means such a line cannot begin with the sentinel, so no check like that
// in stdout_log_line is needed.
std::string stderr_log_line(const std::string& line) { return "\x1b[31m" + line + "\x1b[0m"; }

void forward_build_stdout(int fd, BuildLogSender sender) { forward(fd, Stream::Stdout, std::move(sender)); }
void forward_build_stderr(int fd, BuildLogSender sender) { forward(fd, Stream::Stderr, std::move(sender)); }

}  // namespace quor::companion::build
