#pragma once
#include <string>

#include "support/result.h"

namespace quor::commands {

Result<std::string> read_clipboard();
Result<void> write_clipboard(const std::string& text);

}  // namespace quor::commands
