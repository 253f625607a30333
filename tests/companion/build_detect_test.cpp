// Project, scheme and device detection: the folder search on real trees, the listing parsers as
// tables, and the two tool runs against the fakes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "build_test_support.h"
#include "companion/build/detect.h"
#include "companion/build/text.h"

namespace quor::companion::build {
namespace {

namespace fs = std::filesystem;
using test::BuildHome;
using test::TempDir;

// Makes each entry under `root`: a trailing '/' makes a folder, "a -> b" a symbolic link, anything
// else an empty file.
void make_tree(const fs::path& root, const std::vector<std::string>& entries) {
    for (const std::string& e : entries) {
        // The arrow is looked for first, since a link's target may itself end in a slash. "l ->
        // deep/a" splits at the arrow's start: the name is "l", and the target begins 4 characters
        // later.
        if (auto arrow = e.find(" -> "); arrow != std::string::npos) {
            fs::create_directories((root / e.substr(0, arrow)).parent_path());
            // The target is stored as written, so a relative one is resolved from the link's own
            // folder: "loop -> ." leads back to the root.
            fs::create_directory_symlink(e.substr(arrow + 4), root / e.substr(0, arrow));
        } else if (e.ends_with('/')) {
            fs::create_directories(root / e);
        } else {
            test::write_file(root / e, "");
        }
    }
}

// The detections' answers, waited for.
Result<std::string> scheme_of(const fs::path& project, std::chrono::milliseconds timeout = kToolTimeout) {
    // The callback refers to this local promise, and get() keeps the function from returning
    // before the answer is there. The callback has to come exactly once: a second set_value would
    // throw, and with none the test would wait forever.
    std::promise<Result<std::string>> answer;
    auto got = answer.get_future();
    detect_scheme(
        project, [&answer](Result<std::string> r) { answer.set_value(std::move(r)); }, timeout);
    return got.get();
}
// Waits in the same way as scheme_of(); the callback may run on another thread.
Result<std::string> device_of(std::chrono::milliseconds timeout = kToolTimeout) {
    std::promise<Result<std::string>> answer;
    auto got = answer.get_future();
    detect_device([&answer](Result<std::string> r) { answer.set_value(std::move(r)); }, timeout);
    return got.get();
}

// Whether any process runs with exactly this command line (arguments NUL-separated).
bool process_running(const std::string& cmdline) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        // A process can end between the listing and the read, and entries that are not processes
        // have no cmdline; both give an empty line, which doesn't match.
        std::ifstream f(e.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The whole line must match, so a shell that merely mentions the command in its arguments
        // is not taken for it.
        if (line == cmdline) return true;
    }
    return false;
}

// Starts the search at `root`, or at `start` below it, and gives the result relative to `root` so
// that the tables can hold short paths. The path is worked out as text, without resolving links: a
// project found through the link "l" stays "l/App.xcodeproj".
std::optional<std::string> relative_find(const fs::path& root, const std::string& start = "") {
    auto found = detect_xcode_project(start.empty() ? root : root / start);
    if (!found) return std::nullopt;
    return found->lexically_relative(root).string();
}

TEST(ProjectSearch, FindsByDepthKindAndSkipRules) {
    struct Case {
        const char* name;
        std::vector<std::string> tree;
        std::optional<std::string> expected;
        // Folder below the tree's root where the search begins; empty means the root itself.
        std::string start = "";
    };
    // Depth decides before kind: a project in the starting folder beats a workspace one level
    // down, and a workspace wins only within the same depth. Depth counts the folders entered, so
    // a/b/App.xcodeproj is at depth 2 and still found, while a/b/c/App.xcodeproj is at 3 and not.
    const std::vector<Case> cases = {
        {"workspace beats project at one depth", {"App.xcodeproj/", "App.xcworkspace/"}, "App.xcworkspace"},
        {"shallower project beats deeper workspace", {"App.xcodeproj/", "sub/Other.xcworkspace/"}, "App.xcodeproj"},
        {"depth 2 is searched", {"a/b/App.xcodeproj/"}, "a/b/App.xcodeproj"},
        {"depth 3 is not", {"a/b/c/App.xcodeproj/"}, std::nullopt},
        {"hidden folders are not entered", {".hidden/App.xcodeproj/"}, std::nullopt},
        {"Pods is never entered", {"Pods/Pods.xcodeproj/", "ios/App.xcodeproj/"}, "ios/App.xcodeproj"},
        {"a Pods workspace is never chosen", {"Pods.xcworkspace/", "App.xcodeproj/"}, "App.xcodeproj"},
        {"nor one whose name holds Pods", {"MyPodsApp.xcworkspace/"}, std::nullopt},
        {"build output folders are skipped",
         {"node_modules/x/App.xcodeproj/", "build/App.xcodeproj/", "DerivedData/App.xcodeproj/"},
         std::nullopt},
        {"a plain file named like a project counts", {"App.xcodeproj"}, "App.xcodeproj"},
        {"bundles are not searched", {"x/Outer.xcodeproj/Inner.xcworkspace/"}, "x/Outer.xcodeproj"},
        {"the workspace inside a named project bundle is its own",
         {"App.xcodeproj/project.xcworkspace/"},
         std::nullopt,
         "App.xcodeproj"},
        {"a link to a folder is searched", {"deep/a/App.xcodeproj/", "l -> deep/a"}, "l/App.xcodeproj"},
        {"a link back to an ancestor ends at depth 2", {"loop -> .", "sub/"}, std::nullopt},
        {"a folder that does not exist", {}, std::nullopt, "missing"},
    };
    for (const Case& c : cases) {
        // A tree of its own for each case, because a project left from an earlier one could win
        // the search.
        TempDir dir;
        make_tree(dir.path(), c.tree);
        EXPECT_EQ(relative_find(dir.path(), c.start), c.expected) << c.name;
    }
}

// Listing order is the file system's: the test asks the folder which entry it lists first.
TEST(ProjectSearch, FirstProjectAndLastWorkspaceOfADepthWin) {
    // Reads the folder as the search does; as nothing changes in between, both see the same order.
    auto listed = [](const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    };
    TempDir projects;
    make_tree(projects.path(), {"A.xcodeproj/", "B.xcodeproj/", "C.xcodeproj/"});
    // The first project listed is kept, and later ones at that depth don't replace it.
    EXPECT_EQ(relative_find(projects.path()), listed(projects.path()).front());

    TempDir workspaces;
    make_tree(workspaces.path(), {"A.xcworkspace/", "B.xcworkspace/", "C.xcworkspace/"});
    // For workspaces it is the other way round: each one listed replaces the one before, so the
    // last stays.
    EXPECT_EQ(relative_find(workspaces.path()), listed(workspaces.path()).back());
}

TEST(ProjectSearch, ExtensionAndFlag) {
    EXPECT_EQ(path_extension("/a/App.xcodeproj"), "xcodeproj");
    EXPECT_EQ(path_extension("/a/App.xcodeproj/"), "xcodeproj");
    // A leading dot starts a hidden name, not an extension, as in std::filesystem.
    EXPECT_EQ(path_extension("/a/.xcodeproj"), std::nullopt);
    EXPECT_EQ(path_extension("/a/App"), std::nullopt);
    // A trailing dot gives an empty extension, which is not the same answer as having none.
    EXPECT_EQ(path_extension("/a/App."), "");
    EXPECT_EQ(project_flag("/a/App.xcworkspace"), "-workspace");
    EXPECT_EQ(project_flag("/a/App.xcodeproj"), "-project");
    // The comparison is case-sensitive, and whatever is not exactly "xcworkspace" is passed as a
    // project.
    EXPECT_EQ(project_flag("/a/App.XCWORKSPACE"), "-project");
}

TEST(SchemeListing, ParsesTheSchemeSection) {
    struct Case {
        const char* listing;
        std::vector<std::string> expected;
    };
    // The section starts after the "Schemes:" line and ends at a blank line or at the next
    // heading, so a scheme after either is not taken, not even under a second "Schemes:". Names
    // are trimmed at both ends, carriage returns and Unicode spaces included, while a space
    // inside, as in "App Tests", stays. A missing or empty section gives an empty list, not an
    // error.
    const std::vector<Case> cases = {
        {"Information about project \"App\":\n    Targets:\n        App\n\n    Build Configurations:\n        Debug\n\n"
         "    Schemes:\n        App\n        App Tests\n\n",
         {"App", "App Tests"}},
        {"    Schemes:\r\n        App\r\n        Widget\r\n", {"App", "Widget"}},
        {"Schemes:\n\tOne\n    Build Configurations:\n        Debug\n", {"One"}},
        {"Schemes:\n  One\n\n  Two\n", {"One"}},
        {"Schemes:\n  One\nSchemes:\n  Two", {"One"}},
        {"Schemes:\n  \u00a0Trimmed\u2003\n", {"Trimmed"}},
        {"Targets:\n    App\n    Schemes:", {}},
        {"Targets:\n    App\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_schemes(c.listing), c.expected) << c.listing;
}

TEST(DeviceListing, ExtractsTheIdentifier) {
    const std::string id = "1A2B3C4D-0000-4E5F-A6B7-C8D9E0F1A2B3";
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    // The line is split at white space, and characters that are neither hexadecimal digits nor
    // hyphens are trimmed from the ends of each word: "(" and ")," go, and so does "x:". What is
    // left must have groups of 8-4-4-4-12 hexadecimal digits. The right length alone is not
    // enough: the last identifier here has 36 characters too, but in groups of 8-5-4-4-11. The
    // first word that fits wins, and its case is kept.
    const std::vector<Case> cases = {
        {"iPhone 15   available   " + id, id},
        {"iPhone (" + id + "), paired", id},
        {"id " + id + ",", id},
        {"x:" + id, id},
        {"iPhone 1a2b3c4d-0000-4e5f-a6b7-c8d9e0f1a2b3", "1a2b3c4d-0000-4e5f-a6b7-c8d9e0f1a2b3"},
        {"iPhone\u2003" + id, id},
        {id + " 99999999-0000-0000-0000-000000000000", id},
        // Trimming stops at the first hexadecimal letter of a prefix.
        {"dev:" + id, std::nullopt},
        {"iPhone 15 00008030-001A2B3C4D5E6F70", std::nullopt},
        {"iPhone 1A2B3C4D-0000-4E5F-A6B7-C8D9E0F1A2BZ", std::nullopt},
        {"iPhone --1A2B3C4D-0000-4E5F-A6B7-C8D9E0F1A2B3", std::nullopt},
        {"iPhone 1A2B3C4D-00000-4E5F-A6B7-C8D9E0F1A2B", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_udid(c.line), c.expected) << c.line;
}

TEST(DeviceListing, PicksTheFirstAvailableIphone) {
    const std::string a = "AAAAAAAA-0000-0000-0000-000000000001";
    const std::string b = "BBBBBBBB-0000-0000-0000-000000000002";
    const std::string none = "No iPhone found — device may be unavailable (USB/WiFi required for install).";
    struct Case {
        const char* name;
        std::string listing;
        // One column can hold both because a destination starts with "platform=" and the error
        // text does not.
        std::string expected;  // destination or error text
    };
    // State words are found as parts of a line, whatever their case. "unavailable" contains
    // "available" and "disconnected" contains "connected", so the negative words have to be tested
    // first, or an unreachable phone would be chosen. A line that is passed over, for its state or
    // for want of an identifier, doesn't end the search: the next iPhone still gets its turn.
    const std::vector<Case> cases = {
        {"available", "Name   State   Identifier\n----\nMy iPhone   available (paired)   " + a + "\n",
         "platform=iOS,id=" + a},
        {"connected, capitals", "MY IPHONE 15 CONNECTED " + a, "platform=iOS,id=" + a},
        {"unavailable is tested before available", "iPhone unavailable " + a + "\niPhone available " + b,
         "platform=iOS,id=" + b},
        {"disconnected is tested before connected", "iPhone disconnected " + a, none},
        {"skipped even when it also says available", "iPhone unavailable (was available) " + a, none},
        {"other devices are ignored", "iPad available " + a, none},
        {"an available iPhone without an id is passed over", "iPhone available\niPhone connected " + b,
         "platform=iOS,id=" + b},
        {"neither state word", "iPhone paired " + a, none},
        {"first match wins", "iPhone available " + a + "\niPhone available " + b, "platform=iOS,id=" + a},
        {"empty", "", none},
    };
    BuildHome home;  // captures the diagnostics
    for (const Case& c : cases) {
        auto r = pick_device(c.listing);
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.expected) << c.name;
    }
    // The log has gathered the lines of all the cases above, so it is searched once, after the
    // loop.
    EXPECT_NE(home.diag().find("[build:detect_device] Skipping unavailable device: iPhone unavailable"),
              std::string::npos);
    EXPECT_NE(home.diag().find("[build:detect_device] WARNING: Found iPhone line but failed to extract UDID\n"),
              std::string::npos);
}

TEST(DetectionTools, RunTheFakes) {
    BuildHome home;
    const fs::path project = home.path() / "app/App.xcworkspace";
    auto scheme = scheme_of(project);
    ASSERT_TRUE(scheme.ok()) << scheme.error();
    EXPECT_EQ(scheme.value(), "App");

    // A listing with no schemes is an error even after a clean exit.
    home.set("fake-xcodebuild/listing", "Information about project \"App\":\n    Targets:\n        App\n");
    scheme = scheme_of(project);
    ASSERT_FALSE(scheme.ok());
    EXPECT_EQ(scheme.error(), "No schemes found in project");

    // Has the 8-4-4-4-12 form that extract_udid() asks for, so the line yields a destination.
    const std::string id = "00008030-0000-0000-0000-00000000000A";
    home.set("fake-xcrun/devices", "Devices:\nMy iPhone   available   " + id + "\n");
    auto device = device_of();
    ASSERT_TRUE(device.ok()) << device.error();
    EXPECT_EQ(device.value(), "platform=iOS,id=" + id);
    EXPECT_EQ(home.read("fake-xcrun/calls"), "devicectl|list|devices\n");

    // Paths that don't exist make the start itself fail, which gives other error texts than a tool
    // that ran and found nothing.
    programs().xcodebuild = (home.path() / "no-such-xcodebuild").string();
    programs().xcrun = (home.path() / "no-such-xcrun").string();
    scheme = scheme_of(project);
    ASSERT_FALSE(scheme.ok());
    EXPECT_EQ(scheme.error(), "Failed to run xcodebuild -list: No such file or directory");
    device = device_of();
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), "Failed to run xcrun devicectl: No such file or directory");
    // Without output there is no line-by-line log.
    EXPECT_EQ(home.diag().find("stdout (", home.diag().rfind("Running: xcrun")), std::string::npos);
}

TEST(DetectionTools, AToolThatDoesNotAnswerIsKilledWithWhatItStarted) {
    using namespace std::chrono_literals;
    BuildHome home;
    // Odd delays, so that the fakes' sleeps can be told from any other process's.
    home.set("fake-xcodebuild/list-delay", "41.25");
    // A different delay from the one above, so that each leftover sleep can be traced to its own
    // tool.
    home.set("fake-xcrun/list-delay", "42.25");
    const auto started = std::chrono::steady_clock::now();
    // The two limits also cover both ways a limit is written: 300 ms stays in milliseconds, while
    // 1000 ms becomes "1 s" in the error below.
    auto scheme = scheme_of(home.path() / "app/App.xcodeproj", 300ms);
    auto device = device_of(1000ms);
    // The limits add up to 1.3 s, which leaves ample room on a slow machine, yet 20 s is well
    // short of either sleep, so waiting for one of them would fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the sleeps are 41 s and 42 s";
    ASSERT_FALSE(scheme.ok());
    EXPECT_EQ(scheme.error(), "Failed to run xcodebuild -list: the tool did not answer within 300 ms");
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error(), "Failed to run xcrun devicectl: the tool did not answer within 1 s");
    EXPECT_NE(home.diag().find("[build:detect_scheme] the tool did not answer within 300 ms, killed\n"),
              std::string::npos);
    // The fakes' own children (the sleeps) went with them: the whole process group was killed.
    EXPECT_FALSE(
        process_running(std::string("sleep\0"
                                    "41.25\0",
                                    12)));
    // The length 12 is 5 for "sleep", 5 for the number and 2 NULs; without it the string would end
    // at the first NUL. The literal is split after \0 because "\042" in one piece would be read as
    // a single octal escape.
    EXPECT_FALSE(
        process_running(std::string("sleep\0"
                                    "42.25\0",
                                    12)));
}

