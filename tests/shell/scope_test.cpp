/*
 * Tests the rules that decide what the page may reach outside itself. An asset address is decoded
 * to an absolute path, and that path is then resolved and compared with the permitted folders.
 * Separate tables cover the file dialog's patterns and the addresses that may be passed to the
 * opener.
 */
#include "shell/scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testlib/temp_home.h"

namespace quor::shell {
namespace {

namespace fs = std::filesystem;

TEST(AssetScope, ServesOnlyFilesWhoseRealPathIsInsideTheFolders) {
    // The roots are asked for without an argument and are found under this temporary home, so it
    // must be in place before asset_scope_roots is called.
    test::TempHome home;
    const fs::path h = home.path();
    fs::create_directories(h / "Quorvantis/.quorfiles/sub");
    fs::create_directories(h / "Quorvantis/.screenshots");
    fs::create_directories(h / "Quorvantis/.quorfiles-evil");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next step.
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    touch(h / "Quorvantis/.quorfiles/a.jpg");
    touch(h / "Quorvantis/.quorfiles/sub/b.png");
    touch(h / "Quorvantis/.screenshots/s.png");
    touch(h / "Quorvantis/.quorfiles-evil/c.jpg");
    touch(h / "secret.txt");
    // The two links point in opposite directions: this one sits inside the scope but leads out,
    // the next sits outside but leads in. Only the place they lead to counts.
    fs::create_symlink(h / "secret.txt", h / "Quorvantis/.quorfiles/link.jpg");
    fs::create_symlink(h / "Quorvantis/.quorfiles/a.jpg", h / "inward.jpg");

    const auto roots = asset_scope_roots();
    const std::vector<std::pair<fs::path, bool>> cases = {
        {h / "Quorvantis/.quorfiles/a.jpg", true},
        {h / "Quorvantis/.quorfiles/sub/b.png", true},
        {h / "Quorvantis/.screenshots/s.png", true},
        {h / "Quorvantis/.quorfiles/../../secret.txt", false},
        {h / "Quorvantis/.quorfiles/sub/../a.jpg", true},
        {h / "Quorvantis/.quorfiles-evil/c.jpg", false},  // shares the folder's name as a prefix
        {h / "Quorvantis/.quorfiles/link.jpg", false},    // a link that leads out of the scope
        {h / "inward.jpg", true},                         // a link from outside to a file inside
        {h / "Quorvantis/.quorfiles", false},             // the folder itself is not a file
        {h / "Quorvantis/.quorfiles/missing.jpg", false},
        {h / "secret.txt", false},
    };
    // A path is resolved first and compared afterwards, so "sub/../a.jpg" is accepted while
    // "../../secret.txt" is not. A missing file or a folder gives no result.
    for (const auto& [path, allowed] : cases) EXPECT_EQ(resolve_in_scope(path, roots).has_value(), allowed) << path;
}

// One slash after the host is dropped, the query is cut off and percent escapes are decoded, so
// "%2Fa%20b" would become "/a b". A zero byte, an incomplete or invalid escape, a relative result,
// another host or another scheme gives no path.
TEST(AssetScope, DecodesAssetAddresses) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"asset://localhost/%2Fhome%2Fu%2Fa%20b.jpg", "/home/u/a b.jpg"},
        {"asset://localhost//home/u/x.png?v=1", "/home/u/x.png"},
        {"asset://localhost/%2Fhome%2Fu%2F%E2%9C%93.png", "/home/u/\xE2\x9C\x93.png"},
        {"asset://localhost/%2Fa%00b", std::nullopt},
        {"asset://localhost/%2Fa%2", std::nullopt},
        {"asset://localhost/%zz", std::nullopt},
        {"asset://localhost/relative.png", std::nullopt},
        {"asset://elsewhere/%2Fetc%2Fpasswd", std::nullopt},
        {"quor://localhost/index.html", std::nullopt},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(asset_url_to_path(uri), path) << uri;
}

// Each letter becomes a bracket pair with both cases, while a digit stays as it is. A "*" in the
// extension is put in brackets so that it matches a literal star and not any text.
TEST(DialogFilters, ExtensionsMatchInAnyCase) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"png", "*.[pP][nN][gG]"},
                                                                    {"JPG", "*.[jJ][pP][gG]"},
                                                                    {"mp4", "*.[mM][pP]4"},
                                                                    {"a*b", "*.[aA][*][bB]"},
                                                                    {"", "*."}};
    for (const auto& [ext, pattern] : cases) EXPECT_EQ(extension_pattern(ext), pattern) << ext;
}

TEST(Opener, AdmitsOnlyMailTelAndWebAddresses) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/x", true},
        {"http://localhost:3000", true},
        {"mailto:someone@example.com", true},
        {"tel:123456", true},
        {"https://", false},
        {"https://-example.com", false},  // a non-word character right after the scheme
        {"https:/example.com", false},
        {"ftp://example.com/f", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {" https://example.com", false},
        {"mailto:", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(opener_allows(url), allowed) << url;
}

}  // namespace
}  // namespace quor::shell
