#pragma once
// Keeping the machine and its display awake while the application runs.
#include <cstdint>
#include <optional>

#include "power/assertions.h"
#include "support/runtime.h"

namespace quor::power {

// Proof that both assertions are held. Nothing releases them: they end with the process.
struct SleepGuard {
    AssertionId display_assertion = 0;
    AssertionId system_assertion = 0;

    // Both assertions, or neither (a display assertion taken before the system one failed is
    // released again).
    static std::optional<SleepGuard> create(PowerAssertions& assertions = system_power_assertions());
};

// Declares the user active for a second with `caffeinate`, which turns the display on.
void declare_user_activity();

// Takes the two assertions and, only when both are held, declares user activity once on a
// thread of its own; answers whether it did.
bool start_sleep_prevention(PowerAssertions& assertions = system_power_assertions(),
                            const rt::Starter& start = rt::spawn_blocking);

}  // namespace quor::power
