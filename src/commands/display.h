#pragma once
// Waking the display.
#include "support/result.h"

namespace quor::commands {

// Starts `caffeinate` declaring user activity for 300 s and answers at once; the child ends
// by itself and is reaped then.
Result<void> wake_display();

}  // namespace quor::commands
