#include "core/core.h"
#include "core/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pty/tmux_path.h"
#include "testlib/recording_app.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace quor {
namespace {

struct Pending {
    std::promise<Result<Answer>> promise;
    std::future<Result<Answer>> future = promise.get_future();
    std::atomic<bool> dispatching{true};
    bool answered_in_call = false;
};

// Dispatches and notes whether the answer came inside the call.
std::shared_ptr<Pending> dispatch(Core& core, const std::string& cmd, const json& args = json::object()) {
    auto p = std::make_shared<Pending>();
    dispatch_command(core, cmd, args, [p](Result<Answer> r) {
        p->answered_in_call = p->dispatching.load();
        p->promise.set_value(std::move(r));
    });
    p->dispatching = false;
    return p;
}

TEST(TmuxLookup, CallsThatNeedTheAnswerWaitForItAndNothingElseDoes) {
    Core core(std::make_shared<test::RecordingApp>(), companion::CompanionState::create_for_test("t"));
    std::promise<std::string> shell_answers;
    std::promise<void> then_ran;
    core.look_up_tmux([f = shell_answers.get_future().share()] { return f.get(); },
                      [&then_ran] { then_ran.set_value(); });

    // While the login shell is still thinking: the path and the session list wait...
    auto path = dispatch(core, "get_tmux_path");
    auto sessions = dispatch(core, "list_tmux_sessions");
    auto scroll = dispatch(core, "tmux_scroll", {{"session", "x"}, {"lines", 0}});
    EXPECT_EQ(path->future.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(sessions->future.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(scroll->future.wait_for(0ms), std::future_status::timeout);
    // ...and the terminal commands do not.
    auto write = dispatch(core, "write_pty", {{"id", "nobody"}, {"data", "ls\n"}});
    ASSERT_EQ(write->future.wait_for(0ms), std::future_status::ready);
    EXPECT_TRUE(write->answered_in_call);
    EXPECT_EQ(write->future.get().error(), "Session not found");

    shell_answers.set_value("/opt/found/tmux");
    ASSERT_EQ(path->future.wait_for(20s), std::future_status::ready);
    // The answer is the stored path (the first one stored in this process).
    EXPECT_EQ(path->future.get().value(), pty::tmux_path_or_default());
    EXPECT_NE(pty::tmux_path(), nullptr);
    ASSERT_EQ(sessions->future.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(sessions->future.get().ok());
    ASSERT_EQ(scroll->future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(then_ran.get_future().wait_for(20s), std::future_status::ready);

    // Once the path is known, the calls run as before: inside the call.
    auto again = dispatch(core, "get_tmux_path");
    EXPECT_TRUE(again->answered_in_call);
}

}  // namespace
}  // namespace quor
