#pragma once
// The workspace folder's projects and the files received from the phone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace quor::commands {

struct ProjectFolderInfo {
    std::string name;
    std::string path;
};

struct ReceivedFileInfo {
    std::uint64_t modified = 0;  // whole seconds since 1970; 0 when unreadable or earlier
    std::string name;
    std::string path;
    std::uint64_t size = 0;
};

void to_json(nlohmann::json& j, const ProjectFolderInfo& f);
void to_json(nlohmann::json& j, const ReceivedFileInfo& f);

// Letters and numbers of any script, space, '-', '.' and '_'; not empty, no leading '.'.
// Such a name is always one path component and never "." or "..".
bool folder_name_allowed(std::string_view name);

// The project folders (links to folders included, hidden ones not), by lower-case name.
std::vector<ProjectFolderInfo> list_project_folders();
// The new (or existing) folder's path.
Result<std::string> create_project_folder(const std::string& name);
// The received files, newest first; a link reports its own size and time.
std::vector<ReceivedFileInfo> list_quorfiles();

}  // namespace quor::commands
