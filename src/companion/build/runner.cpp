/*
 * Carries one build job to its end on the calling thread: it spawns xcodebuild through a login
 * shell, lets two extra threads copy its pipes to the build log, and waits for the exit or a
 * cancel. Results travel as an Outcome, where Error means the shell could not be spawned, and
 * Failed covers a failed build, a failed install and a cancel alike. The last step turns the
 * Outcome into log lines, desktop events and the shared build state, which it overwrites under the
 * state's lock and only while the build number still matches.
 */
#include "companion/build/runner.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "companion/build/detect.h"
#include "companion/build/log.h"
#include "companion/build/text.h"
#include "companion/http/activity.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/programs.h"

namespace quor::companion::build {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Positional parameters instead of text: nothing from a request is ever parsed by the shell,
// and `exec` makes xcodebuild the process a kill reaches.
constexpr const char* kShellCommand = "exec xcodebuild \"$@\"";

const std::string kCancelledLine = "\x1b[33m=== BUILD CANCELLED ===\x1b[0m";

void run_log(const std::string& line) { diag("[build:run] " + line + "\n"); }

// Only for the command shown in the log: quotes inside the text are left as they are, and the real
// arguments go to the process as a vector.
std::string single_quoted(const std::string& s) { return "'" + s + "'"; }

// Decides whether wait_build_or_cancel looks at the exit or the cancel first, by the lowest bit of
// a random number. Each thread has its own generator, so no lock is needed.
bool coin() {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return gen() & 1;
}

// Install, bundle identifier and launch of a found app.
Outcome install_and_launch(const std::string& app_path, const std::string& udid, BuildLogSender& log) {
    run_log("Installing " + app_path + " on device " + text::clip(udid));
    log.send("\x1b[36m[install] Installing on device...\x1b[0m");
    proc::Options install;
    install.argv = {programs().xcrun, "devicectl", "device", "install", "app", "--device", udid, app_path};
    auto installed = proc::run(install);
    // An error here has only a message, which goes to the diagnostic log. A tool that did run is
    // judged further down by its status and signal, and its stderr is then shown in the build log.
    if (!installed) {
        diag("[build:install] Failed to run devicectl: " + installed.error() + "\n");
        return {Outcome::Kind::Failed, {}};
    }
    const std::string out = text::lossy_utf8(installed->out), errors = text::lossy_utf8(installed->err);
    diag("[build:install] status=" + exit_status_text(installed->status, installed->signal) + ", stdout=" + out +
         ", stderr=" + errors + "\n");
    // Status and signal are separate values, so both must be good: a tool ended by a signal counts
    // as failed whatever its status reads.
    if (!installed->success() || installed->signal != 0) {
        log.send("\x1b[31m[install] Failed: " + std::string(text::trim(errors)) + "\x1b[0m");
        return {Outcome::Kind::Failed, {}};
    }

    proc::Options plist;
    plist.argv = {programs().plistbuddy, "-c", "Print :CFBundleIdentifier", app_path + "/Info.plist"};
    auto read = proc::run(plist);
    // Without a bundle identifier there is nothing to launch; the install itself succeeded.
    if (!read || !read->success() || read->signal != 0) return {Outcome::Kind::Succeeded, {}};
    // The tool ends its output with a newline, which must not become part of the identifier passed
    // to the launch command.
    const std::string bundle_id = std::string(text::trim(text::lossy_utf8(read->out)));

    run_log("Launching " + bundle_id + " on device " + text::clip(udid));
    log.send("\x1b[36m[launch] Launching " + bundle_id + "...\x1b[0m");
    proc::Options launch;
    launch.argv = {programs().xcrun, "devicectl", "device", "process", "launch", "--device", udid, bundle_id};
    auto launched = proc::run(launch);
    // The app is already on the device, so a launch that fails is only logged and the outcome
    // stays Succeeded.
    if (!launched) diag("[build:launch] Failed: " + launched.error() + "\n");
    else
        diag("[build:launch] status=" + exit_status_text(launched->status, launched->signal) +
             ", stderr=" + text::lossy_utf8(launched->err) + "\n");
    return {Outcome::Kind::Succeeded, {}};
}

std::string outcome_form(const Outcome& o) {
    switch (o.kind) {
        case Outcome::Kind::Succeeded:
            return "Ok(true)";
        case Outcome::Kind::Failed:
            return "Ok(false)";
        case Outcome::Kind::Error:
            return "Err(" + quoted_form(o.error) + ")";
    }
    return {};
}

}  // namespace

