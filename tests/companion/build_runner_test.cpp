// The build runner with the fake toolchain: xcodebuild under a real login shell, the product
// search, install, bundle identifier and launch, cancel, and the end of a build (lines, events,
// final state).
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_test_support.h"
#include "companion/build/runner.h"
#include "testlib/recording_app.h"

namespace quor::companion::build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BuildHome;
using test::RecordingApp;

const std::string kToken(64, 'c');
const std::string kDevice = "00008030-0000-4000-8000-00000000000A";
// Built from `kDevice`, so it must stay below it: constants in one file are initialised in the
// order they are defined. The `id=` piece is what makes a build go on to install.
const std::string kDeviceDestination = "platform=iOS,id=" + kDevice;

// A build as POST /build leaves it: the state marked running, the job ready for build_task.
struct StartedBuild {
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    CompanionState state = CompanionState::create_for_test(kToken, {}, app);
    // Subscribed before the build starts, so the lines can be read after `build_task` has
    // returned.
    broadcast::Receiver<std::string> rx = state.build_log_sender().subscribe();
    std::stop_source cancel;
    // Must stay the last member. Its initialiser runs `mark_running`, which uses `state` and
    // `cancel`, and members are constructed in the order they are declared.
    BuildJob job;

    StartedBuild(const std::string& project, const std::string& destination, const std::string& scheme = "App")
        : job(mark_running(project, destination, scheme)) {}

    BuildJob mark_running(const std::string& project, const std::string& destination, const std::string& scheme) {
        auto g = state.lock();
        g->build_active = true;
        g->build_label = scheme + " @ " + project;
        // A copied `stop_source` shares its stop state, so a stop requested through the state or
        // through `cancel` reaches the token in the job.
        g->build_cancel_sender = cancel;
        // The job takes the number just stored in the state, so the two match until another build
        // raises it. The lock is still held while the job is put together.
        return BuildJob{"-project", project + "/App.xcodeproj", scheme,           destination,
                        state,      cancel.get_token(),         ++g->build_number};
    }

    // The channel's lines up to and including the end sentinel.
    std::vector<std::string> lines_until_done(std::chrono::seconds timeout = 20s) {
        // On a timeout this returns what has arrived so far, so a build that never ends shows up
        // as a failed comparison in the caller instead of a hung test.
        std::vector<std::string> out;
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            auto r = rx.recv_for(100ms);
            // Nothing within 100 ms is no error: the loop goes round again until the deadline.
            if (!r.has_item()) continue;
            out.push_back(*r.item);
            // Matches on the prefix because the sentinel carries the result after a colon,
            // `success` or `failure`.
            if (r.item->starts_with("__BUILD_DONE__")) break;
        }
        return out;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : app->events_named("debug-log")) out.push_back(e.payload.value("message", ""));
        return out;
    }
};

