/*
 * Checks creating and listing project folders under Quorvantis in the home folder, and listing
 * received files in its .quorfiles folder. Each test sets HOME to a temporary place or to an
 * unusable value, then compares the results with what is on disk. Where names or times tie, the
 * expected order is the one readdir delivers, so folder_order reads it from the same folder
 * instead of assuming one.
 */
#include "commands/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "testlib/env.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;

namespace quor::commands {
namespace {

using test::write_file;

// HOME unset (or set to the given bytes) for one scope.
struct HomeAs : test::EnvAs {
    explicit HomeAs(std::optional<std::string> value) : EnvAs("HOME", std::move(value)) {}
};

// The names of a folder in the order the file system delivers them.
std::vector<std::string> folder_order(const fs::path& dir) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list: the null handle ends the loop before
    // readdir and skips closedir.
    DIR* d = opendir(dir.c_str());
    while (const dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    if (d) closedir(d);
    return names;
}

// Sets access and modification time alike. With follow false the time goes to a symbolic link
// itself instead of its target. A failed ASSERT here leaves only this helper, not the calling
// test.
void set_mtime(const fs::path& p, time_t sec, long nsec = 0, bool follow = true) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> names_of(const std::vector<ProjectFolderInfo>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.name);
    return out;
}

TEST(ProjectFolders, NameRuleDecidesWhatIsCreated) {
    test::TempHome home;
    // Letters and numerals of many scripts pass, including ½ and Ⅻ, as do spaces, even alone, and
    // a dot that is not the first character. Separators, control characters, a leading dot, other
    // symbols and the empty name are refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Проект", true}, {"½", true},    {"Ⅻ", true},   {"  spaced ", true}, {"   ", true},    {"x.y-z_1", true},
        {"日本語", true}, {"a/b", false}, {".x", false}, {".", false},        {"..", false},    {":", false},
        {"a\tb", false},  {"😀", false},   {"", false},   {"a\nb", false},     {"~home", false}, {"a\\b", false},
    };
    for (const auto& [name, accepted] : cases) {
        SCOPED_TRACE("name \"" + name + "\"");
        EXPECT_EQ(folder_name_allowed(name), accepted);
        auto r = create_project_folder(name);
        if (accepted) {
            ASSERT_TRUE(r.ok()) << r.error();
            const fs::path expected = home.path() / "Quorvantis" / name;
            EXPECT_EQ(*r, expected.string());
            EXPECT_TRUE(fs::is_directory(expected));
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), "Invalid folder name");
        }
    }
    // Nothing but the accepted folders came into being.
    std::vector<std::string> made = folder_order(home.path() / "Quorvantis");
    // The disk order is arbitrary, so both lists are sorted. Had "a/b" been created, a stray "a"
    // would show up in this comparison.
    std::sort(made.begin(), made.end());
    std::vector<std::string> expected;
    for (const auto& [name, accepted] : cases)
        if (accepted) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(made, expected);
}

TEST(ProjectFolders, CreateKeepsAnExistingFolderAndReportsWhatStandsInTheWay) {
    test::TempHome home;
    const fs::path root = home.path() / "Quorvantis";
    // The folder is given content first, so that a create which replaced it would be noticed.
    write_file(root / "app" / "main.c", "int main;");
    auto again = create_project_folder("app");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, (root / "app").string());
    EXPECT_EQ(test::read_file(root / "app" / "main.c"), "int main;");

    write_file(root / "notes", "a file");
    auto blocked = create_project_folder("notes");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().rfind("Failed to create folder: ", 0), 0u) << blocked.error();
    // The message must go on after its prefix with a reason from the system.
    EXPECT_GT(blocked.error().size(), std::string("Failed to create folder: ").size());
    EXPECT_EQ(test::read_file(root / "notes"), "a file");

    // A home value ending in '/' gets no second one.
    HomeAs slash(home.path().string() + "/");
    auto r = create_project_folder("web");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (root / "web").string());
}

