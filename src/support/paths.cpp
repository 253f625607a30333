/*
 * Finds the home folder and builds the workspace folders on it. home may fall back to the password
 * database, but the workspace chain relies on the variable alone, so the two can lead to different
 * places.
 */
#include "support/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "support/text.h"

namespace quor::paths {

std::optional<std::string> home_variable() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    return std::nullopt;
}

std::optional<std::filesystem::path> home() {
    if (auto h = home_variable()) return std::filesystem::path(*h);
    // getpwuid answers storage that a later call may overwrite, so the folder is copied at once.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> workspace_home() {
    const auto h = home_variable();
    if (!h || !text::valid_utf8(*h)) return std::nullopt;
    return std::filesystem::path(*h);
}

std::filesystem::path workspace_root() { return workspace_home().value_or("/tmp") / "Quorvantis"; }
std::filesystem::path received_dir() { return workspace_root() / ".quorfiles"; }
std::filesystem::path screenshots_dir() { return workspace_root() / ".screenshots"; }

}  // namespace quor::paths
