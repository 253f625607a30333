// The webcam IPC commands through the dispatcher, on a state shared with nothing else.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "companion/camera/capture.h"
#include "fake_ffmpeg.h"
#include "core/core.h"
#include "core/dispatcher.h"
#include "testlib/eventually.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

// Sixty-three sevens and an e, 64 characters in all; the fixture hands it to CameraTest, and the
// status and token answers must give it back unchanged.
const std::string kToken = std::string(63, '7') + "e";

class WebcamCommandsTest : public test::CameraTest {
protected:
    WebcamCommandsTest() : CameraTest(kToken) {}

    // The base class part is constructed first and destroyed last, so state exists for as long as
    // core may use it.
    Core core{nullptr, state};

    // The answer as the page gets it, read back as JSON.
    Result<json> call(const std::string& cmd, const json& args = json::object()) {
        // The promise is shared because the callback may outlive this call: after the 60 s limit
        // the function returns, and a late answer still needs a live promise to write to.
        auto answer = std::make_shared<std::promise<Result<Answer>>>();
        // EXPECT is used because ASSERT returns void, which a function with a result cannot do.
        EXPECT_TRUE(dispatch_command(core, cmd, args, [answer](Result<Answer> r) { answer->set_value(std::move(r)); }));
        auto fut = answer->get_future();
        if (fut.wait_for(60s) != std::future_status::ready) return err("no answer");
        Result<Answer> r = fut.get();
        if (!r) return err(r.error());
        // Parsing into nlohmann::json sorts object members by name, so only this text shows the
        // order they were sent in. An error returns before this line and leaves the previous
        // answer's text in place.
        raw = r->dump();
        return json::parse(raw);
    }
    std::string raw;  // the last answer as the page gets it
};

TEST_F(WebcamCommandsTest, StartStopStatusAndToken) {
    auto started = call("webcam_start");
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->dump(), R"({"status":"started"})");
    EXPECT_EQ(call("webcam_start")->dump(), R"({"status":"started"})");
    // The lock guard is a temporary that goes at the end of the statement, so the lock is free
    // again before the next command runs.
    const int pid = state.lock()->ffmpeg_child->pid();

    auto status = call("webcam_status");
    ASSERT_TRUE(status);
    const json s = *status;
    // The 11 characters are the opening brace, the quoted name and its colon. Both checks on raw
    // must come before the next successful call, which overwrites it.
    EXPECT_EQ(raw.substr(0, 11), R"({"localIp":)") << "members in alphabetical order";
    EXPECT_NE(raw.find(R"("running":true,"settings":{"audio_device":"0","framerate":15,)"), std::string::npos) << raw;
    EXPECT_EQ(s["port"], kFirstPort);
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["settings"].dump(), R"({"audio_device":"0","framerate":15,"resolution":"640x480","video_device":"0"})");
    EXPECT_EQ(s["streamUrl"], "http://" + s["localIp"].get<std::string>() + ":3002/stream?token=" + kToken);
    EXPECT_EQ(s["token"], kToken);
    EXPECT_TRUE(s["stopReason"].is_null());
    // Pins the set of members: localIp, port, running, settings, stopReason, streamUrl and token.
    EXPECT_EQ(s.size(), 7u);
    EXPECT_EQ(*call("webcam_token"), json(kToken));
    ASSERT_TRUE(eventually([&] { return !fake.calls().empty(); })) << "the fake logs its run as it starts";
    EXPECT_EQ(fake.captures(), 1) << "the second start found the first child running";

    EXPECT_EQ(call("webcam_stop")->dump(), R"({"status":"stopped"})");
    // Signal 0 delivers nothing and only asks whether the process exists. A child that has exited
    // but was not waited for still exists, so this needs it reaped, too.
    EXPECT_NE(::kill(pid, 0), 0) << "the child was gone before the answer";
    EXPECT_EQ((*call("webcam_status"))["running"], false);
    EXPECT_EQ(call("webcam_stop")->dump(), R"({"status":"stopped"})");
}

TEST_F(WebcamCommandsTest, ACaptureThatEndsBeforeItsFirstFrameReportsFfmpegsLastLineUntilTheNextStart) {
    fake.as_v4l2();
    state.lock()->capture_settings.video_device = "7";  // no such node: the fake ends at once
    ASSERT_TRUE(call("webcam_start"));
    const std::string reason = "The camera stopped before its first picture: /dev/video7: No such file or directory";
    // Each try asks for a new status, because the reason appears only after the child has ended,
    // which can be later than the start's answer.
    ASSERT_TRUE(eventually([&] { return (*call("webcam_status"))["stopReason"] == reason; })) << raw;
    EXPECT_EQ((*call("webcam_status"))["running"], false);
    EXPECT_EQ(fake.calls().back().at(7), "/dev/video7");

    // A capture that runs clears it; a stop afterwards is no failure.
    state.lock()->capture_settings.video_device = "0";
    ASSERT_TRUE(call("webcam_start"));
    EXPECT_TRUE((*call("webcam_status"))["stopReason"].is_null());
    // The count includes the failed run, so 2 means that this second child has started.
    ASSERT_TRUE(eventually([&] { return fake.captures() == 2; }));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(call("webcam_stop"));
    // A wrongly reported reason could turn up late. Polling for null would succeed at once and
    // prove nothing, so the test waits a fixed time and then looks.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE((*call("webcam_status"))["stopReason"].is_null()) << raw;
}

