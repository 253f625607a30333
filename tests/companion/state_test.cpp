/*
 * Drives the companion state through its handles: what a new state holds, that copies reach the
 * same data, and in which order its lock is handed out. Tests that depend on the settings file set
 * up a temporary home and call create, while the others use create_for_test with a fixed token.
 * Changeable fields are reached through the guard that locking yields; token, app and the two
 * channels are read straight from the handle. A guard has to be gone before the same thread locks
 * again, or the test hangs.
 */
#include "companion/state.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testlib/recording_app.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;

TEST(CompanionState, TokenIs64LowerHexAndDiffersBetweenStates) {
    test::TempHome home;
    auto a = CompanionState::create(std::make_shared<test::RecordingApp>());
    auto b = CompanionState::create(std::make_shared<test::RecordingApp>());
    for (const auto* s : {&a, &b}) {
        ASSERT_EQ(s->token().size(), 64u);
        EXPECT_TRUE(std::all_of(s->token().begin(), s->token().end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) << s->token();
    }
    EXPECT_NE(a.token(), b.token());
}

TEST(CompanionState, CreateStartsFromTheSettingsFileAndTheCreationValues) {
    test::TempHome home;
    std::filesystem::create_directories(home.path() / ".pelko-webcam");
    std::ofstream(home.path() / ".pelko-webcam" / "settings.json") << R"({"video_device":"1","framerate":60})";
    auto app = std::make_shared<test::RecordingApp>();
    auto s = CompanionState::create(app);

    EXPECT_EQ(s.app(), app);
    auto g = s.lock();
    // The file names two of the four values, so "0" and "1280x720" have to come from the defaults:
    // a partial settings file is filled up, not rejected.
    EXPECT_EQ(g->capture_settings, (WebcamSettings{"1", "0", "1280x720", 60}));
    EXPECT_FALSE(g->ffmpeg_child);
    EXPECT_FALSE(g->bonjour_child);
    EXPECT_FALSE(g->build_result);
    EXPECT_FALSE(g->build_label);
    EXPECT_FALSE(g->build_cancel_sender);
    EXPECT_EQ(g->server_port, 3002);
    EXPECT_FALSE(g->streaming);
    EXPECT_FALSE(g->build_active);
}

TEST(CompanionState, ChannelsStartWithoutSubscribersAndHaveTheirSlotCounts) {
    auto s = CompanionState::create_for_test("t");
    EXPECT_EQ(s.frame_sender().capacity(), 64u);
    EXPECT_EQ(s.build_log_sender().capacity(), 256u);
    // send returns how many subscribers it reached. With none the message is dropped and the
    // result is 0, not an error.
    EXPECT_EQ(s.build_log_sender().send("lost"), 0u);
    EXPECT_EQ(s.frame_sender().send(std::make_shared<const std::string>("jpeg")), 0u);
}

TEST(CompanionState, CopiesShareTokenInnerAndChannels) {
    auto app = std::make_shared<test::RecordingApp>();
    auto a = CompanionState::create_for_test("abc", {}, app);
    CompanionState b = a;
    CompanionState c = std::move(b);
    EXPECT_TRUE(c.same_as(a));
    // Comparing addresses shows that both handles refer to one string object, which equal text
    // alone would not prove.
    EXPECT_EQ(&c.token(), &a.token());
    EXPECT_EQ(c.app(), app);

    // The guard is a temporary that ends with this statement. Kept in a variable, it would make
    // the next lock() wait forever.
    a.lock()->server_port = 3007;
    EXPECT_EQ(c.lock()->server_port, 3007);

    auto rx = c.build_log_sender().subscribe();
    EXPECT_EQ(a.build_log_sender().send("line"), 1u);
    EXPECT_EQ(*rx.try_recv().item, "line");

    // The shared part outlives the original handle.
    std::thread([copy = a] { copy.lock()->streaming = true; }).join();
    a = CompanionState::create_for_test("other");
    EXPECT_TRUE(c.lock()->streaming);
}

TEST(CompanionState, LockIsServedInArrivalOrderAndMayBeReleasedOnAnotherThread) {
    auto s = CompanionState::create_for_test("t");
    auto first = s.lock();
    EXPECT_FALSE(s.try_lock());

    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    // The callbacks refer to m, cv and order on this stack, so the test has to wait for all five
    // before it returns.
    for (int i = 0; i < 5; ++i)
        s.lock_async([&, i](CompanionState::Guard g) {
            g->server_port = static_cast<std::uint16_t>(4000 + i);
            std::lock_guard lk(m);
            order.push_back(i);
            cv.notify_all();
        });
    {
        std::lock_guard lk(m);
        EXPECT_TRUE(order.empty()) << "nobody may get in while the lock is held";
    }
    // Hand the guard to another thread and release it there, as a resumed coroutine would.
    std::thread([g = std::move(first)]() mutable { g.unlock(); }).join();

    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    lk.unlock();
    // Waits until the fifth callback has dropped its guard; that one ran with i = 4 and so left
    // 4000 + 4 in the port.
    auto g = s.lock();
    EXPECT_EQ(g->server_port, 4004);
}

TEST(CompanionState, BlockingLockersAllGetTheirTurnWithoutOverlap) {
    auto s = CompanionState::create_for_test("t");
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto g = s.lock();
                // fetch_add returns the count before the addition, so anything but 0 means another
                // thread was between lock and release.
                if (inside.fetch_add(1) != 0) overlap = true;
                ++g->server_port;
                inside.fetch_sub(1);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(overlap);
    // The plain increment loses no step if the lock excludes others: 3002 + 8 * 500 = 7002.
    EXPECT_EQ(s.lock()->server_port, 3002 + 8 * 500);
}

TEST(CompanionState, DebugSystemEntry) {
    using namespace std::chrono;
    EXPECT_EQ(debug_system_entry("Server up", system_clock::time_point(seconds(1700000000))).dump(),
              R"({"message":"Server up","timestamp":1700000000,"type":"system"})");
    // A time before the epoch is clamped to 0 instead of wrapping to a huge unsigned number.
    EXPECT_EQ(debug_system_entry("m", system_clock::time_point(seconds(-5)))["timestamp"], 0);

    auto app = std::make_shared<test::RecordingApp>();
    auto s = CompanionState::create_for_test("t", {}, app);
    emit_debug_system(s, "hello");
    auto evs = app->events_named("debug-log");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].payload["message"], "hello");
    EXPECT_EQ(evs[0].payload["type"], "system");
    EXPECT_GT(evs[0].payload["timestamp"].get<std::uint64_t>(), 1700000000u);

    emit_debug_system(CompanionState::create_for_test("t"), "nobody listens");  // no handle: skipped
}

}  // namespace
}  // namespace quor::companion
