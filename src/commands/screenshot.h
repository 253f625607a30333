#pragma once
// Interactive screenshots into the workspace's screenshots folder.
#include <string>

#include "support/result.h"

namespace quor::commands {

// Waits for the user to finish or cancel the capture (however long that takes); the new
// image's path.
Result<std::string> capture_screenshot();

}  // namespace quor::commands