TEST(ProjectFolders, ListsFoldersAndLinksToFoldersByLowerCaseName) {
    test::TempHome home;
    test::TempDir elsewhere;
    const fs::path root = home.path() / "Quorvantis";
    // The names starting with a dot must not be listed. The last name ends in a byte that is not
    // UTF-8, which the listing has to replace.
    for (const char* name : {"b", "A", "Éb", "éa", ".hidden", ".quorfiles", ".screenshots", "bad\xff"})
        fs::create_directories(root / name);
    write_file(root / "c.txt", "not a folder");
    fs::create_directories(elsewhere.path() / "target");
    fs::create_directory_symlink(elsewhere.path() / "target", root / "zlink");
    fs::create_symlink(root / "c.txt", root / "filelink");
    fs::create_symlink(root / "missing", root / "dangling");

    const auto folders = list_project_folders();
    // Sorted by lower-case form: "A" counts as "a" and so precedes "b", and "é" comes after "z"
    // because its code is higher. The plain file, the link to it and the dangling link are
    // missing.
    EXPECT_EQ(names_of(folders), (std::vector<std::string>{"A", "b", "bad\xEF\xBF\xBD", "zlink", "éa", "Éb"}));
    for (const auto& f : folders) {
        // The replacement character appears in the path as well as the name, so the expected path
        // is built from text and not from the real folder name.
        if (f.name == "bad\xEF\xBF\xBD") EXPECT_EQ(f.path, (root / "bad").string() + "\xEF\xBF\xBD");
        else EXPECT_EQ(f.path, (root / f.name).string());
    }
    const nlohmann::json j = folders.front();
    EXPECT_EQ(j.dump(), R"({"name":"A","path":")" + (root / "A").string() + R"("})");
}

TEST(ProjectFolders, LowerCaseFormsUseFinalSigmaAndEqualFormsKeepTheFolderOrder) {
    test::TempHome home;
    const fs::path root = home.path() / "Quorvantis";
    // "ΑΣ Β" lower-cases to "ας β" (final sigma before the space), between "αα" and "ασ";
    // without the final-sigma rule it would be "ασ β", after "ασ", and without lower-casing
    // it would come first.
    for (const char* name : {"ασ", "ΑΣ Β", "αα", "Ab", "aB", "AB", "ab"}) fs::create_directories(root / name);
    // The size counts bytes, so this picks the four spellings of "ab"; the Greek names of two
    // letters take four bytes. All four share one lower-case form, so a stable sort must leave
    // them as the folder gives them.
    std::vector<std::string> same_form;
    for (const auto& n : folder_order(root))
        if (n.size() == 2 && (n[0] == 'a' || n[0] == 'A')) same_form.push_back(n);
    std::vector<std::string> expected = same_form;
    expected.push_back("αα");
    expected.push_back("ΑΣ Β");
    expected.push_back("ασ");
    EXPECT_EQ(names_of(list_project_folders()), expected);
}

TEST(ProjectFolders, WithoutAUsableHomeTheListingsUseTmpAndCreatingFails) {
    // An empty HOME must not make paths relative to the current folder: it counts as unset.
    test::TempDir cwd;
    // Declared after the temporary folder, so the old working folder is restored before that one
    // is removed.
    struct InFolder {
        explicit InFolder(const fs::path& p) : before(fs::current_path()) { fs::current_path(p); }
        ~InFolder() { fs::current_path(before); }
        fs::path before;
    } in_cwd(cwd.path());
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"HOME unset", std::nullopt}, {"HOME not UTF-8", "\xff"}, {"HOME empty", ""}};
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        HomeAs home(value);
        // /tmp/Quorvantis is shared and may hold anything, so only the start of each path is
        // checked, not which entries there are.
        for (const auto& f : list_project_folders()) EXPECT_EQ(f.path.rfind("/tmp/Quorvantis/", 0), 0u) << f.path;
        EXPECT_TRUE(fs::is_directory("/tmp/Quorvantis"));
        for (const auto& f : list_quorfiles()) EXPECT_EQ(f.path.rfind("/tmp/Quorvantis/.quorfiles/", 0), 0u) << f.path;
        // Creating does not share the listings' fallback to /tmp; it reports an error instead.
        auto r = create_project_folder("x");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Cannot determine home directory");
        // A relative "Quorvantis" made from an empty HOME would have appeared here.
        EXPECT_TRUE(fs::is_empty(cwd.path()));
    }
}

