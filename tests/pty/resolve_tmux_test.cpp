/*
 * Exercises the search for a usable tmux through its chain of fallbacks: the bundled binary, the
 * login shell's answer, the known locations, Homebrew, and last a downloaded installer script. The
 * fixture points the lookup at a temporary folder where at first nothing can be found, and each
 * test links a real tmux or a fake program at the places where a step should succeed or fail. The
 * checks then compare the returned path, the progress lines, the warning stream and the logs that
 * the fakes leave beside their links. Two tests outside the fixture cover the default settings and
 * the check of a single program.
 */
#include "pty/resolve_tmux.h"
#include "support/hash.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testlib/recording_app.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using quor::test::read_file;
using quor::test::write_file;

const fs::path kFakes = QUOR_FAKES_DIR;

// A real tmux on this machine, reached through symlinks at the paths under test.
std::optional<std::string> real_tmux() {
    // Candidates are tried in this order and the first one the current user may execute wins. When
    // none is there, callers skip their tests instead of failing them.
    for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
        if (access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

// Each test starts from a search in which no step succeeds: there is no bundle, the login shell
// prints nothing, and neither the known locations nor the Homebrew paths exist. A test therefore
// adds just the files for the steps it is about, and whatever answers must be something it put
// there.
class ResolveTmux : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = real_tmux();
        // A skip here returns from SetUp, and GoogleTest then leaves the test body out, so the
        // members left unset below are not used.
        if (!t) GTEST_SKIP() << "tmux is not installed";
        tmux = *t;
        search.resource_dir = root.path() / "res";
        fs::create_directories(*search.resource_dir);
        shell = root.path() / "bin" / "login-shell";
        // The fake is started through a link inside the temporary folder, so the files that steer
        // it and record its calls (.stdout, .status, .log) sit beside the link and not in the
        // shared folder of fakes.
        link(kFakes / "login-shell", shell);
        write_file(shell.string() + ".stdout", "");  // the shell finds nothing
        search.shell = shell.string();
        // Clearing first leaves just the five temporary locations in the list, so a tmux installed
        // on the machine can't answer for them.
        search.known_paths.clear();
        for (int i = 1; i <= 5; ++i)
            search.known_paths.push_back((root.path() / ("known" + std::to_string(i)) / "tmux").string());
        search.homebrew_paths = {(root.path() / "brew1" / "brew").string(), (root.path() / "brew2" / "brew").string()};
        search.install_script_url = "https://installer.test/install.sh";
        search.fetch = [this](const std::string& url) -> quor::Result<std::string> {
            // The address is recorded before the outcome is decided, so a fetch that fails still
            // counts as one attempt.
            fetched.push_back(url);
            if (!script) return quor::err("Could not resolve host");
            return *script;
        };
        // A real bash is needed because the installer tests run actual script text and look at the
        // files it creates.
        search.bash = "/bin/bash";
        // The search holds pointers to these streams, so a copy of it still writes to the
        // fixture's own buffers.
        search.out = &out;
        search.err = &errs;
    }

    static void link(const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        // This overload throws if something already exists at the path, so a test can link each
        // location just once.
        fs::create_symlink(target, at);
    }
    void installs_homebrew_then_tmux(const std::function<std::string(const std::string&)>& digest);
    void working(const fs::path& at) { link(tmux, at); }
    // The link exists, yet tmux_works rejects the program behind it. That keeps "present" apart
    // from "usable" in the fallback tests.
    void broken(const fs::path& at) { link(kFakes / "tmux-broken", at); }
    // A fake Homebrew at `at` that exits with `status` and, on install, links a working tmux at `install_to`.
    void brew(const fs::path& at, int status, std::optional<std::string> install_to = std::nullopt) {
        link(kFakes / "brew", at);
        write_file(at.string() + ".status", std::to_string(status) + "\n");
        // Without a target no .links file is written, which gives a Homebrew that can exit with 0
        // and still leave no tmux behind.
        if (install_to) write_file(at.string() + ".links", tmux + " " + *install_to + "\n");
    }

    // Splits the progress output into lines without their newlines. The final newline adds no
    // empty entry, so ElementsAre checks the exact messages, their number and their order.
    std::vector<std::string> lines() const {
        std::vector<std::string> v;
        std::istringstream in(out.str());
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    // Counts from 1 to match the folder names: known(1) is known_paths[0], under "known1". The
    // index must be 1 to 5, as nothing checks it.
    std::string known(int i) const { return search.known_paths[i - 1]; }
    fs::path bundle() const { return *search.resource_dir / "assets/tmux-bundle/tmux"; }

    // Ends in a newline because it is compared with the whole error stream, while the two messages
    // below are compared with single split lines.
    static constexpr const char* kWarning =
        "[tmux] WARNING: Could not find or install tmux. Session persistence will not work.\n";
    static constexpr const char* kNoTmux = "[tmux] No tmux found, attempting auto-install via Homebrew...";
    static constexpr const char* kNoBrew = "[tmux] No Homebrew found, attempting to install Homebrew and tmux...";

    quor::test::TempDir root;
    std::string tmux;
    fs::path shell;
    quor::pty::TmuxSearch search;
    std::ostringstream out, errs;
    // The text a fetch hands back; while it is unset, the fetch fails with a host lookup error.
    std::optional<std::string> script;
    std::vector<std::string> fetched;
};

TEST_F(ResolveTmux, WorkingBundleIsUsedFirst) {
    working(bundle());
    // A known location works as well, so the result shows that the bundle takes precedence and not
    // merely that it is found.
    working(known(1));
    EXPECT_EQ(quor::pty::resolve_tmux(search), bundle().string());
    EXPECT_THAT(lines(), ElementsAre("[tmux] Using bundled tmux"));
    EXPECT_FALSE(fs::exists(shell.string() + ".log"));  // no login shell was started
}

TEST_F(ResolveTmux, BundleThatFailsFallsBackToTheLoginShell) {
    broken(bundle());
    const std::string system_tmux = (root.path() / "sys" / "tmux").string();
    working(system_tmux);
    // The blanks and the newline around the path must be trimmed, since the expected result is the
    // bare path.
    write_file(shell.string() + ".stdout", "  " + system_tmux + "\n");
    write_file(shell.string() + ".status", "1\n");  // the status is not consulted
    EXPECT_EQ(quor::pty::resolve_tmux(search), system_tmux);
    EXPECT_THAT(lines(),
                ElementsAre("[tmux] Bundled tmux exists but failed to run (arch mismatch?), trying fallbacks...",
                            "[tmux] Using system tmux: " + system_tmux));
    // The log holds the shell's arguments joined by "|", so this pins both the -lc flags and the
    // exact command.
    EXPECT_EQ(read_file(shell.string() + ".log"), "-lc|command -v tmux\n");
    EXPECT_EQ(errs.str(), "");
}

TEST_F(ResolveTmux, OnlyAKnownPathWorks) {
    // The first known location is missing, the third is broken; the second answers.
    broken(known(3));
    working(known(2));
    struct Case {
        const char* what;
        bool resource_known;
        std::string shell_says;
    };
    for (const auto& c :
         {Case{"no resource folder, empty answer", false, ""},
          Case{"no bundle, profile noise", true, "Welcome back!\nLast login: today\n"},
          Case{"shell names a tmux that fails", true, (root.path() / "known3" / "tmux").string() + "\n"},
          Case{"shell names nothing that exists", true, "/nonexistent/tmux\n"}}) {
        SCOPED_TRACE(c.what);
        // The copy made next shares this stream through its pointer, so lines from the previous
        // case would otherwise be counted again.
        out.str("");
        auto s = search;
        // Only the copy loses its resource folder, so the cases that follow still have one.
        if (!c.resource_known) s.resource_dir.reset();
        write_file(shell.string() + ".stdout", c.shell_says);
        EXPECT_EQ(quor::pty::resolve_tmux(s), known(2));
        EXPECT_THAT(lines(), ElementsAre("[tmux] Using tmux at known path: " + known(2)));
    }
}

TEST_F(ResolveTmux, ShellThatCannotStartMovesOn) {
    search.shell = (root.path() / "no-such-shell").string();
    // The last of the five locations is used, so the scan has to pass four missing ones before it
    // succeeds.
    working(known(5));
    EXPECT_EQ(quor::pty::resolve_tmux(search), known(5));
}

TEST_F(ResolveTmux, SecondHomebrewInstallsWhenTheFirstFails) {
    // The exit status decides, not what was left on disk: had the tmux at known4 been accepted
    // after the failure, the result would be known(4) and the second Homebrew would not have run.
    brew(search.homebrew_paths[0], 1, known(4));  // fails, though it leaves a tmux behind
    brew(search.homebrew_paths[1], 0, known(1));
    EXPECT_EQ(quor::pty::resolve_tmux(search), known(1));
    EXPECT_THAT(lines(),
                ElementsAre(kNoTmux, "[tmux] Found brew at " + search.homebrew_paths[0] + ", installing tmux...",
                            "[tmux] Found brew at " + search.homebrew_paths[1] + ", installing tmux...",
                            "[tmux] Successfully installed tmux: " + known(1)));
    EXPECT_EQ(read_file(search.homebrew_paths[1] + ".log"), "install tmux\n");
    EXPECT_TRUE(fetched.empty());
}

TEST_F(ResolveTmux, HomebrewFailuresLeadToTheInstallerStep) {
    brew(search.homebrew_paths[0], 1);
    brew(search.homebrew_paths[1], 0);  // succeeds, but no known location works afterwards
    // When every step fails the result is the bare name "tmux" together with a warning, not an
    // error. No script is set here, so the installer step can't succeed either.
    EXPECT_EQ(quor::pty::resolve_tmux(search), "tmux");
    EXPECT_THAT(lines(),
                ElementsAre(kNoTmux, "[tmux] Found brew at " + search.homebrew_paths[0] + ", installing tmux...",
                            "[tmux] Found brew at " + search.homebrew_paths[1] + ", installing tmux...", kNoBrew));
    EXPECT_EQ(errs.str(), kWarning);
}

TEST_F(ResolveTmux, InstallerWhoseDigestDoesNotMatchIsNeverRun) {
    const fs::path marker = root.path() / "script-ran";
    // If this text were run it would create the marker file and exit with 0, so a missing marker
    // proves that it was not run.
    const std::string body = "touch '" + marker.string() + "'\nexit 0\n";
    struct Case {
        const char* what;
        std::optional<std::string> script;
        std::string digest;
        bool fetches;
    };
    // The first two cases download the script and then reject it. The third has the right digest
    // but no script, so only the fetch is at fault. In the last two an empty or blank digest ends
    // the step before anything is downloaded, hence the expected count of 0.
    for (const auto& c : {Case{"digest of another script", body, quor::hash::sha256_hex(body + "# changed\n"), true},
                          Case{"digest of nothing", body, std::string(64, '0'), true},
                          Case{"fetch fails", std::nullopt, quor::hash::sha256_hex(body), true},
                          Case{"no digest set", body, "", false}, Case{"a digest of blanks", body, "  ", false}}) {
        SCOPED_TRACE(c.what);
        out.str("");
        errs.str("");
        fetched.clear();
        script = c.script;
        search.install_script_sha256 = c.digest;
        EXPECT_EQ(quor::pty::resolve_tmux(search), "tmux");
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(fetched.size(), c.fetches ? 1u : 0u);
        EXPECT_THAT(lines(), ElementsAre(kNoTmux, kNoBrew));
        EXPECT_EQ(errs.str(), kWarning);
    }
}

// The installer step in full: the "installer" puts a fake Homebrew in place, which then links a
// working tmux. `digest` makes the digest setting from the script (empty: none set).
void ResolveTmux::installs_homebrew_then_tmux(const std::function<std::string(const std::string&)>& digest) {
    // The second path is used, so the first one stays missing and must be passed over once the
    // installer has run.
    const std::string brew_path = search.homebrew_paths[1];
    const fs::path env_seen = root.path() / "noninteractive";
    // The script records the NONINTERACTIVE variable it was given, links the fake Homebrew into
    // place and writes the .links file that tells it where to link tmux.
    script = "set -e\nprintf '%s' \"$NONINTERACTIVE\" > '" + env_seen.string() + "'\n" + "mkdir -p '" +
             fs::path(brew_path).parent_path().string() + "'\n" + "ln -s '" + (kFakes / "brew").string() + "' '" +
             brew_path + "'\n" + "printf '%s %s\\n' '" + tmux + "' '" + known(3) + "' > '" + brew_path + ".links'\n";
    // The digest is taken from the finished text, so any change to the script has to come before
    // this line.
    search.install_script_sha256 = digest(*script);
    EXPECT_EQ(quor::pty::resolve_tmux(search), known(3));
    EXPECT_THAT(fetched, ElementsAre("https://installer.test/install.sh"));
    // The script prints the variable without a newline, so the file holds exactly "1" when the
    // variable was passed on.
    EXPECT_EQ(read_file(env_seen), "1");
    EXPECT_EQ(read_file(brew_path + ".log"), "install tmux\n");
    EXPECT_THAT(lines(), ElementsAre(kNoTmux, kNoBrew, "[tmux] Successfully installed Homebrew + tmux: " + known(3)));
    EXPECT_EQ(errs.str(), "");
}

TEST_F(ResolveTmux, VerifiedInstallerRunsThenHomebrewInstallsTmux) {
    installs_homebrew_then_tmux([](const std::string& s) {
        std::string d = quor::hash::sha256_hex(s);
        for (auto& c : d) c = static_cast<char>(toupper(c));  // case does not matter
        return d;
    });
}

TEST_F(ResolveTmux, InstallerThatFailsGivesUp) {
    script = "exit 3\n";
    // The digest is correct, so the script does run, and its exit status of 3 is what ends the
    // search.
    search.install_script_sha256 = quor::hash::sha256_hex(*script);
    EXPECT_EQ(quor::pty::resolve_tmux(search), "tmux");
    EXPECT_EQ(errs.str(), kWarning);
}

TEST(ResolveTmuxDefaults, SettingsComeFromTheHandleAndTheBuild) {
    // The environment can't point the installer at another script or digest.
    setenv("HOMEBREW_INSTALL_SCRIPT_SHA256", "abc123", 1);
    setenv("HOMEBREW_INSTALL_SCRIPT_URL", "https://elsewhere.test/install.sh", 1);
    setenv("SHELL", "/bin/quor-shell", 1);
    auto s = quor::pty::default_tmux_search(quor::test::RecordingApp{});
    EXPECT_FALSE(s.resource_dir.has_value());  // no resource folder: the bundle is not looked for
    EXPECT_EQ(s.install_script_sha256, quor::pty::DEFAULT_HOMEBREW_INSTALL_SCRIPT_SHA256);
    EXPECT_EQ(s.install_script_url, quor::pty::DEFAULT_HOMEBREW_INSTALL_SCRIPT_URL);
    EXPECT_EQ(s.shell, "/bin/quor-shell");
    EXPECT_THAT(s.known_paths, ElementsAre("/opt/homebrew/bin/tmux", "/usr/local/bin/tmux", "/opt/local/bin/tmux",
                                           "/usr/bin/tmux", "/nix/var/nix/profiles/default/bin/tmux"));
    unsetenv("HOMEBREW_INSTALL_SCRIPT_SHA256");
    unsetenv("HOMEBREW_INSTALL_SCRIPT_URL");

    // With SHELL absent the login shell falls back to /bin/zsh, which the last check of this test
    // confirms.
    unsetenv("SHELL");
    auto d = quor::pty::default_tmux_search(quor::test::RecordingApp{"/opt/res"});
    EXPECT_EQ(d.resource_dir, fs::path("/opt/res"));
    EXPECT_EQ(d.shell, "/bin/zsh");
}

TEST(TmuxWorks, OnlyAProgramThatAnswersVersionWithStatusZero) {
    auto t = real_tmux();
    if (!t) GTEST_SKIP() << "tmux is not installed";
    EXPECT_TRUE(quor::pty::tmux_works(*t));
    EXPECT_FALSE(quor::pty::tmux_works((kFakes / "tmux-broken").string()));
    // This path can't be started at all, while /bin/false below starts and then exits with a
    // nonzero status; both count as not working.
    EXPECT_FALSE(quor::pty::tmux_works("/nonexistent/tmux"));
    EXPECT_FALSE(quor::pty::tmux_works("/bin/false"));
}

}  // namespace
