#pragma once
// The user's folders and environment, looked up when asked (tests change HOME per case).
#include <filesystem>
#include <optional>
#include <string>

namespace quor::paths {

std::optional<std::filesystem::path> home();  // $HOME, else the password database; nullopt when neither
std::filesystem::path workspace_root();       // home/Quorvantis ("/tmp" in place of home when unknown)
std::filesystem::path received_dir();         // workspace_root()/.quorfiles
std::filesystem::path screenshots_dir();      // workspace_root()/.screenshots
std::string env_or(const char* name, const std::string& fallback);

// Lenient UTF-8: invalid sequences become U+FFFD, so outside text is always safe in JSON.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quor::paths
