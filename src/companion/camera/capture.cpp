/*
 * Runs ffmpeg as a child process, cuts its stdout into JPEG frames for the frame channel and
 * echoes its stderr as log lines. ensure_streaming starts a child through spawn_ffmpeg and stores
 * it under the state lock; two readers on the event loop then share one CaptureReport. When stdout
 * ends, the frame reader clears the stored child, and once both readers have ended without a frame
 * the report records a reason. Both steps first compare their generation with the state's, which a
 * successful start or a stop raises by one, so late readers leave a newer capture alone.
 */
#include "companion/camera/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "companion/camera/devices.h"
#include "companion/camera/mjpeg_cutter.h"
#include "platform/platform.h"
#include "platform/v4l2.h"
#include "support/programs.h"
#include "support/text.h"
#include "support/runtime_asio.h"

namespace quor::companion {

namespace net = boost::asio;

namespace {

// A descriptor of our own for the event loop; the child handle keeps (and closes) its own.
int take_copy(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// What the two readers of one capture find out between them. When both have ended and no frame
// came, the capture failed: ffmpeg's last diagnostic line is kept as the reason, for the panel.
class CaptureReport {
public:
    // `readers` must equal the number of readers that will call reader_done: with a higher count
    // no reason would ever be recorded, with a lower one it could be recorded before the last
    // diagnostics arrive.
    CaptureReport(CompanionState state, std::uint64_t generation, int readers)
        : state_(std::move(state)), generation_(generation), open_(readers) {}

    void line(const std::string& l) {
        std::lock_guard lock(mu_);
        last_line_ = l;
    }

    // Called once by each reader as it ends; only the stdout reader passes a frame count. With two
    // readers, if stderr ends first, open_ drops from 2 to 1 and nothing happens; stdout then ends
    // with 0 frames, open_ reaches 0 and the reason is built. A single captured frame suppresses
    // the reason.
    void reader_done(std::optional<std::uint64_t> frames = std::nullopt) {
        std::string reason;
        {
            std::lock_guard lock(mu_);
            if (frames) frames_ = *frames;
            if (--open_ > 0 || frames_ > 0) return;
            reason = last_line_.empty() ? "The camera stopped before its first picture (ffmpeg gave no reason)"
                                        : "The camera stopped before its first picture: " + last_line_;
        }
        // mu_ is already released here, so it is never held while the state lock is being waited
        // for.
        state_.lock_async([generation = generation_, reason](CompanionState::Guard g) {
            if (g->capture_generation == generation) g->capture_error = reason;  // else stopped or replaced
        });
    }

private:
    // Guards open_, frames_ and last_line_, which both readers reach.
    std::mutex mu_;
    CompanionState state_;
    std::uint64_t generation_;
    int open_;
    // Stays 0 until the stdout reader ends, so it means something only once open_ is 0.
    std::uint64_t frames_ = 0;
    std::string last_line_;
};

// The stdout task: cuts frames from the child's output and sends each on the frame channel; at
// the end, clears the capture if it is still this generation's.
class FrameReader : public std::enable_shared_from_this<FrameReader> {
public:
    FrameReader(int fd, FrameSender frames, CompanionState state, std::uint64_t generation,
                std::shared_ptr<CaptureReport> report)
        : out_(rt::io(), fd),
          frames_(std::move(frames)),
          state_(std::move(state)),
          generation_(generation),
          report_(std::move(report)) {}

    // The handler owns a reference to the reader, which keeps it alive while a read is pending.
    // The next read starts only after on_read has used buf_, so the buffer is never overwritten
    // early.
    void read() {
        out_.async_read_some(net::buffer(buf_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                            std::size_t n) { self->on_read(ec, n); });
    }

private:
    void on_read(const boost::system::error_code& ec, std::size_t n) {
        if (ec == net::error::eof) return finish("[MJPEG] ffmpeg stdout closed (read 0 bytes)\n", stdout);
        if (ec) return finish("[MJPEG] Read error: " + ec.message() + "\n", stderr);
        // A read may end in the middle of a frame; cutter_ keeps the unfinished bytes for the next
        // one.
        auto fed = cutter_.feed(std::string_view(buf_.data(), n));
        if (fed.overflow_mib)
            print_line(stderr, "[MJPEG] Buffer overflow (" + std::to_string(*fed.overflow_mib) + "MB), resetting\n");
        for (Frame& frame : fed.frames) {
            // The size is printed before the send below moves the frame away.
            if (++count_ == 1)
                print_line(stdout, "[MJPEG] First frame captured (" + std::to_string(frame->size()) + " bytes)\n");
            frames_.send(std::move(frame));  // nobody watching: the frame is dropped
        }
        read();
    }

    // Ends the reader: no further read is started, so it is released once the current handler
    // returns.
    void finish(const std::string& why, std::FILE* to) {
        print_line(to, why);
        print_line(stdout, "[MJPEG] Total frames captured: " + std::to_string(count_) + "\n");
        boost::system::error_code ignored;
        out_.close(ignored);
        frames_ = FrameSender();
        print_line(stdout, "[MJPEG] Frame reader exited, marking streaming as stopped\n");
        // Clearing the child below leaves capture_generation as it is, so a stderr reader that
        // ends later can still record its reason.
        report_->reader_done(count_);
        state_.lock_async([generation = generation_](CompanionState::Guard g) {
            if (!g->ffmpeg_child || g->capture_generation != generation) return;  // stopped or replaced
            g->streaming = false;
            // Moving from an optional leaves it engaged; the reset on the next line is what marks
            // the capture as gone for ensure_streaming.
            auto child = std::move(g->ffmpeg_child);
            g->ffmpeg_child.reset();
            child.reset();  // kills it if it still runs, and reaps it
        });
    }

    net::posix::stream_descriptor out_;
    std::vector<char> buf_ = std::vector<char>(65'536);
    FrameCutter cutter_;
    std::uint64_t count_ = 0;
    FrameSender frames_;
    CompanionState state_;
    std::uint64_t generation_;
    std::shared_ptr<CaptureReport> report_;
};

// The stderr task: copies the child's diagnostics to stdout, one prefixed line each.
class DiagnosticsReader : public std::enable_shared_from_this<DiagnosticsReader> {
public:
    DiagnosticsReader(int fd, std::shared_ptr<CaptureReport> report) : err_(rt::io(), fd), report_(std::move(report)) {}

    void read() {
        err_.async_read_some(net::buffer(buf_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                            std::size_t n) { self->on_read(ec, n); });
    }

private:
    void on_read(const boost::system::error_code& ec, std::size_t n) {
        if (ec) {
            // The last line often has no line end, and it may be the very reason the report needs,
            // so it is passed on before reader_done.
            print_lines(lines_.finish());
            report_->reader_done();
            return;
        }
        print_lines(lines_.feed(std::string_view(buf_.data(), n)));
        read();
    }

    void print_lines(const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
            print_line(stdout, "[MJPEG stderr] " + l + "\n");
            report_->line(l);
        }
    }

    net::posix::stream_descriptor err_;
    std::vector<char> buf_ = std::vector<char>(4096);
    DiagnosticLines lines_;
    std::shared_ptr<CaptureReport> report_;
};

}  // namespace

void print_line(std::FILE* to, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), to);
    // The flush sends the line out at once even when the stream is a pipe or a file, which stdio
    // would otherwise buffer.
    std::fflush(to);
}

