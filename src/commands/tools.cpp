#include "commands/tools.h"

namespace quor::commands {

void to_json(nlohmann::json& j, const ToolAvailability& t) { j = {{"available", t.available}, {"id", t.id}}; }

// Not built yet: every tool reads as unavailable rather than pretending to probe.
std::vector<ToolAvailability> check_tools(const std::vector<std::string>&) { return {}; }

}  // namespace quor::commands
