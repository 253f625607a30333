/*
 * Takes a display assertion and a system assertion, then has caffeinate declare user activity.
 * start_sleep_prevention drives the sequence: SleepGuard::create must obtain both before the
 * activity is started, and a failure of either ends it with false.
 */
#include "power/sleep_guard.h"

#include <cstdio>

#include "support/process.h"
#include "support/programs.h"

namespace quor::power {

namespace {

constexpr const char* kDisplayType = "PreventUserIdleDisplaySleep";
constexpr const char* kDisplayName = "Quorvantis \u2014 keep display awake for VNC screen sharing";
constexpr const char* kSystemType = "PreventSystemSleep";
constexpr const char* kSystemName = "Quorvantis \u2014 keep system awake for remote access";

}  // namespace

std::optional<SleepGuard> SleepGuard::create(PowerAssertions& assertions) {
    SleepGuard guard;
    if (ReturnCode rc =
            assertions.create_with_name(kDisplayType, kAssertionLevelOn, kDisplayName, guard.display_assertion);
        rc != 0) {
        // Failure codes print as negative numbers: kNoBus, 0xE0000001, shows as -536870911.
        std::fprintf(stderr, "[Power] Failed to create display assertion (err=%d)\n", rc);
        return std::nullopt;
    }
    if (ReturnCode rc =
            assertions.create_with_name(kSystemType, kAssertionLevelOn, kSystemName, guard.system_assertion);
        rc != 0) {
        std::fprintf(stderr, "[Power] Failed to create system assertion (err=%d)\n", rc);
        // The display assertion is already held here, and its id would be lost with `guard`.
        assertions.release(guard.display_assertion);
        return std::nullopt;
    }
    std::printf("[Power] Sleep prevention assertions created (display=%u, system=%u)\n", guard.display_assertion,
                guard.system_assertion);
    std::fflush(stdout);
    return guard;
}

// The result of the run is dropped, so a failing caffeinate leaves the assertions and the caller's
// answer unchanged.
void declare_user_activity() {
    proc::Options o;
    o.argv = {programs().caffeinate, "-u", "-t", "1"};
    o.stdout_mode = proc::Options::Out::Null;
    o.stderr_mode = proc::Options::Out::Null;
    (void)proc::run(o);
}

bool start_sleep_prevention(PowerAssertions& assertions, const rt::Starter& start) {
    // The guard is discarded at once, yet both assertions stay held, because SleepGuard has no
    // destructor that releases them.
    if (!SleepGuard::create(assertions)) return false;
    start(declare_user_activity);
    return true;
}

}  // namespace quor::power
