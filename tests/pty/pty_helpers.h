/*
 * Lets terminal tests wait for and search what a terminal sent, and gives them a tmux server of
 * their own. Terminal output is rebuilt from the events a recording app has collected, matched by
 * a name that ends in the session id. The tmux wrapper is a generated shell script, so a test can
 * type its path into a terminal and also run it directly against the same server.
 */
#pragma once
// Helpers for terminal and tmux tests: collected terminal output, condition waits, scripts.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "support/process.h"
#include "testlib/eventually.h"
#include "testlib/recording_app.h"

namespace quor::test {

inline std::string pty_output(const RecordingApp& app, const std::string& id) {
    std::string out;
    for (const auto& e : app.events_named("pty-data-" + id)) out += e.payload.get<std::string>();
    return out;
}

inline size_t pty_exits(const RecordingApp& app, const std::string& id) {
    return app.events_named("pty-exit-" + id).size();
}

// The terminal's echo of typed input counts as output, so the needle should be text that the
// command line itself lacks: typing "echo READY-$((3+4))" and waiting for "READY-7" proves the
// command ran.
inline bool wait_output(const RecordingApp& app, const std::string& id, const std::string& needle,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const std::string name = "pty-data-" + id;
    return app.wait_until(
        [&](const std::vector<Event>& evs) {
            // Joining the pieces anew on each check finds a needle that is split between two
            // events.
            std::string out;
            for (const auto& e : evs)
                if (e.name == name) out += e.payload.get<std::string>();
            return out.find(needle) != std::string::npos;
        },
        timeout);
}

inline bool wait_exit(const RecordingApp& app, const std::string& id,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return app.wait_for_event("pty-exit-" + id, timeout);
}

// The first capture of `re` in the terminal's output.
inline std::optional<std::string> find_in_output(const RecordingApp& app, const std::string& id,
                                                 const std::string& re) {
    const std::string out = pty_output(app, id);
    std::smatch m;
    // The pattern needs a capture group; without one a match gives an empty string, not nullopt.
    if (std::regex_search(out, m, std::regex(re))) return m[1].str();
    return std::nullopt;
}

// A zombie keeps its /proc entry, so this turns true only once the process has been reaped.
inline bool process_gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// A tmux on a socket of its own, so tests never meet the user's server or each other.
class PrivateTmux {
public:
    explicit PrivateTmux(const std::filesystem::path& dir) : wrapper_(dir / "tmux") {
        // With TMUX unset, the wrapper also works from inside a tmux pane. The socket path sits in
        // single quotes, so the folder's name must not contain one.
        write_script(wrapper_, "unset TMUX\nexec tmux -S '" + (dir / "socket").string() + "' -f /dev/null \"$@\"");
    }
    ~PrivateTmux() { run({"kill-server"}); }
    const std::string program() const { return wrapper_.string(); }
    proc::Output run(std::vector<std::string> args) const {
        proc::Options o;
        o.argv = {wrapper_.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        auto r = proc::run(o);
        return r ? r.value() : proc::Output{};
    }
    // The "=" asks tmux for an exact name; without it "keep" could also match "keep-2".
    bool has_session(const std::string& name) const { return run({"has-session", "-t", "=" + name}).success(); }
    void new_session(const std::string& name) const { run({"new-session", "-d", "-s", name, "-x", "80", "-y", "24"}); }

private:
    std::filesystem::path wrapper_;
};

}  // namespace quor::test
