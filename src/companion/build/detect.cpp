/*
 * Finds what a build needs in separate steps: a bounded search of the folder tree for a workspace
 * or project, a listing of that project's schemes, and a listing of devices. The two listings hand
 * a child process to run_child and answer later through `done`, once the parser for that tool
 * (parse_schemes or pick_device) has read its output as text. No state is shared between calls, so
 * each callback carries what it needs. A tool that could not be run, one that ran out of time and
 * one whose output holds nothing usable all end as error text.
 */
#include "companion/build/detect.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "companion/build/text.h"
#include "companion/child_run.h"
#include "support/text.h"
#include "support/process.h"
#include "support/programs.h"

namespace quor::companion::build {

namespace fs = std::filesystem;

namespace {

// Compared with the whole name, case-sensitively, and for files as well as folders: "build" is
// skipped, while "Build" and "build2" are searched.
constexpr std::array<std::string_view, 4> kNeverEntered = {"Pods", "build", "DerivedData", "node_modules"};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

void log_project(const std::string& line) { diag("[build:detect_project] " + line + "\n"); }

// "the tool did not answer within 60 s"
std::string no_answer(std::chrono::milliseconds timeout) {
    // Seconds are used only where they lose nothing: 60000 gives "60 s", 1500 gives "1500 ms".
    const bool whole = timeout.count() % 1000 == 0;
    return "the tool did not answer within " +
           (whole ? std::to_string(timeout.count() / 1000) + " s" : std::to_string(timeout.count()) + " ms");
}

}  // namespace

// Works on the text alone, so the path need not exist. "/a/App.xcodeproj/" loses its slash and
// gives "xcodeproj"; "a/.git" gives nullopt because its dot is at index 0; "a/name." gives an
// empty extension, which is not nullopt. The size test keeps "/" from being stripped to nothing.
std::optional<std::string> path_extension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The last dot of ".." is at index 1, so the test below would take it for a name with an empty
    // extension.
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

// An empty optional compares unequal to any text, so a path without an extension takes "-project"
// too.
std::string project_flag(std::string_view project_path) {
    return path_extension(project_path) == "xcworkspace" ? "-workspace" : "-project";
}

// `level` holds the folders of one depth and `next` collects their subfolders. Depth 0 lists the
// folder itself, depth 1 its subfolders and depth 2 theirs: folder/a/b/App.xcodeproj is found,
// folder/a/b/c/App.xcodeproj is not.
std::optional<fs::path> detect_xcode_project(const fs::path& folder) {
    log_project("Searching for Xcode project in " + quoted_form(text::clip(folder.native())));
    std::vector<fs::path> level{folder};
    for (int depth = 0; depth <= 2; ++depth) {
        const std::string at = " at depth " + std::to_string(depth) + ": ";
        std::vector<fs::path> next;
        std::optional<fs::path> workspace, project;
        for (const fs::path& dir : level) {
            // The workspace inside every project bundle is the bundle's own, not the user's.
            const bool listing_project_bundle = path_extension(dir.native()) == "xcodeproj";
            // A folder that cannot be read sets `ec`, which ends only its own listing: the search
            // goes on with the next folder and keeps what it has found.
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                const fs::path entry = it->path();
                const std::string name = text::lossy_utf8(entry.filename().native());
                if (name.starts_with('.')) continue;
                if (std::find(kNeverEntered.begin(), kNeverEntered.end(), name) != kNeverEntered.end()) continue;
                const std::optional<std::string> ext = path_extension(entry.native());
                if (ext == "xcodeproj") {
                    log_project("Found xcodeproj" + at + quoted_form(text::clip(entry.native())));
                    // The first project stays, while a later workspace replaces an earlier one.
                    // directory_iterator promises no order, so the pick among several at one depth
                    // can depend on the file system.
                    if (!project) project = entry;
                } else if (ext == "xcworkspace") {
                    // Passes over names such as "Pods.xcworkspace". The bundle case arises only
                    // when the given folder is itself an .xcodeproj, since bundles met on the way
                    // are not put in `next`.
                    if (contains(name, "Pods") || listing_project_bundle) continue;
                    log_project("Found workspace" + at + quoted_form(text::clip(entry.native())));
                    workspace = entry;
                } else {
                    std::error_code sec;
                    // fs::status follows symbolic links, so a linked folder is searched as well;
                    // the depth limit keeps a link that points back up from looping. An entry
                    // whose status fails does not count as a directory and is dropped.
                    if (fs::is_directory(fs::status(entry, sec))) next.push_back(entry);
                }
            }
        }
        // Decided only after the whole level is listed: a workspace in the last folder of a depth
        // wins over a project in the first, but a project at depth 0 wins over a workspace at
        // depth 1.
        if (workspace) {
            log_project("Using workspace" + at + quoted_form(text::clip(workspace->native())));
            return workspace;
        }
        if (project) {
            log_project("Using xcodeproj" + at + quoted_form(text::clip(project->native())));
            return project;
        }
        level = std::move(next);
    }
    log_project("No Xcode project found");
    return std::nullopt;
}

// Skips lines up to one that is exactly "Schemes:" once trimmed, then collects until a blank line
// or the next heading. The lines "Targets:", "App", "", "Schemes:", "App", "AppTests", "" give App
// and AppTests. Without the heading, or with a blank line right after it, the list is empty, which
// detect_scheme answers as an error.
std::vector<std::string> parse_schemes(std::string_view listing) {
    std::vector<std::string> schemes;
    bool collecting = false;
    for (const std::string& raw : split_lines(listing)) {
        const std::string line = std::string(text::trim(raw));
        if (!collecting) {
            collecting = line == "Schemes:";
            continue;
        }
        if (line.empty() || line.ends_with(':')) break;
        schemes.push_back(line);
    }
    return schemes;
}

