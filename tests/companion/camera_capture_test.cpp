// The capture child: its arguments and lines, its diagnostics, and how starts, stops and a
// child that ends by itself change the capture state.
#include <thread>

#include <gtest/gtest.h>

#include "companion/camera/capture.h"
#include "fake_ffmpeg.h"
#include "testlib/eventually.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(CaptureArgs, SixteenArgumentsAndTheTwoLines) {
    test::FakeFfmpeg fake;
    // The second setting, "3", appears nowhere in the expected arguments: the input is the video
    // device followed by `:none`.
    const WebcamSettings s{"1", "3", "640x480", 15};
    EXPECT_EQ(capture_args(s),
              (std::vector<std::string>{"-f", "avfoundation", "-framerate", "15", "-video_size", "640x480", "-i",
                                        "1:none", "-f", "mjpeg", "-q:v", "5", "-r", "15", "-an", "pipe:1"}));
    // Index 3 is the value after `-framerate`, so this pins the default rate at 30.
    EXPECT_EQ(capture_args(WebcamSettings{}).at(3), "30");
    // The logged command is a shortened form: it quotes the input and leaves out `-q:v`, `-r` and
    // `-an`.
    EXPECT_EQ(capture_starting_line("/usr/local/bin/ffmpeg", s),
              "[MJPEG] Starting ffmpeg: /usr/local/bin/ffmpeg -f avfoundation -framerate 15 -video_size 640x480 -i "
              "\"1:none\" -f mjpeg pipe:1\n");
    EXPECT_EQ(capture_started_line(s), "[MJPEG] Started ffmpeg: device=1 res=640x480 fps=15\n");
}

TEST(CaptureArgs, Video4LinuxTakesTheDeviceNodeAndKeepsTheOutputArguments) {
    test::FakeFfmpeg fake;
    fake.as_v4l2();
    // A rate of 60 tells the two rates apart: the input's `-framerate` follows the setting, while
    // the output's `-r` stays at 15.
    const WebcamSettings s{"2", "0", "1920x1080", 60};
    EXPECT_EQ(capture_args(s),
              (std::vector<std::string>{"-f", "v4l2", "-framerate", "60", "-video_size", "1920x1080", "-i",
                                        "/dev/video2", "-f", "mjpeg", "-q:v", "5", "-r", "15", "-an", "pipe:1"}));
    EXPECT_EQ(capture_starting_line("/usr/bin/ffmpeg", s),
              "[MJPEG] Starting ffmpeg: /usr/bin/ffmpeg -f v4l2 -framerate 60 -video_size 1920x1080 -i "
              "\"/dev/video2\" -f mjpeg pipe:1\n");
}

TEST(DiagnosticLines, OneTrimmedLinePerLineWhateverTheReads) {
    DiagnosticLines d;
    // No line end yet, so the text is held back and joined with the next read: "first li" and "ne"
    // become "first line".
    EXPECT_EQ(d.feed("first li"), std::vector<std::string>{});
    // A bare `\r` ends a line too, as in progress output that rewrites itself. Lines that are
    // blank after trimming are dropped.
    EXPECT_EQ(d.feed("ne\n  second  \r\n\n \t\nframe=1\rframe=2\r"),
              (std::vector<std::string>{"first line", "second", "frame=1", "frame=2"}));
    // An invalid byte becomes U+FFFD. The text after the last newline waits for `finish`, which
    // hands it over once.
    EXPECT_EQ(d.feed("bad \xff byte\nunfinished"), std::vector<std::string>{"bad \uFFFD byte"});
    EXPECT_EQ(d.finish(), std::vector<std::string>{"unfinished"});
    EXPECT_EQ(d.finish(), std::vector<std::string>{});

    // Two full pieces come out at once and the 5 characters left over stay until `finish`.
    auto pieces = d.feed(std::string(DiagnosticLines::kMaxLine * 2 + 5, 'x'));
    ASSERT_EQ(pieces.size(), 2u) << "a line that never ends is passed on in pieces";
    EXPECT_EQ(pieces[0].size(), DiagnosticLines::kMaxLine);
    EXPECT_EQ(d.finish(), std::vector<std::string>{"xxxxx"});
}

class CaptureTest : public test::CameraTest {
protected:
    CaptureTest() : CameraTest(std::string(64, 'a')) {}
};

