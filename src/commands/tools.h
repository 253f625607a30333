#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::commands {

struct ToolAvailability {
    std::string id;
    bool available = false;
};
// Members "id" then "available" (the order holds in an ordered_json).
void to_json(nlohmann::json& j, const ToolAvailability& t);
void to_json(nlohmann::ordered_json& j, const ToolAvailability& t);

// Letters and numbers of any script, '-', '.' and '_' (the empty name included).
bool tool_name_allowed(const std::string& name);
// SHELL when set and valid UTF-8, else /bin/zsh.
std::string probe_shell();

std::vector<ToolAvailability> check_tools(const std::vector<std::string>& tools);
std::vector<ToolAvailability> check_tools(const std::vector<std::string>& tools, const std::string& shell);

}  // namespace quor::commands