// Goes word by word and trims from both ends what is neither hexadecimal nor a dash, so an
// identifier in parentheses shrinks from 38 characters to 36 and is accepted.
std::optional<std::string> extract_udid(std::string_view line) {
    for (const std::string& piece : split_space(line)) {
        std::string_view rest = piece;
        while (!rest.empty() && rest.front() != '-' && !is_hex(rest.front())) rest.remove_prefix(1);
        while (!rest.empty() && rest.back() != '-' && !is_hex(rest.back())) rest.remove_suffix(1);
        if (rest.size() != 36) continue;
        // 8 + 4 + 4 + 4 + 12 digits and 4 dashes make 36, so after the size test above `pos`
        // cannot run past the end of `rest`. No dash follows the last group, hence the test on g +
        // 1 below.
        static constexpr std::array<std::size_t, 5> kGroups = {8, 4, 4, 4, 12};
        std::size_t pos = 0;
        bool ok = true;
        for (std::size_t g = 0; g < kGroups.size() && ok; ++g) {
            for (std::size_t k = 0; k < kGroups[g] && ok; ++k) ok = is_hex(rest[pos++]);
            if (g + 1 < kGroups.size() && ok) ok = rest[pos++] == '-';
        }
        if (ok) return std::string(rest);
    }
    return std::nullopt;
}

// An iPhone line without an identifier is not final: it is logged and the next line is tried. The
// words are matched in a lower-case copy, but the identifier is cut from the line itself.
Result<std::string> pick_device(std::string_view listing) {
    auto log = [](const std::string& line) { diag("[build:detect_device] " + line + "\n"); };
    const std::vector<std::string> lines = split_lines(listing);
    log("stdout (" + std::to_string(lines.size()) + " lines):");
    for (const std::string& line : lines) log("  " + line);
    for (const std::string& line : lines) {
        const std::string folded = text::unicode_lower(line);
        if (!contains(folded, "iphone")) continue;
        // "unavailable" holds "available" and "disconnected" holds "connected": the negative
        // words must be tested first.
        if (contains(folded, "unavailable") || contains(folded, "disconnected")) {
            log("Skipping unavailable device: " + std::string(text::trim(line)));
            continue;
        }
        if (!contains(folded, "available") && !contains(folded, "connected")) continue;
        log("Matched line: " + line);
        if (std::optional<std::string> udid = extract_udid(line)) {
            log("Extracted UDID: " + *udid);
            return "platform=iOS,id=" + *udid;
        }
        log("WARNING: Found iPhone line but failed to extract UDID");
    }
    log("ERROR: No matching iPhone found in devicectl output");
    return err("No iPhone found — device may be unavailable (USB/WiFi required for install).");
}

// The callback may run after this function has returned, so it owns `done` and a copy of
// `timeout`. It checks for a missing result, then the time-out, and only then reads the text, so
// the partial listing of a killed tool is not parsed.
void detect_scheme(const fs::path& project, Detected done, std::chrono::milliseconds timeout, std::stop_token cancel) {
    const std::string flag = project_flag(project.native());
    diag("[build:detect_scheme] Running: xcodebuild " + flag + " " + quoted_form(text::clip(project.native())) +
         " -list\n");
    proc::Options o;
    o.argv = {programs().xcodebuild, flag, text::lossy_utf8(project.native()), "-list"};
    auto listed = [done = std::move(done), timeout](Result<proc::Output> r) {
        if (!r) return done(err("Failed to run xcodebuild -list: " + r.error()));
        if (r->timed_out) {
            diag("[build:detect_scheme] " + no_answer(timeout) + ", killed\n");
            return done(err("Failed to run xcodebuild -list: " + no_answer(timeout)));
        }
        const std::string out = text::lossy_utf8(r->out), errors = text::lossy_utf8(r->err);
        diag("[build:detect_scheme] Exit code: " + exit_code_form(r->status, r->signal) + "\n");
        if (!errors.empty()) diag("[build:detect_scheme] stderr: " + first_chars(errors, 300) + "\n");
        // The exit code decides nothing: a listing with schemes counts even after a failing exit.
        const std::vector<std::string> schemes = parse_schemes(out);
        diag("[build:detect_scheme] Found schemes: " + list_form(schemes) + "\n");
        if (schemes.empty()) return done(err("No schemes found in project"));
        done(schemes.front());
    };
    run_child(std::move(o), timeout, std::move(listed), std::move(cancel));
}

void detect_device(Detected done, std::chrono::milliseconds timeout, std::stop_token cancel) {
    diag("[build:detect_device] Running: xcrun devicectl list devices\n");
    proc::Options o;
    o.argv = {programs().xcrun, "devicectl", "list", "devices"};
    auto listed = [done = std::move(done), timeout](Result<proc::Output> r) {
        if (!r) return done(err("Failed to run xcrun devicectl: " + r.error()));
        if (r->timed_out) {
            diag("[build:detect_device] " + no_answer(timeout) + ", killed\n");
            return done(err("Failed to run xcrun devicectl: " + no_answer(timeout)));
        }
        // As with schemes, the exit code is only logged; pick_device decides from the text, so
        // empty output ends as its "No iPhone found" error.
        const std::string out = text::lossy_utf8(r->out), errors = text::lossy_utf8(r->err);
        diag("[build:detect_device] Exit code: " + exit_code_form(r->status, r->signal) + "\n");
        if (!errors.empty()) diag("[build:detect_device] stderr: " + first_chars(errors, 500) + "\n");
        done(pick_device(out));
    };
    run_child(std::move(o), timeout, std::move(listed), std::move(cancel));
}

}  // namespace quor::companion::build
