/*
 * Tests two halves of one feature: taking "open folder" requests from a signal file in /tmp, and
 * installing the file manager script that writes them. A request is a folder path in a file named
 * after USER, which consume_open_folder_signal reads and the watcher turns into app events. The
 * installer tests cover when the script is needed and then run the shipped one for real, feeding
 * its output back into the consumer. Since /tmp is shared, USER is replaced before the signal path
 * is asked for.
 */
#include "commands/finder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/programs.h"
#include "testlib/env.h"
#include "testlib/fake_programs.h"
#include "testlib/files.h"
#include "testlib/jobs.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;

namespace quor {
namespace {

using test::EnvAs;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

// Stands for a different owner. Giving a file away takes privilege, so the case that uses it has
// to run as root.
constexpr uid_t kNobody = 65534;
// Relative to the home folder, where macOS keeps Finder services.
const char* const kWorkflow = "Library/Services/Open in Quorvantis.workflow";

struct UserAs : EnvAs {
    explicit UserAs(std::optional<std::string> value) : EnvAs("USER", std::move(value)) {}
};

// A user name of this test's own, so its signal file in /tmp is nobody else's.
std::string test_user() {
    // The process id separates test programs running at the same time and the counter separates
    // calls within one, giving names such as quor-test-4711-1 and quor-test-4711-2.
    static int n = 0;
    return "quor-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// Whatever the take left in /tmp besides the signal file itself.
std::vector<std::string> leftovers(const fs::path& signal) {
    // The added dot leaves out the signal file itself and matches names that extend it; rfind with
    // position 0 is a starts-with test.
    std::vector<std::string> out;
    const std::string prefix = signal.filename().string() + ".";
    for (const auto& e : fs::directory_iterator("/tmp"))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

TEST(OpenFolderSignal, FileNamesTheUserOrDefault) {
    {
        UserAs u("alice");
        EXPECT_EQ(open_folder_signal_path(), "/tmp/quorvantis-open-folder-alice");
    }
    // An unset USER and one that is not valid UTF-8 share the same fallback name.
    for (const std::optional<std::string>& v : {std::optional<std::string>(), std::optional<std::string>("b\xff")}) {
        UserAs u(v);
        EXPECT_EQ(open_folder_signal_path(), "/tmp/quorvantis-open-folder-default");
    }
}

// Whether the signal file is used up by the take or left where it is.
enum class Left { Gone, Stays };

// Both functions receive the temporary folder because its path is known only at run time. The
// write step plants the signal, and expected gives the folder the take should return, or nothing.
struct SignalCase {
    const char* what;
    std::function<void(const fs::path& signal, const fs::path& dir)> write;
    std::function<std::optional<std::string>(const fs::path& dir)> expected;
    Left left;
};

TEST(OpenFolderSignal, RequestsTable) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "my project");
    write_file(dir.path() / "file.txt", "x");
    const auto nothing = [](const fs::path&) { return std::optional<std::string>(); };
    // The inner lambda copies the string, since it is stored in the table and called long after
    // this one has returned.
    const auto text = [](std::string s) {
        return [s](const fs::path& signal, const fs::path&) { write_file(signal, s); };
    };
    // A readable file of the user's own is used up even when it names no folder; a link, another
    // owner's file, a folder or bytes that are not UTF-8 stay untouched. White space is trimmed at
    // the ends only, so two lines make one path with a line break inside, which names nothing.
    const std::vector<SignalCase> cases = {
        {"a folder with spaces around it",
         [](const fs::path& s, const fs::path& d) { write_file(s, "  \t" + (d / "my project").string() + "\n"); },
         [](const fs::path& d) { return std::optional<std::string>((d / "my project").string()); }, Left::Gone},
        {"a regular file", [](const fs::path& s, const fs::path& d) { write_file(s, (d / "file.txt").string()); },
         nothing, Left::Gone},
        {"a missing path", [](const fs::path& s, const fs::path& d) { write_file(s, (d / "gone").string()); }, nothing,
         Left::Gone},
        {"empty", text(""), nothing, Left::Gone},
        {"white space only", text(" \n\t \n"), nothing, Left::Gone},
        {"two folders on two lines",
         [](const fs::path& s, const fs::path& d) {
             write_file(s, (d / "my project").string() + "\n" + (d / "my project").string() + "\n");
         },
         nothing, Left::Gone},
        {"not UTF-8", text("/tmp\xff"), nothing, Left::Stays},
        {"a link to a request",
         [](const fs::path& s, const fs::path& d) {
             // The target is a valid request of the user's own, so only the link itself can be the
             // reason for refusing it.
             write_file(d / "planted", (d / "my project").string());
             fs::create_symlink(d / "planted", s);
         },
         nothing, Left::Stays},
        {"another user's file",
         [](const fs::path& s, const fs::path& d) {
             write_file(s, (d / "my project").string());
             // A group of -1 leaves the group as it is, so the owner is the only thing that
             // changes.
             ASSERT_EQ(::chown(s.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
         },
         nothing, Left::Stays},
        {"a folder in its place", [](const fs::path& s, const fs::path&) { fs::create_directory(s); }, nothing,
         Left::Stays},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case gives it a signal path of its own, so a file left by one case
        // cannot be taken for the next one's request.
        UserAs user(test_user());
        const fs::path signal = open_folder_signal_path();
        c.write(signal, dir.path());
        EXPECT_EQ(consume_open_folder_signal(), c.expected(dir.path()));
        // symlink_status looks at the link rather than its target, so a link left in place counts
        // as present.
        EXPECT_EQ(fs::exists(fs::symlink_status(signal)), c.left == Left::Stays);
        // A file left in place is left at every later poll too.
        if (c.left == Left::Stays) {
            EXPECT_EQ(consume_open_folder_signal(), std::nullopt);
            EXPECT_TRUE(fs::exists(fs::symlink_status(signal)));
        }
        EXPECT_TRUE(leftovers(signal).empty());
        // The signal may be a folder by now, or a link, of which only the link is removed.
        fs::remove_all(signal);
    }
    UserAs user(test_user());
    EXPECT_EQ(consume_open_folder_signal(), std::nullopt);  // no file at all
}

TEST(OpenFolderSignal, WatcherEmitsEachRequestUntilStopped) {
    test::TempDir dir;
    UserAs user(test_user());
    const fs::path signal = open_folder_signal_path();
    auto app = std::make_shared<test::RecordingApp>();
    // Declared last, so that on an early return the thread is stopped and joined before the app,
    // USER and the folder are torn down. The short intervals keep the test fast.
    std::jthread watcher([app](std::stop_token stop) { watch_open_folder_signal(app, stop, 5ms, 5ms); });

    // Joining an empty name gives the path a trailing slash, and the payload checked below keeps
    // it: a request is trimmed but not normalised.
    write_file(signal, (dir.path() / "").string());
    // The first request must be seen before the second is written, or the second could overwrite
    // it in the same file and only one event would come.
    ASSERT_TRUE(app->wait_for_event("open-folder"));
    fs::create_directories(dir.path() / "second");
    write_file(signal, (dir.path() / "second").string() + "\n");
    ASSERT_TRUE(app->wait_until([](const std::vector<test::Event>& evs) { return evs.size() == 2; }));
    watcher.request_stop();
    // Once the thread has ended no further event can arrive, so the count of two is final.
    watcher.join();

    const auto events = app->events_named("open-folder");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, (dir.path() / "").string());
    EXPECT_EQ(events[1].payload, (dir.path() / "second").string());
    EXPECT_FALSE(fs::exists(signal));
}

TEST(FinderAction, InstallerRunsOnlyWhenTheWorkflowIsMissingAndTheScriptShips) {
    test::TempDir home, resources, bare;
    const fs::path script = resources.path() / "assets/install-finder-action.sh";
    write_file(script, "exit 0\n");

    EXPECT_EQ(finder_installer_to_run(home.path(), resources.path()), script);
    EXPECT_EQ(finder_installer_to_run(std::nullopt, resources.path()), script);  // no home: no check
    EXPECT_EQ(finder_installer_to_run(home.path(), bare.path()), std::nullopt);
    // An empty resource folder means that no script can be found, so there is nothing to run.
    EXPECT_EQ(finder_installer_to_run(home.path(), fs::path()), std::nullopt);
    // On this desktop the file manager's script is the action; a workflow folder means nothing.
    fs::create_directories(home.path() / kWorkflow);
    EXPECT_EQ(finder_installer_to_run(home.path(), resources.path()), script);
    {
        // XDG_DATA_HOME decides where the installed script is looked for, and the setting lasts
        // only for this block.
        EnvAs data("XDG_DATA_HOME", (home.path() / "data").string());
        write_file(home.path() / "data/nautilus/scripts/Open in Quorvantis", "");
        EXPECT_EQ(finder_installer_to_run(home.path(), resources.path()), std::nullopt);
    }
    // With the variable unset the search falls back to .local/share in the home folder. The script
    // written under "data" no longer counts, so the installer is wanted again until the new
    // location has one.
    EnvAs data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(finder_installer_to_run(home.path(), resources.path()), script);
    write_file(home.path() / ".local/share/nautilus/scripts/Open in Quorvantis", "");
    EXPECT_EQ(finder_installer_to_run(home.path(), resources.path()), std::nullopt);
}

TEST(FinderAction, ShippedInstallerWritesOnlyTheFileManagerScript) {
    test::TempHome home;
    EnvAs data("XDG_DATA_HOME", std::nullopt);
    // The source tree serves as the resource folder, so the installer that runs is the one that
    // ships.
    test::RecordingApp app(QUOR_SOURCE_DIR);
    test::Jobs jobs;
    ASSERT_TRUE(install_finder_action(app, jobs.starter()));
    // The installer runs as a background job; the files it makes can be checked only after it has
    // ended.
    jobs.join();
    EXPECT_FALSE(fs::exists(home.path() / "Library")) << "a Finder folder in a Linux home";
    // The next launch finds the script and installs nothing.
    EXPECT_FALSE(install_finder_action(app, jobs.starter()));
    EXPECT_EQ(jobs.started(), 1u);

    // The file-manager script is the request writer: run on a folder, it leaves the request.
    const fs::path action = home.path() / ".local/share/nautilus/scripts/Open in Quorvantis";
    ASSERT_TRUE(fs::exists(action));
    test::TempDir dir;
    fs::create_directories(dir.path() / "a folder");
    UserAs user(test_user());
    // The folder is passed by a relative name with a space in it, so the script has to quote it
    // properly and write an absolute path for the consumer to accept it.
    ASSERT_EQ(std::system(("cd '" + dir.path().string() + "' && '" + action.string() + "' 'a folder'").c_str()), 0);
    // canonical resolves links in the temporary folder's own path, which the script's answer is
    // expected to have resolved too.
    EXPECT_EQ(consume_open_folder_signal(), fs::canonical(dir.path() / "a folder").string());
}

// Nothing is asserted: the test passes if each call returns instead of throwing or ending the
// process. It covers a script that prints and exits with 3, a missing script and a missing bash.
TEST(FinderAction, InstallerFailuresAreSilent) {
    test::FakePrograms dir;  // a folder of its own, and the program table put back
    write_file(dir.path() / "fails.sh", "echo noise; echo more >&2; exit 3\n");
    run_finder_installer(dir.path() / "fails.sh");
    run_finder_installer(dir.path() / "missing.sh");
    programs().bash = (dir.path() / "no-bash").string();
    run_finder_installer(dir.path() / "fails.sh");
}

}  // namespace
}  // namespace quor