TEST(ReceivedFiles, NothingReceivedGivesAnEmptyListAndCreatesNothing) {
    test::TempHome home;
    EXPECT_TRUE(list_quorfiles().empty());
    EXPECT_FALSE(fs::exists(home.path() / "Quorvantis"));
    // A plain file in the folder's place counts as nothing received, not as an error.
    write_file(home.path() / "Quorvantis" / ".quorfiles", "a file where the folder belongs");
    EXPECT_TRUE(list_quorfiles().empty());
}

TEST(ReceivedFiles, NewestFirstWithLinksReportingThemselves) {
    test::TempHome home;
    test::TempDir elsewhere;
    const fs::path dir = home.path() / "Quorvantis" / ".quorfiles";
    write_file(dir / "1700000000-a.jpg", "aaaa");
    set_mtime(dir / "1700000000-a.jpg", 1000);
    write_file(dir / ".hidden", "h");
    set_mtime(dir / ".hidden", 3000);
    write_file(dir / "old.png", "old");
    // Half a second past -100 is still before 1970. The reported time is unsigned, so it is held
    // at 0 instead of wrapping to a huge number, and the file sorts last.
    set_mtime(dir / "old.png", -100, 500000000);
    fs::create_directories(dir / "sub");
    // The folder gets a later time than the listed files, so it would come first if folders were
    // not left out.
    set_mtime(dir / "sub", 4000);
    write_file(elsewhere.path() / "big.bin", std::string(5000, 'x'));
    set_mtime(elsewhere.path() / "big.bin", 9000);
    fs::create_symlink(elsewhere.path() / "big.bin", dir / "link.bin");
    // The link's own time is 2000 while its target has 9000. Following the link would put it at
    // the top of the list.
    set_mtime(dir / "link.bin", 2000, 0, false);
    fs::create_symlink(dir / "nothing", dir / "dangling");
    fs::create_directory_symlink(dir / "sub", dir / "dirlink");

    const auto files = list_quorfiles();
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> got;
    for (const auto& f : files) {
        got.emplace_back(f.name, f.modified, f.size);
        EXPECT_EQ(f.path, (dir / f.name).string());
    }
    // A symbolic link's own size is the length of the path it stores, so the target's 5000 bytes
    // must not appear.
    const auto link_size = static_cast<std::uint64_t>((elsewhere.path() / "big.bin").string().size());
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
                       {".hidden", 3000, 1},
                       {"link.bin", 2000, link_size},
                       {"1700000000-a.jpg", 1000, 4},
                       {"old.png", 0, 3},
                   }));
    // Keys come out in alphabetical order, the library's default, which fixes the expected text.
    const nlohmann::json j = files.front();
    EXPECT_EQ(j.dump(),
              R"({"modified":3000,"name":".hidden","path":")" + (dir / ".hidden").string() + R"(","size":1})");
}

TEST(ReceivedFiles, FilesOfTheSameSecondKeepTheFolderOrder) {
    test::TempHome home;
    const fs::path dir = home.path() / "Quorvantis" / ".quorfiles";
    for (int i = 0; i < 8; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
    // Later in the folder's order means later within the second too, so a sort on the full
    // time would turn the order around.
    const auto order = folder_order(dir);
    // File number i is placed i milliseconds into second 5000, so number 7 is the newest at 7 ms.
    // The listing compares whole seconds, sees eight equal times and must keep the folder's order.
    for (size_t i = 0; i < order.size(); ++i) set_mtime(dir / order[i], 5000, static_cast<long>(i) * 1000000);
    std::vector<std::string> got;
    for (const auto& f : list_quorfiles()) got.push_back(f.name);
    EXPECT_EQ(got, order);
}

}  // namespace
}  // namespace quor::commands
