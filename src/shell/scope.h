#pragma once
// The rules the shell applies to what the page asks for: which files the asset scheme may
// serve, and which addresses the opener may hand to the desktop.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::shell {

// The asset scope's roots: the received-files and screenshots folders.
std::vector<std::filesystem::path> asset_scope_roots();

// The canonical path of `file` when it exists and lies inside one of the roots (both compared
// component-wise after resolving links); nullopt otherwise.
std::optional<std::filesystem::path> resolve_in_scope(const std::filesystem::path& file,
                                                      const std::vector<std::filesystem::path>& roots);

// The file path that an asset-scheme address names ("asset://localhost/<percent-encoded path>").
std::optional<std::string> asset_url_to_path(std::string_view uri);

// A file-name pattern for an extension that matches it in any letter case ("png" gives
// "*.[pP][nN][gG]"), so dialog filters accept "IMG.PNG" as well as "img.png".
std::string extension_pattern(std::string_view extension);

// The opener's rule: mailto:, tel: and http(s) addresses followed by a word character.
bool opener_allows(const std::string& url);

}  // namespace quor::shell
