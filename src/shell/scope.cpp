/*
 * Decides which files and addresses a page request may reach, and builds file-dialog patterns. An
 * asset address is first decoded to an absolute path, which is then resolved and compared with the
 * resolved roots; decoding alone checks nothing about the location. The functions share no state.
 */
#include "shell/scope.h"

#include <cctype>
#include <regex>

#include "support/paths.h"

namespace quor::shell {

namespace fs = std::filesystem;

std::vector<fs::path> asset_scope_roots() { return {paths::received_dir(), paths::screenshots_dir()}; }

namespace {

// Comparing whole components keeps sibling names apart: under root "/a/b", "/a/b/c.png" passes and
// "/a/bc/c.png" does not.
bool is_within(const fs::path& file, const fs::path& root) {
    auto f = file.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *r) return false;
    }
    return f != file.end();  // strictly below the root, not the root itself
}

}  // namespace

std::optional<fs::path> resolve_in_scope(const fs::path& file, const std::vector<fs::path>& roots) {
    std::error_code ec;
    // Resolving comes before the comparison, so ".." or a link cannot make an outside file look
    // inside. A missing file fails here, and a folder on the next line.
    const fs::path real = fs::canonical(file, ec);
    if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
    for (const auto& root : roots) {
        const fs::path real_root = fs::canonical(root, ec);
        // A root that does not exist is skipped, and the others still count.
        if (ec) continue;
        if (is_within(real, real_root)) return real;
    }
    return std::nullopt;
}

std::optional<std::string> asset_url_to_path(std::string_view uri) {
    constexpr std::string_view prefix = "asset://localhost/";
    if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    // Cut before decoding, so an encoded "%3F" stays part of the file name.
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out.push_back(rest[i]);
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // Both digits must be present: a trailing "%4" rejects the whole address.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = hex(rest[i + 1]), lo = hex(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const char c = static_cast<char>(hi * 16 + lo);
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        i += 2;
    }
    if (out.empty() || out.front() != '/') return std::nullopt;
    return out;
}

std::string extension_pattern(std::string_view extension) {
    std::string p = "*.";
    // Unsigned, because std::isalpha is undefined for negative values. Digits pass unchanged: "7z"
    // gives "*.7[zZ]".
    for (unsigned char c : extension) {
        if (std::isalpha(c)) {
            p += '[';
            p += static_cast<char>(std::tolower(c));
            p += static_cast<char>(std::toupper(c));
            p += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            p += '[';
            p += static_cast<char>(c);  // a literal, not a wildcard
            p += ']';
        } else {
            p += static_cast<char>(c);
        }
    }
    return p;
}

bool opener_allows(const std::string& url) {
    static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(url, rule);
}

}  // namespace quor::shell
