/*
 * Checks the tmux commands at two levels. The first tests compare argument lists, the rule for
 * session names and the parsing of listed sessions without needing a real tmux. The later ones run
 * list, kill and scroll against real sessions on a private tmux server, and against failing or
 * missing programs. Throughout, a command must reach exactly the session it names, and a name that
 * breaks the rule must start no program.
 */
#include "pty/tmux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pty_helpers.h"
#include "testlib/files.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;
using namespace quor;
using namespace quor::test;
using Args = std::vector<std::string>;

namespace {

using quor::test::read_file;
using quor::test::write_file;

// A fake that can be started but fails, as opposed to a path where nothing exists; scrolling
// treats the two differently.
const std::string kFailingTmux = std::string(QUOR_FAKES_DIR) + "/pty-tmux-failing";

TEST(TmuxArgs, FixedInvocations) {
    EXPECT_EQ(pty::tmux_version_args(), Args{"-V"});
    EXPECT_EQ(pty::tmux_list_sessions_args(), (Args{"ls", "-F", "#{session_name}"}));
    // The leading "=" asks tmux for an exact match. Without it tmux would also accept a session
    // whose name merely begins with the given text.
    EXPECT_EQ(pty::tmux_kill_session_args("quor-desktop-ab"), (Args{"kill-session", "-t", "=quor-desktop-ab"}));
}

TEST(TmuxArgs, ScrollIsOneCallWithAGroupPerLineAndABound) {
    // Scrolling acts on a pane, so the exact session name is followed by ":", which selects the
    // current pane of that session.
    const std::string t = "=quor-desktop-x:";
    auto groups = [&](int n, const char* dir) {
        Args a = {"copy-mode", "-e", "-t", t};
        // Each ";" is an argument of its own that separates commands within one tmux call. For 3
        // lines the list has 4 arguments to enter copy mode and 3 groups of 6, which makes 22.
        for (int i = 0; i < n; ++i) a.insert(a.end(), {";", "send-keys", "-X", "-t", t, dir});
        return a;
    };
    EXPECT_EQ(pty::tmux_scroll_args("quor-desktop-x", -3), groups(3, "scroll-up"));
    EXPECT_EQ(pty::tmux_scroll_args("quor-desktop-x", 3), groups(3, "scroll-down"));
    // Zero lines still enter copy mode but send no scroll command.
    EXPECT_EQ(pty::tmux_scroll_args("quor-desktop-x", 0), groups(0, "scroll-down"));
    // Both extremes are cut to kMaxScrollLines groups. INT32_MIN matters on its own because its
    // negation does not fit in 32 bits.
    EXPECT_EQ(pty::tmux_scroll_args("quor-desktop-x", INT32_MAX), groups(pty::kMaxScrollLines, "scroll-down"));
    EXPECT_EQ(pty::tmux_scroll_args("quor-desktop-x", INT32_MIN), groups(pty::kMaxScrollLines, "scroll-up"));
}

// Letters and digits of any script are allowed, along with "-" and "_". White space and
// punctuation such as ".", ":" and "=" are refused; those three have a meaning in tmux targets.
TEST(TmuxNames, SessionNameRule) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"quor-desktop-notes-m1x2k3", true},
        {"quor_mobile_1", true},
        {"12345", true},
        {"\xC3\xA9t\xC3\xA9", true},  // letters outside ASCII
        {"\xD9\xA3", true},           // an Arabic-Indic digit
        {"", false},
        {"a b", false},
        {"a.b", false},
        {"a;b", false},
        {"a:b", false},
        {"=a", false},
        {"a\nb", false},
        {"-", true},
    };
    for (const auto& c : cases) EXPECT_EQ(pty::valid_tmux_session_name(c.name), c.ok) << c.name;
}

TEST(TmuxNames, InvalidNameRunsNothing) {
    TempDir dir;
    const fs::path log = dir.path() / "calls";
    const fs::path recorder = dir.path() / "tmux";
    // The recorder appends its arguments to the log, so the file comes into being only once the
    // program has been started.
    write_script(recorder, "echo \"$*\" >> '" + log.string() + "'");
    for (const std::string name : {"", "a b", "a.b", "a;b"})
        EXPECT_EQ(pty::kill_tmux_session_using(recorder.string(), name).error(), "Invalid session name") << name;
    EXPECT_FALSE(fs::exists(log));
    EXPECT_TRUE(pty::kill_tmux_session_using(recorder.string(), "\xC3\xA9").ok());
    // The accepted name does reach the log, which shows that the recorder works and that the
    // missing file above meant no call.
    EXPECT_EQ(read_file(log), "kill-session -t =\xC3\xA9\n");
}

