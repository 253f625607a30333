#pragma once
// The capture: an ffmpeg child writing Motion JPEG to its stdout, cut into frames on the frame
// channel. Both of its outputs are read asynchronously on the run time's event loop.
//
// A capture is known by its generation (CompanionInner::capture_generation), never by its pid: a
// reader that ends clears the capture only when the stored child is still its own generation,
// so a recycled pid can never make an old reader clear a newer capture.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "companion/state.h"
#include "support/process.h"
#include "support/result.h"

namespace quor::companion {

// Prints one diagnostic line (with its line feed) in one write, so lines of different threads
// never interleave.
void print_line(std::FILE* to, const std::string& line);

// The capture's arguments after the program: video device `video_device` without audio at the
// asked size and rate, re-encoded as MJPEG of quality 5 at a fixed 15 frames per second.
std::vector<std::string> capture_args(const WebcamSettings& settings);
// "[MJPEG] Starting ffmpeg: ..." and "[MJPEG] Started ffmpeg: ...", each with its line feed.
std::string capture_starting_line(const std::string& program, const WebcamSettings& settings);
std::string capture_started_line(const WebcamSettings& settings);

// Splits ffmpeg's diagnostics into lines (ended by LF, CR LF or a lone CR, as progress lines
// are), decoded leniently and trimmed; blank lines are dropped. A line longer than kMaxLine is
// passed on in pieces, so a child that never ends a line can't grow the buffer.
class DiagnosticLines {
public:
    static constexpr std::size_t kMaxLine = 4096;
    std::vector<std::string> feed(std::string_view bytes);
    std::vector<std::string> finish();  // the unterminated rest, if any

private:
    void emit(std::vector<std::string>& out);
    std::string pending_;
};

// Starts the capture child for `generation` with its two readers and prints the two lines
// above. The caller holds the state's lock and stores the child with its generation; the
// reader's end step needs the lock, so it always sees that store.
// Errors: "Failed to spawn ffmpeg: ..." or "Failed to capture ffmpeg stdout".
Result<proc::Child> spawn_ffmpeg(const WebcamSettings& settings, FrameSender frames, CompanionState state,
                                 std::uint64_t generation);

// Makes sure a capture runs: leaves a live child alone, replaces one that has exited, starts
// one when none is stored. Blocks its thread for the lock (call it from a thread of its own).
Result<void> ensure_streaming(const CompanionState& state);
// The same with the lock already held.
Result<void> ensure_streaming(const CompanionState& state, CompanionState::Guard& guard);

// Kills the stored child and waits for it to exit, holding the lock throughout, then clears
// `streaming`. Viewers stay subscribed and get frames again from the next capture.
void stop_streaming(const CompanionState& state);

}  // namespace quor::companion