// Walks the pieces from left to right: "platform=iOS,id=ABC" drops "platform=iOS" and gives "ABC".
// A piece must begin with "id=" exactly, so one with a space after the comma does not match. A
// bare "id=" gives an empty string, not nullopt.
std::optional<std::string> device_id(std::string_view destination) {
    for (;;) {
        const std::size_t comma = destination.find(',');
        const std::string_view piece = destination.substr(0, comma);
        if (piece.starts_with("id=")) return std::string(piece.substr(3));
        if (comma == std::string_view::npos) return std::nullopt;
        destination.remove_prefix(comma + 1);
    }
}

// The folder is the same for every project, so products of different projects can lie side by side
// in it; find_product has to check an app's age for that reason.
std::string derived_data_dir() {
    return paths::workspace_home().value_or("/tmp").string() + "/Library/Caches/quorvantis-build";
}

// The order matters beyond xcodebuild: run_xcodebuild quotes the values at indexes 1, 3, 5 and 7
// when it logs the command, so an argument added before them must be matched there.
std::vector<std::string> xcodebuild_args(const std::string& flag, const std::string& project, const std::string& scheme,
                                         const std::string& derived_data) {
    return {flag,
            project,
            "-scheme",
            scheme,
            "-destination",
            std::string(kGenericDestination),
            "-derivedDataPath",
            derived_data,
            "-allowProvisioningUpdates",
            "-skipPackagePluginValidation",
            "-skipMacroValidation"};
}

std::vector<std::string> login_shell_argv(const std::vector<std::string>& args) {
    // With -c, bash takes the first word after the command text as $0 and the rest as $1 onwards.
    // The "xcodebuild" at the end fills $0; without it the project flag would be lost from "$@".
    std::vector<std::string> argv = {programs().bash, "-l", "-c", kShellCommand, "xcodebuild"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::optional<std::string> find_product(const fs::path& products, const std::string& scheme, std::time_t built_since) {
    const std::string app_name = scheme + ".app";
    const std::string shown = text::clip(scheme) + ".app";  // in the log: the scheme's first bytes
    run_log("Phase 2 — looking for " + shown + " in " + text::lossy_utf8(products.native()));
    std::error_code ec;
    fs::directory_iterator it(products, ec);
    if (ec) {
        run_log("Failed to read build products: " + ec.message());
        run_log("No .app found in build products — build-only success");
        return std::nullopt;
    }
    std::optional<std::string> exact, fallback;
    // An exact name ends the search at once and is taken whatever its age, as an unchanged app
    // need not be written again. Other apps are only remembered, since the exact one may still
    // come later in the listing. An error while stepping ends the loop but keeps what was found.
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = text::lossy_utf8(it->path().filename().native());
        const std::string path = text::lossy_utf8(it->path().native());
        if (name == app_name) {
            exact = path;
            break;
        }
        if (fallback || !name.ends_with(".app")) continue;
        struct stat st {};
        // Both times are whole seconds and the comparison includes equality, so an app written in
        // the very second the build started still counts. One that cannot be examined is passed
        // over.
        if (::stat(it->path().c_str(), &st) == 0 && st.st_mtim.tv_sec >= built_since) fallback = path;
        else run_log("Ignoring " + name + ": not made by this build");
    }
    if (exact) {
        run_log("Found exact match: " + shown);
        return exact;
    }
    if (fallback) {
        run_log("WARNING: " + shown + " not found, falling back to " + optional_form(fallback));
        return fallback;
    }
    run_log("No .app found in build products — build-only success");
    return std::nullopt;
}

Race wait_build_or_cancel(proc::Child& child, const std::stop_token& cancel) {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
    // Declared after the mutex, the condition variable and the flag, so it is destroyed before
    // them; its destructor waits for a callback running on another thread, which therefore never
    // touches dead locals.
    std::stop_callback on_cancel(cancel, [&] {
        {
            std::lock_guard lock(mu);
            fired = true;
        }
        cv.notify_all();
    });
    // A cancel sender dropped without firing counts as a cancel too.
    auto cancelled = [&] { return cancel.stop_requested() || !cancel.stop_possible(); };
    // The cancel wakes us at once; the child's exit is polled with a short, growing interval,
    // since a child handle can only be waited on by its owner.
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (coin()) {
            if (cancelled()) return Race::Cancelled;
            if (child.exited()) return Race::Exited;
        } else {
            if (child.exited()) return Race::Exited;
            if (cancelled()) return Race::Cancelled;
        }
        std::unique_lock lock(mu);
        // The flag is set under the same mutex, so a cancel that arrives just before the wait is
        // seen by the predicate and not slept through. The loop then decides by asking the token
        // and the child again.
        cv.wait_for(lock, step, [&] { return fired; });
        // The waits run 1, 2, 4, 8, 16 and then 25 ms, so a quick failure is noticed soon and a
        // long build costs few wakeups.
        step = std::min(step * 2, std::chrono::milliseconds(25));
    }
}