namespace {

// The capture input and what names the device for it: AVFoundation's "index:none" (no audio),
// or Video4Linux's device node.
std::pair<std::string, std::string> capture_input(const WebcamSettings& s) {
    if (platform::camera() == platform::Camera::V4L2) return {"v4l2", platform::v4l2_node(s.video_device)};
    return {"avfoundation", s.video_device + ":none"};
}

}  // namespace

// ffmpeg applies options to the file named after them, so the order matters: the first -f,
// -framerate and -video_size describe the input, and those after -i describe the output. The
// camera is thus opened at the chosen rate while -r sets the rate of the output on its own.
std::vector<std::string> capture_args(const WebcamSettings& s) {
    auto [format, input] = capture_input(s);
    return {"-f",          format,       "-framerate", std::to_string(s.framerate),
            "-video_size", s.resolution, "-i",         input,
            "-f",          "mjpeg",      "-q:v",       "5",
            "-r",          "15",         "-an",        "pipe:1"};
}

// A shortened form for the log: the quality, output rate and audio options are left out, and the
// quotes around the input are not part of the real argument.
std::string capture_starting_line(const std::string& program, const WebcamSettings& s) {
    auto [format, input] = capture_input(s);
    return "[MJPEG] Starting ffmpeg: " + program + " -f " + format + " -framerate " + std::to_string(s.framerate) +
           " -video_size " + s.resolution + " -i \"" + input + "\" -f mjpeg pipe:1\n";
}

