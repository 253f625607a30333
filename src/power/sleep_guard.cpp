#include "power/sleep_guard.h"

namespace quor::power {

// Sleep prevention is not part of this build yet: no assertion is taken, so setup starts no
// activity thread.
std::optional<SleepGuard> SleepGuard::create() { return std::nullopt; }
void declare_user_activity() {}

}  // namespace quor::power
