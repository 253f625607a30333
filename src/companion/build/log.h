#pragma once
// Forwarding of xcodebuild's two output streams to the build log channel: each line is printed
// as a diagnostic, and the lines that are not package-resolution chatter go to the phone
// (standard-error lines in red).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "companion/state.h"

namespace quor::companion::build {

inline constexpr std::size_t kForwardBufferSize = 8192;
// Only the runner may end a build's log with a line that begins like this.
inline constexpr std::string_view kDoneSentinel = "__BUILD_DONE__";

// Reads a descriptor line by line through a fixed buffer; a line may be longer than the buffer.
// A line ends at '\n', which goes together with one '\r' right before it; a non-empty rest after
// the last '\n' is a last line. The descriptor is borrowed.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line as read (bytes, not yet decoded); nullopt at end of stream or a read error.
    std::optional<std::string> next();

private:
    int fd_;
    bool done_ = false;
    std::string pending_;  // bytes read after the last line handed out
    std::size_t scanned_ = 0;
};

// Whether a line is package-resolution chatter. `in_resolved_block` belongs to one stream and
// is true inside the indented block that follows "Resolved source packages:".
bool is_xcodebuild_noise(std::string_view line, bool& in_resolved_block);

// What the channel carries for a standard-output line: the line, except that one imitating the
// end sentinel gets an invisible colour reset in front, so it can't pass for the runner's.
std::string stdout_log_line(std::string line);
// "\x1b[31m{line}\x1b[0m"
std::string stderr_log_line(const std::string& line);

// Read `fd` to its end (borrowed; the caller keeps it open until these return), printing every
// line as "[build:stdout] ..." / "[build:stderr] ..." and sending the others than noise on
// `sender`. A line that is not UTF-8 is decoded leniently and forwarding goes on.
void forward_build_stdout(int fd, BuildLogSender sender);
void forward_build_stderr(int fd, BuildLogSender sender);

}  // namespace quor::companion::build