std::string capture_started_line(const WebcamSettings& s) {
    return "[MJPEG] Started ffmpeg: device=" + s.video_device + " res=" + s.resolution +
           " fps=" + std::to_string(s.framerate) + "\n";
}

// Ends the pending line and empties the buffer, whether or not the line turns out blank.
void DiagnosticLines::emit(std::vector<std::string>& out) {
    std::string line = std::string(text::trim(text::lossy_utf8(pending_)));
    pending_.clear();
    if (!line.empty()) out.push_back(std::move(line));
}

// An unfinished line stays in pending_ between calls. Feeding "ab\r\ncd" returns only "ab": the CR
// ends it, the LF then ends an empty line that emit drops, and "cd" waits for the next feed or
// finish.
std::vector<std::string> DiagnosticLines::feed(std::string_view bytes) {
    std::vector<std::string> out;
    for (char c : bytes) {
        if (c == '\n' || c == '\r') {
            emit(out);
            continue;
        }
        pending_.push_back(c);
        // Checked after each byte, so 5000 bytes without a line end give one piece of 4096 and
        // leave 904 pending.
        if (pending_.size() >= kMaxLine) emit(out);
    }
    return out;
}

std::vector<std::string> DiagnosticLines::finish() {
    std::vector<std::string> out;
    emit(out);
    return out;
}

// Every error return comes before a reader is started, so a failed start leaves no reader behind
// that carries `generation`.
Result<proc::Child> spawn_ffmpeg(const WebcamSettings& settings, FrameSender frames, CompanionState state,
                                 std::uint64_t generation) {
    const std::string program = find_ffmpeg();
    print_line(stdout, capture_starting_line(program, settings));
    proc::Options o;
    o.argv = {program};
    for (auto& a : capture_args(settings)) o.argv.push_back(std::move(a));
    auto spawned = proc::Child::spawn(o);
    if (!spawned) return err("Failed to spawn ffmpeg: " + spawned.error());
    proc::Child child = std::move(spawned.value());

    // Reader and child handle each close their own descriptor, hence the copy. It is
    // close-on-exec, so programs started later don't inherit it.
    const int out = take_copy(child.stdout_fd());
    if (out < 0) return err("Failed to capture ffmpeg stdout");  // dropping the child kills it
    const int errfd = take_copy(child.stderr_fd());
    // Without a stderr copy only the stdout reader runs, and the report must not wait for a second
    // one. This line copies `state` before the next one moves it.
    auto report = std::make_shared<CaptureReport>(state, generation, errfd >= 0 ? 2 : 1);
    std::make_shared<FrameReader>(out, std::move(frames), std::move(state), generation, report)->read();
    if (errfd >= 0) std::make_shared<DiagnosticsReader>(errfd, report)->read();

    print_line(stdout, capture_started_line(settings));
    return child;
}

// Afterwards `streaming` is true exactly when a child is stored. A failed start leaves it false
// and doesn't use up the generation number.
Result<void> ensure_streaming(const CompanionState& state, CompanionState::Guard& g) {
    if (g->streaming) {
        if (g->ffmpeg_child && !g->ffmpeg_child->exited()) return {};
        if (g->ffmpeg_child) print_line(stdout, "[MJPEG] ffmpeg process had exited, restarting...\n");
        // The exited child is dropped before the new one is started, so its handle is gone even if
        // that start fails.
        g->ffmpeg_child.reset();
        g->streaming = false;
    }
    const std::uint64_t generation = g->capture_generation + 1;
    // The lock is held from here until the child and its generation are stored; a reader that ends
    // at once waits for it and then finds both.
    auto child = spawn_ffmpeg(g->capture_settings, state.frame_sender(), state, generation);
    if (!child) return err(child.error());
    g->ffmpeg_child = std::move(child.value());
    g->capture_generation = generation;
    g->capture_error.reset();
    g->streaming = true;
    return {};
}

// For callers without the lock; one that already holds it passes its guard to the overload above.
Result<void> ensure_streaming(const CompanionState& state) {
    auto g = state.lock();
    return ensure_streaming(state, g);
}

void stop_streaming(const CompanionState& state) {
    auto g = state.lock();
    if (auto child = std::move(g->ffmpeg_child)) {
        g->ffmpeg_child.reset();
        // Waits only if the kill succeeded.
        if (child->kill()) child->wait();
    }
    g->streaming = false;
    // The stopped capture's readers end later and must not report the stop as a failure.
    ++g->capture_generation;
    g->capture_error.reset();
}

}  // namespace quor::companion