TEST_F(WebcamCommandsTest, DevicesAndTheirFailure) {
    EXPECT_EQ(
        call("webcam_devices")->dump(),
        R"({"audioDevices":[{"index":"0","name":"Built-in Microphone"},{"index":"1","name":"USB Audio [Studio]"}],)"
        R"("videoDevices":[{"index":"0","name":"Built-in Camera"},{"index":"1","name":"Capture screen 0"}]})");
    fake.set_listing("nothing here\n");
    ASSERT_TRUE(call("webcam_devices"));
    EXPECT_EQ(raw, R"({"audioDevices":[],"videoDevices":[]})");

    // Executing a directory fails with EACCES, even for root, which gives the text "Permission
    // denied"; a path that does not exist would give another message.
    programs().ffmpeg = {home.path().string()};  // exists, but cannot run
    auto devices = call("webcam_devices");
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error(), "Failed to run ffmpeg: Permission denied");
    auto started = call("webcam_start");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Failed to spawn ffmpeg: Permission denied");
    EXPECT_EQ((*call("webcam_status"))["running"], false);
}

TEST_F(WebcamCommandsTest, ConfigureTable) {
    const WebcamSettings start{"0", "0", "640x480", 15};
    struct Case {
        const char* name;
        json args;
        std::string rejection;  // empty: answered; "invalid args" marks the bridge's own refusal
        WebcamSettings after;
        bool saved;
    };
    const std::string video_msg = "Invalid video device index (must be numeric)";
    // The rows show the order of work: video is checked before audio, and each accepted value is
    // applied before the next is checked. With device "1" and resolution "800x600" the device
    // stays "1" in memory, the resolution stays "640x480", and no file is written.
    const std::vector<Case> cases = {
        {"no arguments rewrites the file", json::object(), "", start, true},
        {"nulls are not given", {{"framerate", nullptr}, {"resolution", nullptr}}, "", start, true},
        {"a partial change", {{"framerate", 60}}, "", {"0", "0", "640x480", 60}, true},
        {"leading zeros kept", {{"videoDevice", "007"}, {"audioDevice", "2"}}, "", {"007", "2", "640x480", 15}, true},
        {"empty device", {{"videoDevice", ""}}, video_msg, start, false},
        {"device 1a", {{"videoDevice", "1a"}}, video_msg, start, false},
        {"both devices bad", {{"videoDevice", "x"}, {"audioDevice", "y"}}, video_msg, start, false},
        {"bad audio device", {{"audioDevice", " 1"}}, "Invalid audio device index (must be numeric)", start, false},
        {"device stays applied before a bad resolution",
         {{"videoDevice", "1"}, {"resolution", "800x600"}},
         "Invalid resolution",
         {"1", "0", "640x480", 15},
         false},
        {"capital X", {{"resolution", "1280X720"}}, "Invalid resolution", start, false},
        {"leading blank", {{"resolution", " 1280x720"}}, "Invalid resolution", start, false},
        {"frame rate 25", {{"framerate", 25}}, "Invalid framerate", start, false},
        {"frame rate as a string",
         {{"framerate", "30"}},
         "invalid args `framerate` for command `webcam_configure`",
         start,
         false},
        {"device as a number",
         {{"videoDevice", 0}},
         "invalid args `videoDevice` for command `webcam_configure`",
         start,
         false},
    };
    const fs::path file = home.path() / ".pelko-webcam" / "settings.json";
    for (const auto& c : cases) {
        // Rows change the settings and may write the file, so both are put back first. Removing a
        // file that is not there is no error.
        state.lock()->capture_settings = start;
        fs::remove(file);
        auto r = call("webcam_configure", c.args);
        if (c.rejection.empty()) {
            // The streamed message is evaluated only when the assertion fails, so error() is read
            // only when there is one.
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(*r, json({{"settings", settings_json(c.after)}, {"status", "ok"}})) << c.name;
            EXPECT_EQ(raw.substr(0, 12), R"({"settings":)") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            // For the bridge's refusals only the beginning is compared, as more text may follow;
            // the handler's own messages are compared whole below.
            EXPECT_EQ(r.error().substr(0, c.rejection.size()), c.rejection) << c.name;
            if (c.rejection.rfind("invalid args", 0) != 0) {
                EXPECT_EQ(r.error(), c.rejection) << c.name;
            }
        }
        EXPECT_EQ(state.lock()->capture_settings, c.after) << c.name;
        EXPECT_EQ(fs::exists(file), c.saved) << c.name;
    }
}

TEST_F(WebcamCommandsTest, ConfigureRejectsWithTheSaveErrorAndKeepsTheChangeInMemory) {
    // A plain file at the folder's path makes creating the folder fail. The system's own wording
    // follows the prefix, so only the prefix is checked.
    test::write_file(home.path() / ".pelko-webcam", "a file where the folder should be");
    auto r = call("webcam_configure", {{"framerate", 24}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Failed to create settings dir: ", 0), 0u) << r.error();
    EXPECT_EQ((*call("webcam_status"))["settings"]["framerate"], 24);
}

}  // namespace
}  // namespace quor::companion
