#include "commands/clipboard.h"

namespace quor::commands {

Result<std::string> read_clipboard() { return err("not available in this build: read_clipboard"); }
Result<void> write_clipboard(const std::string&) { return err("not available in this build: write_clipboard"); }

}  // namespace quor::commands