// The last `n` lines.
std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t n) {
    // `min` keeps the start inside the vector: asking for 4 lines of 2 gives both.
    return {v.end() - std::min(n, v.size()), v.end()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    // A newline ends a line rather than starting another, so "a\n\nb\n" gives "a", "" and "b",
    // with no empty line at the end.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t nl = text.find('\n', start);
        // Without a newline `nl` is `npos` and the length comes out huge; `substr` cuts it off at
        // the end of the text.
        out.push_back(text.substr(start, nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

TEST(BuildRunner, DestinationPieces) {
    EXPECT_EQ(device_id("platform=iOS,id=ABC"), "ABC");
    // With two ids the first one wins.
    EXPECT_EQ(device_id("id=A,id=B"), "A");
    // An empty id is still an id: callers get an empty string here, not `nullopt`.
    EXPECT_EQ(device_id("platform=iOS,id="), "");
    // The pieces are matched exactly, so a space after the comma hides the id.
    EXPECT_EQ(device_id("platform=iOS, id=ABC"), std::nullopt);
    EXPECT_EQ(device_id("generic/platform=iOS"), std::nullopt);
}

TEST(BuildRunner, XcodebuildGetsItsArgumentsAsValuesNeverAsShellText) {
    BuildHome home;
    // The folder name holds both kinds of quotes, a command substitution and backticks; the scheme
    // below adds a `;`. Pasted into a shell command, they would split the arguments or run
    // something.
    const std::string project = home.project_folder("it's $(touch pwned) `x` \"q\"");
    StartedBuild b(project, "generic/platform=iOS", "My App; rm -rf ~");
    home.set("fake-xcodebuild/no-product");
    build_task(b.job);
    EXPECT_EQ(tail(b.lines_until_done(), 2),
              (std::vector<std::string>{"\x1b[32m=== BUILD SUCCEEDED ===\x1b[0m", "__BUILD_DONE__:success"}));
    const std::string derived = (home.path() / "Library/Caches/quorvantis-build").string();
    // The whole list is compared in order, so an argument that was split, unquoted or expanded on
    // its way through the login shell fails here.
    EXPECT_EQ(
        lines_of(home.read("fake-xcodebuild/build.args")),
        (std::vector<std::string>{"-project", project + "/App.xcodeproj", "-scheme", "My App; rm -rf ~", "-destination",
                                  "generic/platform=iOS", "-derivedDataPath", derived, "-allowProvisioningUpdates",
                                  "-skipPackagePluginValidation", "-skipMacroValidation", "--"}));
    EXPECT_FALSE(fs::exists(home.path() / "pwned"));
    // The fake creates this file when it is called, so its absence shows that neither an install
    // nor a launch was tried.
    EXPECT_FALSE(fs::exists(home.path() / "fake-xcrun/calls"));
    EXPECT_NE(home.diag().find("[build:run] No device ID — skipping install\n"), std::string::npos);
    EXPECT_EQ(b.messages().back(), "Build target: generic/platform=iOS (install: no — compile only)");
}

TEST(BuildRunner, EndsEachWayWithItsLinesEventsAndState) {
    struct Case {
        const char* name;
        // An entry is a path under the home, optionally followed by `:` and the file's content.
        // "fake-xcodebuild/mode:fail" writes "fail" into `fake-xcodebuild/mode`; an entry without
        // a colon makes an empty file.
        std::vector<std::string> steer;  // fake files to create
        std::string destination;
        std::vector<std::string> last_lines;
        std::string xcrun_calls;  // after the listing
        std::string result;
    };
    // Ends in `|` because the app's path comes next. The path differs with the temporary home, so
    // the cases add "APP\n" and the loop below puts `APP` in place of the real path.
    const std::string install = "devicectl|device|install|app|--device|" + kDevice + "|";
    const std::string launch = "devicectl|device|process|launch|--device|" + kDevice + "|com.example.App\n";
    const std::string installing = "\x1b[36m[install] Installing on device...\x1b[0m";
    const std::string succeeded = "\x1b[32m=== BUILD SUCCEEDED ===\x1b[0m";
    const std::string failed = "\x1b[31m=== BUILD FAILED ===\x1b[0m";
    // A failed install turns a good compile into a failed build, while a missing bundle identifier
    // merely leaves out the launch. That third case lists the lines on both sides of the install,
    // so a launch line would break the match.
    const std::vector<Case> cases = {
        {"installed and launched",
         {},
         kDeviceDestination,
         {installing, "\x1b[36m[launch] Launching com.example.App...\x1b[0m", succeeded, "__BUILD_DONE__:success"},
         install + "APP\n" + launch,
         "success"},
        {"install fails",
         {"fake-xcrun/install-fails"},
         kDeviceDestination,
         {installing, "\x1b[31m[install] Failed: ERROR: The device is locked.\x1b[0m", failed,
          "__BUILD_DONE__:failure"},
         install + "APP\n",
         "failure"},
        {"no bundle identifier: no launch",
         {"fake-xcodebuild/no-identifier"},
         kDeviceDestination,
         {"** BUILD SUCCEEDED **", installing, succeeded, "__BUILD_DONE__:success"},
         install + "APP\n",
         "success"},
        {"build fails",
         {"fake-xcodebuild/mode:fail"},
         kDeviceDestination,
         {failed, "__BUILD_DONE__:failure"},
         "",
         "failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, so that neither the steering files nor the recorded calls
        // carry over into the next one.
        BuildHome home;
        for (const std::string& s : c.steer) {
            // Without a colon `colon` is `npos`, and `substr(0, npos)` keeps the whole entry as
            // the path.
            const auto colon = s.find(':');
            home.set(s.substr(0, colon), colon == std::string::npos ? "" : s.substr(colon + 1));
        }
        StartedBuild b(home.project_folder(), c.destination);
        build_task(b.job);
        std::vector<std::string> lines = b.lines_until_done();
        // Standard-error lines interleave freely with the others; compare the rest in order.
        std::erase(lines, "\x1b[31merror: something went wrong\x1b[0m");
        EXPECT_EQ(tail(lines, c.last_lines.size()), c.last_lines);
        std::string calls = home.read("fake-xcrun/calls");
        const std::string app_path = home.products() + "/App.app";
        // Searching from the start again is fine: `APP` does not contain the path, so each
        // replacement leaves one match fewer and the loop ends.
        for (auto at = calls.find(app_path); at != std::string::npos; at = calls.find(app_path))
            calls.replace(at, app_path.size(), "APP");
        EXPECT_EQ(calls, c.xcrun_calls);

        auto g = b.state.lock();
        EXPECT_FALSE(g->build_active);
        EXPECT_EQ(g->build_result, c.result);
        // The label is gone by the end, yet the events below still carry it, so the task has to
        // read it before clearing the state.
        EXPECT_FALSE(g->build_label);
        EXPECT_FALSE(g->build_cancel_sender);
        g.unlock();

        const bool ok = c.result == "success";
        auto activity = b.app->events_named("mobile-activity");
        // Exactly one event per build. This is an ASSERT because the lines below index into the
        // list.
        ASSERT_EQ(activity.size(), 1u);
        EXPECT_EQ(activity[0].payload["detail"], "App @ " + home.path().string() + "/app");
        EXPECT_EQ(activity[0].payload["method"], "BUILD");
        EXPECT_EQ(activity[0].payload["path"], ok ? "/build → SUCCEEDED" : "/build → FAILED");
        EXPECT_EQ(activity[0].payload["status"], ok ? 200 : 500);
        std::vector<std::string> expected = {std::string("Build ") + (ok ? "SUCCESS" : "FAILURE") + ": App @ " +
                                             home.path().string() + "/app"};
        // The messages come in a fixed order: the result, the error detail if the build failed,
        // then the target. xcodebuild and install failures share this one detail text.
        if (!ok) expected.push_back("Build error detail: xcodebuild or install step failed");
        expected.push_back("Build target: " + kDeviceDestination + " (install: yes)");
        EXPECT_EQ(b.messages(), expected);
    }
}

void make_app(const fs::path& dir, std::chrono::seconds age) {
    fs::create_directories(dir);
    // One `Key=value` line stands in for a property list. The identifier follows the folder's
    // name: `Stale.app` becomes `com.example.Stale`.
    test::write_file(dir / "Info.plist", "CFBundleIdentifier=com.example." + dir.stem().string() + "\n");
    const auto then = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
    // Set after `Info.plist` is written, because creating a file inside a folder renews the
    // folder's modification time and would undo the age. Both the access and the modification time
    // are set.
    timeval times[2] = {{secs, 0}, {secs, 0}};
    ::utimes(dir.c_str(), times);
}

// The products folder is shared by every build of every project: an app another build left
// there must never be installed on the phone as this build's.
TEST(BuildRunner, FallbackAppOnlyWhenThisBuildMadeIt) {
    {
        BuildHome home;
        // The scheme is `App` but the product is `Product.app`, so looking for the scheme's name
        // finds nothing and the search has to fall back. The hour-old `Stale.app` must be passed
        // over.
        home.set("fake-xcodebuild/product-name", "Product");
        make_app(fs::path(home.products()) / "Stale.app", 3600s);
        StartedBuild b(home.project_folder(), kDeviceDestination);
        build_task(b.job);
        EXPECT_EQ(tail(b.lines_until_done(), 1), std::vector<std::string>{"__BUILD_DONE__:success"});
        const std::string calls = home.read("fake-xcrun/calls");
        EXPECT_NE(calls.find(home.products() + "/Product.app"), std::string::npos) << calls;
        EXPECT_NE(calls.find("com.example.Product"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("Stale"), std::string::npos) << calls;
    }
    {
        BuildHome home;
        // This build makes no app, which leaves the old one as the sole candidate. The build must
        // then succeed without installing anything.
        home.set("fake-xcodebuild/no-product");
        make_app(fs::path(home.products()) / "Stale.app", 3600s);
        StartedBuild b(home.project_folder(), kDeviceDestination);
        build_task(b.job);
        EXPECT_EQ(tail(b.lines_until_done(), 1), std::vector<std::string>{"__BUILD_DONE__:success"});
        EXPECT_FALSE(fs::exists(home.path() / "fake-xcrun/calls"));
        EXPECT_NE(home.diag().find("[build:run] No .app found in build products — build-only success\n"),
                  std::string::npos);
    }
    {
        // The scheme's own app is the one, wherever the listing puts it.
        BuildHome home;
        home.set("fake-xcodebuild/no-product");
        // The scheme's app is an hour old and `Other.app` is brand new, so the name has to count
        // for more than the age.
        make_app(fs::path(home.products()) / "App.app", 3600s);
        make_app(fs::path(home.products()) / "Other.app", 0s);
        StartedBuild b(home.project_folder(), kDeviceDestination);
        build_task(b.job);
        b.lines_until_done();
        const std::string calls = home.read("fake-xcrun/calls");
        EXPECT_NE(calls.find(home.products() + "/App.app"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("Other"), std::string::npos) << calls;
    }
}

TEST(BuildRunner, ASpawnFailureIsABuildError) {
    BuildHome home;
    // xcodebuild is started through bash, so a missing bash is what makes the spawn fail, although
    // the message names xcodebuild. `BuildHome` restores the program table when it is destroyed.
    programs().bash = (home.path() / "no-such-bash").string();
    StartedBuild b(home.project_folder(), kDeviceDestination);
    build_task(b.job);
    // The whole output is compared: a spawn failure gives its own error line in place of the usual
    // BUILD FAILED one.
    EXPECT_EQ(
        b.lines_until_done(),
        (std::vector<std::string>{"\x1b[31mBuild error: Failed to spawn xcodebuild: No such file or directory\x1b[0m",
                                  "__BUILD_DONE__:failure"}));
    // Index 1 is the detail, between the result and the target.
    EXPECT_EQ(b.messages()[1], "Build error detail: Failed to spawn xcodebuild: No such file or directory");
}

// xcodebuild's children hold its pipes: a cancel that killed xcodebuild alone would leave the
// forwarders waiting for them, and the build would never end.
TEST(BuildRunner, CancelEndsTheWholeBuildAtOnce) {
    BuildHome home;
    home.set("fake-xcodebuild/mode", "hang");
    StartedBuild b(home.project_folder(), kDeviceDestination);
    // `build_task` blocks until the build ends, so it needs its own thread here, with its own copy
    // of the job.
    std::thread task([job = b.job] { build_task(job); });
    std::vector<std::string> before;
    // Waits for the fake's first line, so that the cancel meets an xcodebuild that is really
    // running and not one still being started.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        auto r = b.rx.recv_for(100ms);
        if (r.has_item()) before.push_back(*r.item);
        if (!before.empty() && before.back() == "Compiling App") break;
    }
    ASSERT_EQ(before, std::vector<std::string>{"Compiling App"});

    const auto cancelled_at = std::chrono::steady_clock::now();
    b.cancel.request_stop();
    // If the build does not end within 10 seconds, the list comes back without the sentinel and
    // the comparison below fails.
    const std::vector<std::string> after = b.lines_until_done(10s);
    const auto took = std::chrono::steady_clock::now() - cancelled_at;
    task.join();
    // A cancelled build still counts as a failure: the extra line comes first, then the usual
    // failed ending.
    EXPECT_EQ(after, (std::vector<std::string>{"\x1b[33m=== BUILD CANCELLED ===\x1b[0m",
                                               "\x1b[31m=== BUILD FAILED ===\x1b[0m", "__BUILD_DONE__:failure"}));
    std::cerr << "cancel to end of build: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    EXPECT_EQ(b.state.lock()->build_result, "failure");
}

// A cancel frees the slot at once; the cancelled task's end must leave the newer build's
// state alone.
TEST(BuildRunner, AnOlderTaskLeavesANewerBuildsStateAlone) {
    BuildHome home;
    home.set("fake-xcodebuild/mode", "fail");
    StartedBuild b(home.project_folder(), "generic/platform=iOS");
    std::stop_source newer;
    {
        // Plays the part of a newer build taking the slot: the state's number moves on while
        // `b.job` keeps the old one, and that difference is how the old task can tell that the
        // state is no longer its own.
        auto g = b.state.lock();
        g->build_label = "Newer @ /elsewhere";
        g->build_cancel_sender = newer;
        ++g->build_number;
    }
    build_task(b.job);
    auto g = b.state.lock();
    EXPECT_TRUE(g->build_active);
    EXPECT_EQ(g->build_label, "Newer @ /elsewhere");
    ASSERT_TRUE(g->build_cancel_sender);
    // Stopping through the stored source must reach `newer`, which proves that it is still the
    // newer build's source and not merely some source.
    g->build_cancel_sender->request_stop();
    EXPECT_TRUE(newer.stop_requested());
    // The old task's report carries the label of that moment.
    EXPECT_EQ(b.messages().front(), "Build FAILURE: Newer @ /elsewhere");
}

TEST(BuildRunner, DerivedDataUnderHomeOrTmp) {
    BuildHome home;
    EXPECT_EQ(derived_data_dir(), home.path().string() + "/Library/Caches/quorvantis-build");
    // The byte 0xFF never occurs in valid UTF-8, so this home cannot be used as text and the path
    // falls back to `/tmp`.
    setenv("HOME", "/home/\xff", 1);
    EXPECT_EQ(derived_data_dir(), "/tmp/Library/Caches/quorvantis-build");
}

}  // namespace
}  // namespace quor::companion::build
