#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor::commands {

struct ToolAvailability {
    std::string id;
    bool available = false;
};
void to_json(nlohmann::json& j, const ToolAvailability& t);

std::vector<ToolAvailability> check_tools(const std::vector<std::string>& tools);

}  // namespace quor::commands
