/*
 * Picks the tmux program by trying sources in turn, from the shipped copy to a fresh Homebrew
 * install, and stops at the first that works. A candidate is returned only after tmux_works has
 * run it; the bare name given back at the end is the one exception. The settings travel in a
 * TmuxSearch, which default_tmux_search fills for the application and resolve_tmux walks. An
 * installer's own output is not used to locate tmux: the known paths are searched again after it.
 */
#include "pty/resolve_tmux.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "pty/tmux.h"
#include "support/hash.h"
#include "support/http_client.h"
#include "support/text.h"
#include "support/process.h"
#include "support/programs.h"

namespace quor::pty {

// Order is preference: first_working returns the earliest entry that runs. Each TmuxSearch starts
// with a copy of this list.
const std::vector<std::string> KNOWN_TMUX_PATHS = {
    "/opt/homebrew/bin/tmux",
    "/usr/local/bin/tmux",
    "/opt/local/bin/tmux",
    "/usr/bin/tmux",
    "/nix/var/nix/profiles/default/bin/tmux",
};
const std::vector<std::string> HOMEBREW_PATHS = {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"};
#ifndef HOMEBREW_INSTALL_SCRIPT_URL
#define HOMEBREW_INSTALL_SCRIPT_URL "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh"
#endif
#ifndef HOMEBREW_INSTALL_SCRIPT_SHA256
#define HOMEBREW_INSTALL_SCRIPT_SHA256 ""
#endif
const char* const DEFAULT_HOMEBREW_INSTALL_SCRIPT_URL = HOMEBREW_INSTALL_SCRIPT_URL;
const char* const DEFAULT_HOMEBREW_INSTALL_SCRIPT_SHA256 = HOMEBREW_INSTALL_SCRIPT_SHA256;

namespace {

// The error_code overload does not throw on a file system error, so a path that can't be examined
// counts as absent.
bool exists(const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
}

// Existence is tested first, so no process is started for a missing path. If only the second and
// fourth entries work, the second is returned.
std::optional<std::string> first_working(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
        if (exists(p) && tmux_works(p)) return p;
    return std::nullopt;
}

proc::Options command(std::vector<std::string> argv) {
    proc::Options o;
    o.argv = std::move(argv);
    return o;
}

// Keeps the verified bytes in a private file, so what bash reads is exactly what was checked.
class ScriptFile {
public:
    // A failure at any step leaves path_ empty, which the caller must check before running
    // anything.
    explicit ScriptFile(const std::string& text) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quor-brew-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable string, and makes a folder only
        // this user can enter.
        if (!mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        std::filesystem::path file = dir_ / "install.sh";
        std::ofstream f(file, std::ios::binary);
        f << text;
        f.close();
        // Tested after close, because buffered bytes may fail to reach the disk only then; a
        // partly written script gets no path.
        if (f) path_ = file.string();
    }
    // Removes the folder with the script in it, so the object must outlive the bash that reads it.
    ~ScriptFile() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    const std::optional<std::string>& path() const { return path_; }

private:
    std::filesystem::path dir_;
    std::optional<std::string> path_;
};

// Fetches, checks and runs Homebrew's installer; true when it ran and exited with status 0.
// Only a script with the expected digest is run: without a digest nothing can be checked, so
// nothing is fetched either.
bool install_homebrew(const TmuxSearch& s) {
    // Trimmed and lowered so that spaces or capitals in the build setting don't spoil the text
    // comparison with the computed digest.
    const std::string expected = text::ascii_lower(text::trim(s.install_script_sha256));
    if (!s.fetch || expected.empty()) return false;
    auto script = s.fetch(s.install_script_url);
    if (!script || hash::sha256_hex(*script) != expected) return false;
    ScriptFile file(*script);
    if (!file.path()) return false;
    auto o = command({s.bash, *file.path()});
    // Makes Homebrew's installer run without prompts, since nobody is there to answer them.
    o.env_set["NONINTERACTIVE"] = "1";
    auto r = proc::run(o);
    return r.ok() && r->success();
}

}  // namespace

// Running the file, not just finding it, rules out a copy built for another processor. Both output
// streams are discarded because only the exit status counts.
bool tmux_works(const std::string& path) {
    std::vector<std::string> argv{path};
    for (auto& a : tmux_version_args()) argv.push_back(std::move(a));
    auto o = command(std::move(argv));
    o.stdout_mode = proc::Options::Out::Null;
    o.stderr_mode = proc::Options::Out::Null;
    auto r = proc::run(o);
    return r.ok() && r->success();
}

TmuxSearch default_tmux_search(const AppHandle& app) {
    TmuxSearch s;
    if (auto dir = app.resource_dir(); !dir.empty()) s.resource_dir = dir;
    s.shell = "/bin/zsh";
    // SHELL is taken only if lossy_utf8 leaves it unchanged, that is, if it is valid UTF-8;
    // otherwise /bin/zsh stays.
    if (const char* sh = std::getenv("SHELL"); sh && text::lossy_utf8(sh) == sh) s.shell = sh;
    // Fixed when the application is built: nothing at run time can point the installer elsewhere.
    s.install_script_url = DEFAULT_HOMEBREW_INSTALL_SCRIPT_URL;
    s.install_script_sha256 = DEFAULT_HOMEBREW_INSTALL_SCRIPT_SHA256;
    s.fetch = [](const std::string& url) { return http::fetch(url); };
    s.bash = programs().bash;
    return s;
}

// Blocks while the programs it starts run, and an install can take minutes. A step that fails
// falls through to the next.
std::string resolve_tmux(const TmuxSearch& s) {
    std::ostream& out = s.out ? *s.out : std::cout;
    std::ostream& errs = s.err ? *s.err : std::cerr;
    // Flushed line by line so that progress shows before a long install begins, not after it.
    auto say = [&](const std::string& line) { out << line << '\n' << std::flush; };

    // 1. The copy shipped among the resources.
    if (s.resource_dir) {
        const std::string bundled = text::lossy_utf8((*s.resource_dir / "assets/tmux-bundle/tmux").string());
        if (exists(bundled)) {
            if (tmux_works(bundled)) {
                say("[tmux] Using bundled tmux");
                return bundled;
            }
            say("[tmux] Bundled tmux exists but failed to run (arch mismatch?), trying fallbacks...");
        }
    }

    // 2. Whatever the user's login shell finds; its start-up files may print anything else.
    {
        // A login shell reads the user's profile, so it can find a tmux on a search path that this
        // process did not inherit.
        auto o = command({s.shell, "-lc", "command -v tmux"});
        if (auto r = proc::run(o); r.ok()) {
            const std::string found(text::trim(text::lossy_utf8(r->out)));
            // Empty output means the shell found nothing; any other answer still has to run as
            // tmux before it is trusted.
            if (!found.empty() && tmux_works(found)) {
                say("[tmux] Using system tmux: " + found);
                return found;
            }
        }
    }

    // 3. The usual install locations.
    if (auto p = first_working(s.known_paths)) {
        say("[tmux] Using tmux at known path: " + *p);
        return *p;
    }

    // 4. An existing Homebrew.
    say("[tmux] No tmux found, attempting auto-install via Homebrew...");
    for (const auto& brew : s.homebrew_paths) {
        if (!exists(brew)) continue;
        say("[tmux] Found brew at " + brew + ", installing tmux...");
        auto r = proc::run(command({brew, "install", "tmux"}));
        // A failed install moves on to the next brew in the list instead of ending the search.
        if (!r.ok() || !r->success()) continue;
        if (auto p = first_working(s.known_paths)) {
            say("[tmux] Successfully installed tmux: " + *p);
            return *p;
        }
    }

    // 5. Homebrew itself, then tmux.
    say("[tmux] No Homebrew found, attempting to install Homebrew and tmux...");
    if (install_homebrew(s)) {
        for (const auto& brew : s.homebrew_paths) {
            // Checked afresh, since the installer may just have created one of these paths.
            if (!exists(brew)) continue;
            auto o = command({brew, "install", "tmux"});
            // Passes brew's output straight through to this process's own streams.
            o.stdout_mode = proc::Options::Out::Inherit;
            o.stderr_mode = proc::Options::Out::Inherit;
            (void)proc::run(o);
            // Decides the outcome in place of brew's exit status: a tmux that runs is accepted
            // even if brew reported an error.
            if (auto p = first_working(s.known_paths)) {
                say("[tmux] Successfully installed Homebrew + tmux: " + *p);
                return *p;
            }
        }
    }

    // 6. Leave it to the search path of whoever runs it.
    errs << "[tmux] WARNING: Could not find or install tmux. Session persistence will not work.\n" << std::flush;
    // The same name that tmux_path_or_default gives while no path is stored.
    return "tmux";
}

std::string resolve_tmux(const AppHandle& app) { return resolve_tmux(default_tmux_search(app)); }

}  // namespace quor::pty
