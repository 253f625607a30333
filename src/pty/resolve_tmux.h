#pragma once
// Finding tmux at start-up, or installing it through Homebrew.
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "support/app_handle.h"
#include "support/result.h"

namespace quor::pty {

extern const std::vector<std::string> KNOWN_TMUX_PATHS;
extern const std::vector<std::string> HOMEBREW_PATHS;
// The build settings HOMEBREW_INSTALL_SCRIPT_URL (by default where Homebrew publishes its
// current install script) and HOMEBREW_INSTALL_SCRIPT_SHA256 (the digest the script must have;
// empty unless the build sets it, and then the installer step never runs).
extern const char* const DEFAULT_HOMEBREW_INSTALL_SCRIPT_URL;
extern const char* const DEFAULT_HOMEBREW_INSTALL_SCRIPT_SHA256;

// Whether the program at path runs "-V" and exits with status 0.
bool tmux_works(const std::string& path);

struct TmuxSearch {
    std::optional<std::filesystem::path> resource_dir;  // nullopt: the shipped copy is not looked for
    std::string shell;                                  // the login shell asked for "command -v tmux"
    std::vector<std::string> known_paths = KNOWN_TMUX_PATHS;
    std::vector<std::string> homebrew_paths = HOMEBREW_PATHS;
    std::string install_script_url;
    std::string install_script_sha256;  // expected digest (hex); empty: the installer step fails
    std::function<Result<std::string>(const std::string& url)> fetch;
    std::string bash = "/bin/bash";
    std::ostream* out = nullptr;  // progress lines; standard output when null
    std::ostream* err = nullptr;  // the final warning; standard error when null
};

// The search as the application runs it: resource folder from the handle, SHELL (else
// /bin/zsh), the installer's address and digest as the build set them (the environment can't
// change them), an HTTPS-only fetcher and programs().bash.
TmuxSearch default_tmux_search(const AppHandle& app);

// Returns the tmux program to use; never fails (the last resort is "tmux").
std::string resolve_tmux(const TmuxSearch& search);
std::string resolve_tmux(const AppHandle& app);

}  // namespace quor::pty