TEST(TmuxNames, CollectSessionNames) {
    using V = std::vector<std::string>;
    // The carriage return, the blank line and the surrounding spaces all disappear, leaving three
    // names.
    EXPECT_EQ(pty::collect_session_names("a\r\nb\n\n  c  \n"), (V{"a", "b", "c"}));
    EXPECT_EQ(pty::collect_session_names(""), V{});
    EXPECT_EQ(pty::collect_session_names("\n \n"), V{});
    EXPECT_EQ(pty::collect_session_names("last-without-newline"), V{"last-without-newline"});
    EXPECT_EQ(pty::collect_session_names("\xC2\xA0wide\xE3\x80\x80\n"), V{"wide"});  // Unicode white space
    // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, and the name is
    // kept.
    EXPECT_EQ(pty::collect_session_names("bad\xFFname\n"), V{"bad\xEF\xBF\xBDname"});
}

TEST(TmuxCommands, ListOnAFailingOrMissingTmuxIsEmpty) {
    EXPECT_TRUE(pty::list_tmux_sessions_using(kFailingTmux).empty());
    EXPECT_TRUE(pty::list_tmux_sessions_using("/nonexistent/tmux").empty());
    TempDir dir;
    PrivateTmux tmux(dir.path());  // no server running on its socket
    EXPECT_TRUE(pty::list_tmux_sessions_using(tmux.program()).empty());
}

TEST(TmuxCommands, KillTakesExactlyTheNamedSession) {
    TempDir dir;
    PrivateTmux tmux(dir.path());
    // Some of these names begin with others, so a kill that matched by prefix could take the wrong
    // session.
    for (const char* name : {"quor-desktop-abc", "quor-desktop-ab", "quor-mobile-x", "other"}) tmux.new_session(name);
    ASSERT_EQ(pty::list_tmux_sessions_using(tmux.program()),
              (std::vector<std::string>{"other", "quor-desktop-ab", "quor-desktop-abc", "quor-mobile-x"}));

    EXPECT_TRUE(pty::kill_tmux_session_using(tmux.program(), "quor-desktop-ab").ok());
    EXPECT_FALSE(tmux.has_session("quor-desktop-ab"));
    EXPECT_TRUE(tmux.has_session("quor-desktop-abc"));

    // A name with no session of its own must not pick one that begins with it.
    EXPECT_TRUE(pty::kill_tmux_session_using(tmux.program(), "quor-desktop-a").ok());
    EXPECT_TRUE(pty::kill_tmux_session_using(tmux.program(), "quor-mobile").ok());
    EXPECT_EQ(pty::list_tmux_sessions_using(tmux.program()),
              (std::vector<std::string>{"other", "quor-desktop-abc", "quor-mobile-x"}));
}

TEST(TmuxCommands, ScrollEntersCopyModeOfExactlyThatSession) {
    TempDir dir;
    PrivateTmux tmux(dir.path());
    tmux.new_session("quor-desktop-abc");
    tmux.new_session("quor-desktop-zz");
    auto in_mode = [&](const std::string& s) {
        // Prints 1 while the session's current pane is in a mode such as copy mode and 0
        // otherwise, followed by a newline.
        return tmux.run({"display", "-p", "-t", "=" + s + ":", "#{pane_in_mode}"}).out;
    };
    const std::string program = tmux.program();

    EXPECT_TRUE(pty::tmux_scroll_using(&program, "quor-desktop-ab", -3).ok());  // no such session: still null
    EXPECT_EQ(in_mode("quor-desktop-abc"), "0\n");

    EXPECT_TRUE(pty::tmux_scroll_using(&program, "quor-desktop-abc", -3).ok());
    EXPECT_EQ(in_mode("quor-desktop-abc"), "1\n");
    EXPECT_EQ(in_mode("quor-desktop-zz"), "0\n");
}

TEST(TmuxCommands, ScrollFailures) {
    // A null program pointer is reported with its own message, before anything is started.
    EXPECT_EQ(pty::tmux_scroll_using(nullptr, "quor-desktop-x", 3).error(), "tmux path not set");
    const std::string missing = "/nonexistent/tmux";
    auto r = pty::tmux_scroll_using(&missing, "quor-desktop-x", 3);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("tmux scroll failed: ")) << r.error();
    EXPECT_TRUE(pty::tmux_scroll_using(&kFailingTmux, "quor-desktop-x", 3).ok());  // its exit status is not reported
}

}  // namespace
