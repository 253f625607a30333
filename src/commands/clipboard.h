#pragma once
#include <string>

#include "support/app_handle.h"
#include "support/result.h"

namespace quor::commands {

// Through pbpaste and pbcopy.
Result<std::string> read_clipboard();
Result<void> write_clipboard(const std::string& text);

// Through whichever the platform offers: the programs above, else the window's clipboard.
Result<std::string> read_clipboard(AppHandle& app);
Result<void> write_clipboard(AppHandle& app, const std::string& text);

}  // namespace quor::commands
