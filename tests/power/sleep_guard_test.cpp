#include "power/sleep_guard.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/programs.h"
#include "testlib/fake_programs.h"
#include "testlib/files.h"
#include "testlib/jobs.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;

namespace quor::power {
namespace {

using namespace std::chrono_literals;

// Hands out the ids and codes it is given, in order, and records every call.
class FakeAssertions : public PowerAssertions {
public:
    struct Create {
        std::string type;
        std::uint32_t level;
        std::string name;
    };
    // Needs one entry per expected create call, filled in before the code under test runs.
    std::vector<std::pair<ReturnCode, AssertionId>> answers;
    std::vector<Create> created;
    std::vector<AssertionId> released;

    ReturnCode create_with_name(const std::string& type, std::uint32_t level, const std::string& name,
                                AssertionId& id) override {
        // The number of calls recorded so far is the index of the next answer, so this must come
        // before the push_back. A call beyond the script makes at() throw, which fails the test.
        const auto [rc, given] = answers.at(created.size());
        created.push_back({type, level, name});
        // On a refusal the caller's id stays untouched, so the id beside a nonzero code in a
        // script is never handed out.
        if (rc == 0) id = given;
        return rc;
    }
    ReturnCode release(AssertionId id) override {
        released.push_back(id);
        return 0;
    }
};

// The three escaped bytes are an em dash in UTF-8. The space after \x94 also ends the escape,
// which would otherwise swallow a following hex digit.
const std::string kDisplayName = "Quorvantis \xE2\x80\x94 keep display awake for VNC screen sharing";
const std::string kSystemName = "Quorvantis \xE2\x80\x94 keep system awake for remote access";

struct Case {
    const char* what;
    std::vector<std::pair<ReturnCode, AssertionId>> answers;
    // Counts attempts, refused ones included: "system refused" expects 2 creates though only id 7
    // was granted.
    size_t creates;
    std::vector<AssertionId> released;
    std::string out, err;
    bool guard;
};

TEST(SleepGuard, BothOrNeither) {
    const std::vector<Case> cases = {
        {"display refused",
         {{kRefused, 0}},
         1,
         {},
         "",
         "[Power] Failed to create display assertion (err=-536870910)\n",
         false},
        {"system refused",
         {{0, 7}, {-5, 0}},
         2,
         {7},
         "",
         "[Power] Failed to create system assertion (err=-5)\n",
         false},
        {"both taken",
         {{0, 7}, {0, 4000000000u}},
         2,
         {},
         "[Power] Sleep prevention assertions created (display=7, system=4000000000)\n",
         "",
         true},
    };
    // The id 4000000000 is above the signed 32-bit maximum of 2147483647, so the last row also
    // catches an id printed as signed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAssertions fake;
        fake.answers = c.answers;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto guard = SleepGuard::create(fake);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(guard.has_value(), c.guard);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        // Fatal because the indexing below relies on this count; a mismatch ends the whole test,
        // remaining rows included.
        ASSERT_EQ(fake.created.size(), c.creates);
        EXPECT_EQ(fake.created[0].type, "PreventUserIdleDisplaySleep");
        EXPECT_EQ(fake.created[0].level, 255u);
        EXPECT_EQ(fake.created[0].name, kDisplayName);
        if (c.creates > 1) {
            EXPECT_EQ(fake.created[1].type, "PreventSystemSleep");
            EXPECT_EQ(fake.created[1].level, 255u);
            EXPECT_EQ(fake.created[1].name, kSystemName);
        }
        // Compared while the guard is still alive, so the row that takes both expects no release
        // yet.
        EXPECT_EQ(fake.released, c.released);
        if (guard) {
            EXPECT_EQ(guard->display_assertion, c.answers[0].second);
            EXPECT_EQ(guard->system_assertion, c.answers[1].second);
        }
    }
}

TEST(SleepGuard, UserActivityIsDeclaredOnceAndOnlyWithBothAssertions) {
    test::FakePrograms bin;
    bin.link(programs().caffeinate, "caffeinate");
    const fs::path calls = bin.path() / "caffeinate.calls";
    test::write_file(bin.path() / "caffeinate.release", "");  // each run ends at once
    test::Jobs jobs;

    FakeAssertions refused;
    // The display assertion is granted and the system one refused, so half a success must start no
    // job.
    refused.answers = {{0, 1}, {kRefused, 0}};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(start_sleep_prevention(refused, jobs.starter()));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(jobs.started(), 0u);

    FakeAssertions taken;
    taken.answers = {{0, 1}, {0, 2}};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(start_sleep_prevention(taken, jobs.starter()));
    testing::internal::GetCapturedStdout();
    // The job has to finish before its log is read.
    jobs.join();
    EXPECT_EQ(jobs.started(), 1u);
    const std::string recorded = test::read_file(calls);
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
    // The leading space and the newline pin these as the last arguments; "-t 10" would not match.
    EXPECT_NE(recorded.find(" -u -t 1\n"), std::string::npos) << recorded;
}

TEST(PowerAssertionsHere, RefuseWithANegativeCodeWithoutALoginManager) {
    auto& assertions = system_power_assertions();
    AssertionId id = 0;
    // A zero level and an unknown type are both expected to be refused on any machine, so they are
    // checked before the skip below.
    EXPECT_EQ(assertions.create_with_name("PreventSystemSleep", 0, "x", id), kUnsupported);
    EXPECT_EQ(assertions.create_with_name("PreventNothing", 255, "x", id), kUnsupported);
    EXPECT_EQ(assertions.release(12345), kUnknownId);
    // A variable that is set but empty counts as a bus here too, since only its presence is
    // tested.
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") || fs::exists("/run/dbus/system_bus_socket"))
        GTEST_SKIP() << "this machine has a system bus";
    const ReturnCode rc = assertions.create_with_name("PreventSystemSleep", 255, kSystemName, id);
    EXPECT_EQ(rc, kNoBus);
    EXPECT_LT(rc, 0);
}

}  // namespace
}  // namespace quor::power
