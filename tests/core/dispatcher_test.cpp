#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/core.h"
#include "pty/tmux_path.h"
#include "testlib/env.h"
#include "testlib/files.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"

using nlohmann::json;

namespace quor {
namespace {

struct Answered {
    Result<Answer> result = err("no answer");
    std::thread::id thread;
};

Core& test_core() {
    static Core core(std::make_shared<test::RecordingApp>(), companion::CompanionState::create_for_test("t"));
    return core;
}

// Dispatches and waits for the one answer.
std::optional<Answered> call(const std::string& cmd, const json& args, bool* handled = nullptr) {
    auto promise = std::make_shared<std::promise<Answered>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    const bool h = dispatch_command(test_core(), cmd, args, [promise, answers](Result<Answer> r) {
        if (answers->fetch_add(1) == 0) promise->set_value(Answered{std::move(r), std::this_thread::get_id()});
    });
    if (handled) *handled = h;
    if (!h) return std::nullopt;
    auto fut = promise->get_future();
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return fut.get();
}

bool is_arg_error(const Result<Answer>& r, const std::string& key) {
    return !r.ok() && r.error().find("invalid args `" + key + "`") != std::string::npos;
}

struct ArgCase {
    const char* cmd;
    json args;
    const char* rejected_key;  // nullptr: the arguments are accepted
};

TEST(Dispatcher, ReadsArgumentsByKindAndRejectsWhatDoesNotFit) {
    test::TempHome home;  // webcam_configure saves its settings there
    const std::vector<ArgCase> cases = {
        // 16-bit unsigned.
        {"resize_pty", {{"id", "s"}, {"rows", 70000}, {"cols", 80}}, "rows"},
        {"resize_pty", {{"id", "s"}, {"rows", -1}, {"cols", 80}}, "rows"},
        {"resize_pty", {{"id", "s"}, {"rows", 24.5}, {"cols", 80}}, "rows"},
        {"resize_pty", {{"id", "s"}, {"rows", "24"}, {"cols", 80}}, "rows"},
        {"resize_pty", {{"id", "s"}, {"rows", 24}, {"cols", 65536}}, "cols"},
        {"resize_pty", {{"id", "s"}, {"rows", 65535}, {"cols", 0}}, nullptr},
        {"create_pty", {{"id", "s"}, {"rows", 24.5}, {"cols", 80}}, "rows"},
        // Reading stops at the first bad argument, in the fixed order.
        {"create_pty", {{"rows", -1}, {"cols", -1}}, "id"},
        {"create_pty", {{"id", 7}, {"rows", 24}, {"cols", 80}}, "id"},
        // Text, and a missing key is rejected even when the session doesn't exist.
        {"write_pty", {{"id", "nobody"}}, "data"},
        {"write_pty", {{"id", "nobody"}, {"data", nullptr}}, "data"},
        {"close_pty", json::object(), "id"},
        // 32-bit unsigned.
        {"ack_pty", {{"id", "s"}, {"processed", -1}}, "processed"},
        {"ack_pty", {{"id", "s"}, {"processed", 4294967296LL}}, "processed"},
        {"ack_pty", {{"id", "s"}, {"processed", 4294967295LL}}, nullptr},
        {"ack_pty", {{"id", "s"}, {"processed", 1}, {"window", -1}}, "window"},
        {"ack_pty", {{"id", "s"}, {"processed", 1}, {"window", "64K"}}, "window"},
        {"ack_pty", {{"id", "s"}, {"processed", 1}, {"window", nullptr}}, nullptr},
        {"ack_pty", {{"id", "s"}, {"processed", 1}, {"window", 65536}}, nullptr},
        {"kill_tmux_session", {{"name", 5}}, "name"},
        // 32-bit signed.
        {"tmux_scroll", {{"session", "x"}, {"lines", 2147483648LL}}, "lines"},
        {"tmux_scroll", {{"session", "x"}, {"lines", 1.5}}, "lines"},
        // List of texts.
        {"check_tools", {{"tools", {"claude", 3}}}, "tools"},
        {"check_tools", {{"tools", "claude"}}, "tools"},
        {"check_tools", {{"tools", json::array()}}, nullptr},
        // Text map, and a token that may be empty but never missing.
        {"api_proxy", {{"path", "/p"}, {"body", {{"a", 1}}}, {"token", ""}}, "body"},
        {"api_proxy", {{"path", "/p"}, {"body", {{"a", "b"}}}}, "token"},
        {"api_proxy", {{"path", "/p"}, {"body", {{"a", "b"}}}, {"token", ""}}, nullptr},
        // List of bytes.
        {"transcribe_audio", {{"audioData", {0, 255, 256}}}, "audioData"},
        {"transcribe_audio", {{"audioData", {0, -1}}}, "audioData"},
        {"transcribe_audio", {{"audioData", {0, 255}}}, nullptr},
        // Optional 32-bit unsigned and optional texts: absent and null alike.
        {"webcam_configure", {{"framerate", -1}}, "framerate"},
        {"webcam_configure", {{"framerate", 4294967296LL}}, "framerate"},
        {"webcam_configure", {{"videoDevice", 1}}, "videoDevice"},
        {"webcam_configure", {{"framerate", nullptr}, {"resolution", nullptr}}, nullptr},
        {"webcam_configure", json::object(), nullptr},
        {"create_project_folder", json::object(), "name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
        auto a = call(c.cmd, c.args);
        ASSERT_TRUE(a.has_value()) << "no answer";
        if (c.rejected_key) {
            EXPECT_TRUE(is_arg_error(a->result, c.rejected_key)) << (a->result.ok() ? "accepted" : a->result.error());
        } else {
            EXPECT_TRUE(a->result.ok() || a->result.error().find("invalid args") == std::string::npos)
                << a->result.error();
        }
    }
}

TEST(Dispatcher, RecordsKeepTheirDeclaredMemberOrderOnTheWayToThePage) {
    // A name with a blank is answered without running anything.
    auto a = call("check_tools", {{"tools", {"a b"}}});
    ASSERT_TRUE(a && a->result.ok());
    EXPECT_EQ(a->result.value().dump(), R"([{"id":"a b","available":false}])");
}

TEST(Dispatcher, CheckingToolsLeavesTheCallingLoopFree) {
    // A login profile that takes 2 s, as a heavy real one can: each name checked starts a login
    // shell that runs it.
    test::TempHome home;
    test::write_file(home.path() / ".bash_profile", "sleep 2\n");
    test::EnvAs shell("SHELL", "/bin/bash");
    const auto asked = std::chrono::steady_clock::now();
    auto answered = std::make_shared<std::promise<Answered>>();
    auto got = answered->get_future();
    ASSERT_TRUE(dispatch_command(test_core(), "check_tools", {{"tools", {"sh", "a b"}}}, [answered](Result<Answer> r) {
        answered->set_value(Answered{std::move(r), std::this_thread::get_id()});
    }));
    // This thread stands for the window's main loop: its timer keeps firing while the shell runs.
    int ticks = 0;
    while (got.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) ++ticks;
    const auto took = std::chrono::steady_clock::now() - asked;
    const Answered a = got.get();
    EXPECT_NE(a.thread, std::this_thread::get_id());
    EXPECT_GE(took, std::chrono::seconds(2)) << "the profile ran";
    EXPECT_GE(ticks, 50);
    ASSERT_TRUE(a.result.ok()) << a.result.error();
    EXPECT_EQ(a.result.value().dump(), R"([{"id":"sh","available":true},{"id":"a b","available":false}])");
}

TEST(Dispatcher, MatchesWholeNamesExactly) {
    for (const char* name : {"create_ptx", "Create_pty", "CREATE_PTY", "create_pty ", "", "get_tmux_path2"}) {
        bool handled = true;
        call(name, json::object(), &handled);
        EXPECT_FALSE(handled) << name;
        EXPECT_EQ(command_not_found(name), std::string("command ") + name + " not found");
    }
}

TEST(Dispatcher, SynchronousCommandsAnswerInsideTheCallAndTasksElsewhere) {
    const std::vector<std::string> in_call = {"create_pty",
                                              "write_pty",
                                              "resize_pty",
                                              "close_pty",
                                              "kill_tmux_session",
                                              "list_tmux_sessions",
                                              "get_tmux_path",
                                              "list_quorfiles",
                                              "write_clipboard",
                                              "list_project_folders",
                                              "create_project_folder",
                                              "ack_pty"};
    const std::vector<std::string> tasks = {
        "api_proxy",     "transcribe_audio", "capture_screenshot", "wake_display",     "tmux_scroll",
        "webcam_status", "webcam_token",     "webcam_devices",     "webcam_configure", "webcam_start",
        "webcam_stop",   "read_clipboard",   "check_tools"};
    for (const auto& c : in_call) EXPECT_TRUE(runs_in_call(c)) << c;
    for (const auto& c : tasks) EXPECT_FALSE(runs_in_call(c)) << c;

    // An argument error of a task is answered from the task, not from the caller's thread.
    auto a = call("tmux_scroll", json::object());
    ASSERT_TRUE(a);
    EXPECT_NE(a->thread, std::this_thread::get_id());
    EXPECT_TRUE(is_arg_error(a->result, "session"));

    auto b = call("get_tmux_path", json::object());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->thread, std::this_thread::get_id());
}

TEST(Dispatcher, GetTmuxPathFallsBackThenKeepsTheFirstStoredPath) {
    // The path is process-wide and stored once: this needs a process where nothing stored it yet
    // (ctest runs each test alone; a run of the whole program may have the tmux lookup's first).
    if (pty::tmux_path()) GTEST_SKIP() << "the tmux path was stored earlier in this process";
    EXPECT_EQ(call("get_tmux_path", json::object())->result.value(), "tmux");
    EXPECT_TRUE(pty::set_tmux_path("/opt/tmux/bin/tmux"));
    EXPECT_FALSE(pty::set_tmux_path("/somewhere/else"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call("get_tmux_path", json::object())->result.value(), "/opt/tmux/bin/tmux");
}

}  // namespace
}  // namespace quor
