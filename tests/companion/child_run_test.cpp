// Children run to their end on the event loop: whole outputs, the exit status, the deadline, a
// cancel.
#include "companion/child_run.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <stop_token>

#include <gtest/gtest.h>

#include "testlib/eventually.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;

Result<proc::Output> run_sh(const std::string& script, std::chrono::milliseconds timeout) {
    std::promise<Result<proc::Output>> done;
    auto got = done.get_future();
    proc::Options o;
    o.argv = {"/bin/sh", "-c", script};
    run_child(o, timeout, [&done](Result<proc::Output> r) { done.set_value(std::move(r)); });
    return got.get();
}

TEST(ChildRun, CollectsBothOutputsWholeAndTheExitStatus) {
    // More than a pipe holds on each stream, so neither may wait for the other.
    auto r = run_sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; head -c 5 /dev/zero; exit 3", 20s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out.size(), 300005u);
    EXPECT_EQ(r->err.size(), 200000u);
    EXPECT_EQ(r->status, 3);
    EXPECT_FALSE(r->timed_out);

    r = run_sh("kill -TERM $$", 20s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->signal, 15);
}

TEST(ChildRun, TheDeadlineEndsWhatNeverFinishes) {
    struct Case {
        const char* what;
        const char* script;
    };
    const Case cases[] = {
        {"a child that keeps running", "echo started; sleep 30"},
        {"a child that closed its outputs and keeps running", "exec >/dev/null 2>&1; sleep 30"},
        // Out of the child's group, the descendant outlives the kill and holds the output open.
        {"a descendant of another session holding the output", "setsid sleep 5 & exit 0"},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto r = run_sh(c.script, 300ms);
        ASSERT_TRUE(r.ok()) << c.what;
        EXPECT_TRUE(r->timed_out) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.what;
    }
}

TEST(ChildRun, ACancelEndsTheChildWithWhatItStartedAndStillReapsIt) {
    test::TempDir dir;
    const std::string pids = (dir.path() / "pids").string();
    std::promise<Result<proc::Output>> done;
    auto got = done.get_future();
    proc::Options o;
    // The child and a grandchild of its group, both far longer than the test waits.
    o.argv = {"/bin/sh", "-c", "sleep 30 & echo $$ $! >" + pids + "; wait"};
    std::stop_source cancel;
    run_child(
        o, 60s, [&done](Result<proc::Output> r) { done.set_value(std::move(r)); }, cancel.get_token());
    ASSERT_TRUE(test::eventually([&] { return test::read_file(pids).ends_with('\n'); }));
    std::istringstream in(test::read_file(pids));
    int child = 0, grandchild = 0;
    in >> child >> grandchild;
    ASSERT_TRUE(test::process_running(child) && test::process_running(grandchild));

    const auto cancelled = std::chrono::steady_clock::now();
    cancel.request_stop();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
    auto r = got.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kCancelled);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(child))) << "the child was reaped";
    // The group's kill reaches the grandchild at once; its end is its new parent's to see.
    EXPECT_TRUE(test::eventually([&] { return !test::process_running(grandchild); }, 5s));
}

TEST(ChildRun, AProgramThatCannotStartGivesTheSystemsText) {
    std::promise<Result<proc::Output>> done;
    auto got = done.get_future();
    proc::Options o;
    o.argv = {"/no/such/program"};
    run_child(o, 1s, [&done](Result<proc::Output> r) { done.set_value(std::move(r)); });
    auto r = got.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory");
}

}  // namespace
}  // namespace quor::companion
