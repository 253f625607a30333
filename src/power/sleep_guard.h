#pragma once
// Keeping the machine and its display awake while the application runs.
#include <optional>

namespace quor::power {

class SleepGuard {
public:
    // Both power assertions taken, or nothing.
    static std::optional<SleepGuard> create();
};

// Runs the activity declaration once.
void declare_user_activity();

}  // namespace quor::power