TEST_F(CaptureTest, FramesReachSubscribersAndAStartWhileRunningStartsNothing) {
    // Subscribed before the start, so the first frame cannot be missed.
    auto viewer = state.frame_sender().subscribe();
    ASSERT_TRUE(ensure_streaming(state));
    ASSERT_TRUE(ensure_streaming(state));
    auto r = viewer.recv_for(30s);
    ASSERT_TRUE(r.has_item());
    // The fake logs its run as it starts; by the first frame both starts are long done.
    EXPECT_EQ(fake.captures(), 1);
    EXPECT_EQ(fake.calls().at(0), capture_args(WebcamSettings{"0", "0", "640x480", 15}));
    // The first `*` takes the item out of the result and the second reaches the frame it points
    // to. `r` must outlive this reference.
    const std::string& frame = **r.item;
    // FF D8 opens a JPEG image and FF D9 closes it, so the subscriber got one whole picture and
    // not a slice of the stream.
    EXPECT_EQ(frame.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(frame.substr(frame.size() - 2), "\xFF\xD9");
    auto g = state.lock();
    EXPECT_TRUE(g->streaming);
    // Still 1 after two starts: a start that finds a running capture does not count.
    EXPECT_EQ(g->capture_generation, 1u);
}

TEST_F(CaptureTest, ACaptureThatEndsByItselfIsCleared) {
    state.lock()->capture_settings.video_device = "9";  // the fake has no such camera
    ASSERT_TRUE(ensure_streaming(state)) << "the start succeeds; the child fails later";
    // The lock is taken anew for each try and released in between, which lets the capture's own
    // end step get in and clear the state.
    EXPECT_TRUE(eventually([&] {
        auto g = state.lock();
        return !g->streaming && !g->ffmpeg_child;
    }));
}

// The end step of an old capture must never clear a newer one, whatever process ids the
// system hands out: captures are told apart by their generation.
TEST_F(CaptureTest, AnOldReaderLeavesTheCaptureThatReplacedItAlone) {
    {
        auto g = state.lock();  // held, so the first reader's end step must wait for it
        g->capture_settings.video_device = "9";
        ASSERT_TRUE(ensure_streaming(state, g));
        // The child is gone but `ffmpeg_child` is still set, because the clearing needs the lock
        // held here. The second start therefore meets an exited child.
        ASSERT_TRUE(eventually([&] { return g->ffmpeg_child->exited(); }));
        g->capture_settings.video_device = "0";
        ASSERT_TRUE(ensure_streaming(state, g)) << "an exited child is replaced";
        EXPECT_EQ(g->capture_generation, 2u);
    }
    auto viewer = state.frame_sender().subscribe();
    // A frame can come only from the second capture, since the first one had no camera to read.
    ASSERT_TRUE(viewer.recv_for(30s).has_item());
    EXPECT_EQ(fake.captures(), 2);
    auto g = state.lock();
    EXPECT_TRUE(g->streaming);
    EXPECT_TRUE(g->ffmpeg_child && !g->ffmpeg_child->exited());
    EXPECT_EQ(g->capture_generation, 2u);
}

TEST_F(CaptureTest, StopKillsAndWaitsAndALaterStartCapturesAgain) {
    ASSERT_TRUE(ensure_streaming(state));
    // Noted before the stop, which clears `ffmpeg_child`.
    int pid = state.lock()->ffmpeg_child->pid();
    stop_streaming(state);
    {
        auto g = state.lock();
        EXPECT_FALSE(g->streaming);
        EXPECT_FALSE(g->ffmpeg_child);
    }
    // Signal 0 sends nothing and just asks whether the process exists. An exited child that nobody
    // has waited for still counts as existing, so this checks the wait as well as the kill.
    EXPECT_NE(::kill(pid, 0), 0) << "the child has exited and been reaped";
    stop_streaming(state);  // nothing running: still fine

    auto viewer = state.frame_sender().subscribe();
    ASSERT_TRUE(ensure_streaming(state));
    EXPECT_TRUE(viewer.recv_for(30s).has_item());
    EXPECT_TRUE(state.lock()->streaming) << "the stopped capture's reader did not clear the new one";
}

TEST_F(CaptureTest, AMissingProgramFailsTheStartAndStoresNothing) {
    // Executing a folder fails with a permission error, which gives the text expected below.
    programs().ffmpeg = {home.path().string()};  // a folder: it exists but cannot run
    auto r = ensure_streaming(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to spawn ffmpeg: Permission denied");
    auto g = state.lock();
    EXPECT_FALSE(g->streaming);
    EXPECT_FALSE(g->ffmpeg_child);
}

}  // namespace
}  // namespace quor::companion