Outcome run_xcodebuild(const BuildJob& job) {
    // Taken before the spawn, so that whatever this build writes is no older than it; find_product
    // relies on that.
    const std::time_t started = std::time(nullptr);
    BuildLogSender log = job.state.build_log_sender();
    const std::optional<std::string> udid = device_id(job.destination);
    run_log("Phase 1 — xcodebuild " + job.flag + " " + quoted_form(text::clip(job.project)) + " -scheme " +
            quoted_form(text::clip(job.scheme)) + " -destination " + quoted_form(std::string(kGenericDestination)) +
            " -allowProvisioningUpdates");
    const std::string derived = derived_data_dir();
    const std::vector<std::string> args = xcodebuild_args(job.flag, job.project, job.scheme, derived);
    std::string shown = "xcodebuild";
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The values in the list made by xcodebuild_args: project, scheme, destination and derived
        // data folder. The rest are flags and are shown bare.
        const bool value = i == 1 || i == 3 || i == 5 || i == 7;
        shown += " " + (value ? single_quoted(text::clip(args[i])) : args[i]);
    }
    run_log("Shell cmd: " + shown);

    proc::Options o;
    o.argv = login_shell_argv(args);
    auto spawned = proc::Child::spawn(o);
    if (!spawned) {
        run_log("ERROR: Failed to spawn xcodebuild: " + spawned.error());
        return {Outcome::Kind::Error, "Failed to spawn xcodebuild: " + spawned.error()};
    }
    proc::Child child = std::move(spawned.value());
    run_log("xcodebuild spawned with PID: Some(" + std::to_string(child.pid()) + ")");

    // The forwarders borrow the child's pipe ends; the child handle outlives both threads.
    std::thread out_forwarder(forward_build_stdout, child.stdout_fd(), log);
    // Each pipe has its own reader, because a child that fills a pipe nobody reads would block and
    // never exit.
    std::thread err_forwarder(forward_build_stderr, child.stderr_fd(), log);
    // Must run on every path that returns from here on: destroying a std::thread that was not
    // joined ends the whole program.
    auto join_forwarders = [&] {
        out_forwarder.join();
        err_forwarder.join();
    };

    if (wait_build_or_cancel(child, job.cancel) == Race::Cancelled) {
        // With its group: xcodebuild's children hold its pipes too.
        if (child.kill(SIGKILL, /*group=*/true)) child.wait();
        log.send(kCancelledLine);
        // Joined only after the kill, as the forwarders would otherwise keep reading from a build
        // that is still running.
        join_forwarders();
        // A cancel is reported as Failed, so build_task still sends the failure banner and end
        // marker after the cancelled line.
        return {Outcome::Kind::Failed, {}};
    }
    // Every line the child wrote is handled before anything else is reported.
    join_forwarders();
    if (child.exit_signal() != 0 || child.exit_status() != 0) return {Outcome::Kind::Failed, {}};
    if (!udid) {
        run_log("No device ID — skipping install");
        return {Outcome::Kind::Succeeded, {}};
    }
    // The start time goes along so that an app of another name is accepted only if this build made
    // it.
    const std::optional<std::string> app =
        find_product(fs::path(derived) / "Build/Products/Debug-iphoneos", job.scheme, started);
    if (!app) return {Outcome::Kind::Succeeded, {}};
    return install_and_launch(*app, *udid, log);
}

