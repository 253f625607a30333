#pragma once
// The user's folders and environment, looked up when asked (tests change HOME per case).
#include <filesystem>
#include <optional>
#include <string>

namespace quor::paths {

// $HOME when it is set and not empty: an empty HOME counts as unset everywhere, since joining
// folders onto it would make paths relative to whatever the current folder happens to be.
std::optional<std::string> home_variable();

// $HOME, else the password database; nullopt when neither (settings, the page's data folders).
std::optional<std::filesystem::path> home();

// The workspace folders hang off $HOME when it is set, not empty and valid UTF-8 (nullopt
// otherwise);
// where it can't be read, "/tmp" stands in for it. Creating a project folder or a screenshot
// asks workspace_home() and fails without it; listings and uploads use the folders below.
std::optional<std::filesystem::path> workspace_home();
std::filesystem::path workspace_root();   // home/Quorvantis: one folder per project
std::filesystem::path received_dir();     // workspace_root()/.quorfiles: files from the phone
std::filesystem::path screenshots_dir();  // workspace_root()/.screenshots

}  // namespace quor::paths