TEST(DiagnosticForms, WriteValuesAsTheLogShowsThem) {
    // Quotes and backslashes get a backslash in front, so the closing quote can be told from one
    // inside the value.
    EXPECT_EQ(quoted_form("/Users/me/My \"App\"\\x"), "\"/Users/me/My \\\"App\\\"\\\\x\"");
    EXPECT_EQ(quoted_form("a\nb\tc\r\x1b"), "\"a\\nb\\tc\\r\\u{1b}\"");
    // Valid UTF-8 is kept as it is, and a byte that is not part of any character is written as
    // \xFF.
    EXPECT_EQ(quoted_form("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xFF\"");
    // A missing value is written without quotes, so it can't be mistaken for a value whose text is
    // "None".
    EXPECT_EQ(optional_form(std::nullopt), "None");
    EXPECT_EQ(optional_form("App"), "Some(\"App\")");
    EXPECT_EQ(list_form({}), "[]");
    EXPECT_EQ(list_form({"A", "B c"}), "[\"A\", \"B c\"]");
    EXPECT_EQ(exit_code_form(65, 0), "Some(65)");
    // A process ended by a signal, here 9, has no exit code to show.
    EXPECT_EQ(exit_code_form(-1, 9), "None");
}

}  // namespace
}  // namespace quor::companion::build