// The end marker follows the coloured banner in the log, and the shared state is released last,
// after the log lines and the desktop events.
void build_task(BuildJob job) {
    const Outcome outcome = run_xcodebuild(job);
    diag("[build] Build finished with result: " + outcome_form(outcome) + "\n");

    BuildLogSender log = job.state.build_log_sender();
    const bool succeeded = outcome.kind == Outcome::Kind::Succeeded;
    std::optional<std::string> detail;
    switch (outcome.kind) {
        case Outcome::Kind::Succeeded:
            log.send("\x1b[32m=== BUILD SUCCEEDED ===\x1b[0m");
            log.send("__BUILD_DONE__:success");
            break;
        case Outcome::Kind::Failed:
            detail = "xcodebuild or install step failed";
            log.send("\x1b[31m=== BUILD FAILED ===\x1b[0m");
            log.send("__BUILD_DONE__:failure");
            break;
        case Outcome::Kind::Error:
            detail = outcome.error;
            diag("[build] Build error: " + outcome.error + "\n");
            log.send("\x1b[31mBuild error: " + outcome.error + "\x1b[0m");
            log.send("__BUILD_DONE__:failure");
            break;
    }
    const std::string result = succeeded ? "success" : "failure";

    if (const AppHandlePtr& app = job.state.app()) {
        const std::uint64_t now = http::unix_seconds();
        // The lock lasts only for this statement and the label is copied, so the events below are
        // emitted without holding it.
        std::optional<std::string> label = job.state.lock()->build_label;
        app->emit("mobile-activity", json{{"detail", label ? json(*label) : json(nullptr)},
                                          {"method", "BUILD"},
                                          {"path", succeeded ? "/build → SUCCEEDED" : "/build → FAILED"},
                                          {"status", succeeded ? 200 : 500},
                                          {"timestamp", now}});
        auto system = [&](const std::string& message) {
            json entry = debug_system_entry(message);
            entry["timestamp"] = now;
            app->emit("debug-log", entry);
        };
        system("Build " + std::string(succeeded ? "SUCCESS" : "FAILURE") + ": " + label.value_or("?"));
        if (detail) system("Build error detail: " + *detail);
        const bool install = job.destination.find("id=") != std::string::npos;
        system("Build target: " + text::clip(job.destination) +
               " (install: " + (install ? "yes" : "no — compile only") + ")");
    }

    // Held to the end of the function, so no other holder of the lock can start a build between
    // the number check and the writes.
    auto g = job.state.lock();
    // A newer build may have started since a cancel freed the slot: its state is not ours.
    if (g->build_number != job.number) return;
    g->build_active = false;
    g->build_result = result;
    g->build_label.reset();
    g->build_cancel_sender.reset();
}

}  // namespace quor::companion::build
