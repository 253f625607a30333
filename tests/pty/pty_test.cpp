#include "pty/pty.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "pty_helpers.h"
#include "support/text.h"
#include "testlib/env.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"

namespace fs = std::filesystem;
using namespace quor;
using namespace quor::test;
using namespace std::chrono_literals;

namespace {

const std::string kFakeShell = std::string(QUOR_FAKES_DIR) + "/pty-login-shell";
const std::string kReplacement = "\xEF\xBF\xBD";

class PtyTest : public ::testing::Test {
protected:
    std::string open(const std::string& id, const std::optional<std::string>& cwd = std::nullopt) {
        auto r = pty::create_pty(app, state, id, 24, 80, cwd);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? r.value() : std::string();
    }
    void type(const std::string& id, const std::string& text) {
        auto r = pty::write_pty(state, id, text);
        ASSERT_TRUE(r.ok()) << r.error();
    }
    std::string output(const std::string& id) { return pty_output(*app, id); }
    // Plays a page that keeps up: acknowledges whatever was sent until the output ends.
    bool wait_exit_keeping_up(const std::string& id, std::chrono::seconds timeout) {
        std::size_t acked = 0;
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            if (pty_exits(*app, id) > 0) return true;
            std::size_t sent = 0;
            for (const auto& e : app->events_named("pty-data-" + id))
                sent += text::utf16_length(e.payload.get<std::string>());
            if (sent > acked) pty::ack_pty(state, id, static_cast<std::uint32_t>(sent - acked));
            acked = sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    TempHome home;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    pty::PtyState state;
    EnvAs fake_shell{"SHELL", kFakeShell};
};

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

size_t open_descriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(PtyTest, HundredThousandMultibyteCharactersArriveWholeThenOneExit) {
    // 2-, 3- and 4-byte characters, so the 4096-byte reads cut characters at every offset.
    const std::string unit = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € 😀
    std::string text;
    for (int i = 0; i < 100000 / 3; ++i) text += unit;
    text += "\xC3\xA9";  // 100,000 characters in all
    const fs::path file = home.path() / "wide.txt";
    std::ofstream(file, std::ios::binary) << text;

    const auto id = open("session-1", home.path().string());
    type(id, "cat wide.txt; exit\n");
    ASSERT_TRUE(wait_exit_keeping_up(id, 60s));

    const std::string out = output(id);
    EXPECT_EQ(count_of(out, kReplacement), 0u);
    EXPECT_EQ(count_of(out, "\xF0\x9F\x98\x80"), 100000u / 3);
    EXPECT_EQ(count_of(out, "\xE2\x82\xAC"), 100000u / 3);
    EXPECT_EQ(count_of(out, "\xC3\xA9"), 100000u / 3 + 1);
    const auto exits = app->events_named("pty-exit-" + id);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_TRUE(exits[0].payload.is_null());
    // The session stays until it is closed.
    EXPECT_TRUE(pty::resize_pty(state, id, 24, 80).ok());
}

TEST_F(PtyTest, CharacterCutAcrossWritesIsDeliveredAndCutAtEndBecomesOneReplacement) {
    const auto id = open("session-1");
    // The two halves of "é" leave the program in separate writes; then it ends on a lone lead byte.
    type(id, "printf 'A\\303'; sleep 0.3; printf '\\251Z'; exec printf 'Q\\303'\n");
    ASSERT_TRUE(wait_exit(*app, id, 30s));
    const std::string out = output(id);
    EXPECT_NE(out.find("A\xC3\xA9Z"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, kReplacement), 1u) << out;
    EXPECT_TRUE(out.ends_with("Q" + kReplacement)) << out;
}

TEST_F(PtyTest, WorkingFolderTable) {
    const fs::path dir = home.path() / "project";
    fs::create_directory(dir);
    const fs::path file = home.path() / "plain.txt";
    std::ofstream(file) << "x";
    const fs::path link = home.path() / "link-to-project";
    fs::create_directory_symlink(dir, link);
    struct Case {
        const char* what;
        std::optional<std::string> cwd;
        fs::path expected;
    } cases[] = {
        {"absent", std::nullopt, home.path()},
        {"empty", std::string(), home.path()},
        {"missing", (home.path() / "nope").string(), home.path()},
        {"a file", file.string(), home.path()},
        {"a directory", dir.string(), dir},
        {"a symlink to a directory", link.string(), dir},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto id = open("session-cwd-" + std::to_string(++n), c.cwd);
        type(id, "printf 'C%sD\\n' \"$(pwd -P)\"; exit\n");
        ASSERT_TRUE(wait_exit(*app, id)) << c.what;
        EXPECT_EQ(find_in_output(*app, id, "C(/[^\r\n]*)D"), fs::canonical(c.expected).string()) << c.what;
    }
}

TEST_F(PtyTest, ChildEnvironmentHasTermAndTheAccountsLoginShell) {
    std::string login = "/bin/sh";
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_shell && access(pw->pw_shell, X_OK) == 0)
        login = pw->pw_shell;
    const auto id = open("session-1");
    type(id, "echo \"T-$TERM-T S-$SHELL-S\"; exit\n");
    ASSERT_TRUE(wait_exit(*app, id));
    EXPECT_EQ(find_in_output(*app, id, "T-([^$ \r\n]+)-T "), "xterm-256color");
    EXPECT_EQ(find_in_output(*app, id, " S-([^$\r\n]*)-S"), login);
}

TEST_F(PtyTest, ShellStartsWithOnlyItsTerminalAndDefaultSignals) {
    // What the application carries must not reach the shell: a descriptor without close-on-exec,
    // an ignored SIGPIPE, a blocked signal.
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0);
    auto old_pipe = signal(SIGPIPE, SIG_IGN);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
    const auto id = open("session-1", home.path().string());
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    signal(SIGPIPE, old_pipe);
    close(leaked[0]);
    close(leaked[1]);

    type(id, "ls /proc/$$/fd > fds; grep -E '^Sig(Ign|Blk)' /proc/self/status; exit\n");
    ASSERT_TRUE(wait_exit(*app, id));
    std::ifstream in(home.path() / "fds");
    std::set<std::string> fds;
    for (std::string fd; in >> fd;) fds.insert(fd);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "255"}));  // 255: bash's own copy of its terminal
    EXPECT_EQ(find_in_output(*app, id, "SigIgn:\\s*([0-9a-f]+)"), "0000000000000000");
    EXPECT_EQ(find_in_output(*app, id, "SigBlk:\\s*([0-9a-f]+)"), "0000000000000000");
}

TEST_F(PtyTest, ShellLeadsItsSessionAndCtrlCReachesItsForegroundJob) {
    const auto id = open("session-1");
    // The terminal is the controlling terminal of a session the shell leads.
    type(id, "echo SID-$(ps -o sid= -p $$ | tr -d ' ')-$$-; echo TTY-$(tty)-; : < /dev/tty && echo CTTY-$((1+1))\n");
    ASSERT_TRUE(wait_output(*app, id, "CTTY-2"));
    const auto sid = find_in_output(*app, id, "SID-([0-9]+-[0-9]+)-");
    ASSERT_TRUE(sid);
    EXPECT_EQ(sid->substr(0, sid->find('-')), sid->substr(sid->find('-') + 1)) << "not the session leader";
    EXPECT_TRUE(find_in_output(*app, id, "TTY-(/dev/pts/[0-9]+)-"));
    // So the terminal's interrupt character ends a foreground job, and the shell carries on.
    type(id, "sleep 60\n");
    ASSERT_TRUE(wait_output(*app, id, "sleep 60"));
    std::this_thread::sleep_for(300ms);
    type(id, "\x03");
    type(id, "echo BACK-$((40+2))\n");
    EXPECT_TRUE(wait_output(*app, id, "BACK-42", 10s));
}

// A Ctrl+C in the shell's first moments, before it handles SIGINT, would end it and the terminal
// with it. Shells catch SIGINT as they start (even dash running a script), so the stand-ins are
// perl, which leaves it alone until told.
void write_perl(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/usr/bin/perl\n$| = 1;\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// This one catches SIGINT once it may open its gate (a FIFO the test opens too), and lets it be
// again on the line "default", as a program the shell becomes would. Until it catches SIGINT,
// Ctrl+C would end it: the key is held, with what is typed after it, and goes through then.
TEST_F(PtyTest, SignalKeyWaitsForTheShellToHandleItsSignalThenGoesThroughForGood) {
    const fs::path gate = home.path() / "gate";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    write_perl(home.path() / "late-trap",
               "print \"STARTING\\n\"; open(my $g, '<', '" + gate.string() +
                   "') or die;\n"
                   "$SIG{INT} = sub { print \"CAUGHT\\n\" }; print \"HANDLING\\n\";\n"
                   "while (1) { my $l = <STDIN>; next unless defined $l; print \"LINE:$l\";\n"
                   "  if ($l eq \"default\\n\") { $SIG{INT} = 'DEFAULT'; print \"DEFAULT\\n\" } }");
    EnvAs shell{"SHELL", (home.path() / "late-trap").string()};
    const auto id = open("session-1");
    ASSERT_TRUE(wait_output(*app, id, "STARTING"));
    type(id, "\x03");
    type(id, "after\n");
    std::ofstream{gate};  // the program goes on, to catch SIGINT
    EXPECT_TRUE(wait_output(*app, id, "CAUGHT"));
    EXPECT_TRUE(wait_output(*app, id, "LINE:after"));
    EXPECT_EQ(pty_exits(*app, id), 0U);
    EXPECT_TRUE(app->events_named("pty-refused-" + id).empty());
    type(id, "default\n");
    ASSERT_TRUE(wait_output(*app, id, "DEFAULT"));
    type(id, "\x03");
    EXPECT_TRUE(wait_exit(*app, id));
}

// This one catches SIGINT at once but goes on setting itself up (busy) until its gate appears, as
// bash does as it starts: a signal then would be lost, or end it. The key waits until it waits.
TEST_F(PtyTest, SignalKeyWaitsForTheShellToSettleIntoWaiting) {
    const fs::path gate = home.path() / "gate";
    write_perl(home.path() / "busy-start",
               "my $phase = 'EARLY'; $SIG{INT} = sub { print \"CAUGHT-$phase\\n\" };\n"
               "print \"STARTING\\n\"; 1 until -e '" +
                   gate.string() +
                   "';\n"
                   "$phase = 'SETTLED'; print \"WAITING\\n\"; sleep 1 while 1;");
    EnvAs shell{"SHELL", (home.path() / "busy-start").string()};
    const auto id = open("session-1");
    ASSERT_TRUE(wait_output(*app, id, "STARTING"));
    type(id, "\x03");
    std::ofstream{gate};
    EXPECT_TRUE(wait_output(*app, id, "CAUGHT-SETTLED")) << output(id);
    EXPECT_EQ(output(id).find("CAUGHT-EARLY"), std::string::npos) << output(id);
}

// A login "shell" that never handles SIGINT: a key typed in its first moments is given up once its
// start is past, with what followed it, and the page hears so; a key typed later goes through.
TEST_F(PtyTest, SignalKeyThatTheShellNeverHandlesIsGivenUpAtTheLimitAndLaterOnesGoThrough) {
    write_perl(home.path() / "plain", "print \"STARTING\\n\"; sleep 1 while 1;");
    EnvAs shell{"SHELL", (home.path() / "plain").string()};
    const auto id = open("session-1");
    ASSERT_TRUE(wait_output(*app, id, "STARTING"));
    type(id, "\x03");
    type(id, "x");
    ASSERT_TRUE(app->wait_for_event("pty-refused-" + id, 20s));
    EXPECT_EQ(app->events_named("pty-refused-" + id).at(0).payload, "\x03x");
    type(id, "\x03");
    EXPECT_TRUE(wait_exit(*app, id));
    EXPECT_EQ(count_of(output(id), "^C"), 1U) << output(id);
}

// Output sent to the page so far, in the units the page acknowledges.
std::size_t sent_units(const RecordingApp& app, const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : app.events_named("pty-data-" + id)) n += text::utf16_length(e.payload.get<std::string>());
    return n;
}

// Waits until the terminal has sent nothing new for a while; answers what it sent by then.
std::size_t settled_units(const RecordingApp& app, const std::string& id) {
    std::size_t last = sent_units(app, id);
    for (int quiet = 0; quiet < 10;) {
        std::this_thread::sleep_for(50ms);
        const std::size_t now = sent_units(app, id);
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

TEST_F(PtyTest, ReaderKeepsAtMostThePagesWindowInFlightAndReadsOnOnceAQuarterIsFree) {
    const auto id = open("session-1");
    type(id, "exec yes flood\n");   // writes without end
    const std::size_t carried = 3;  // a character cut by the end of a read
    std::size_t acked = 0;
    // Acknowledges down to `left` unacknowledged, naming a window or not; answers what is
    // unacknowledged once the reader has settled again.
    auto ack_down_to = [&](std::size_t left, std::optional<std::uint32_t> window = {}) {
        const std::size_t now = sent_units(*app, id) - acked - left;
        acked += now;
        EXPECT_TRUE(pty::ack_pty(state, id, static_cast<std::uint32_t>(now), window).ok());
        return settled_units(*app, id) - acked;
    };

    // A page that never acknowledges: at most the window (and a character cut by a read) is
    // ever sent, however long the program goes on.
    const std::size_t first = settled_units(*app, id);
    EXPECT_GE(first, pty::kDefaultWindow);
    EXPECT_LE(first, pty::kDefaultWindow + carried);

    // With less than a quarter free nothing more is read; past that, up to the window again.
    const std::size_t three_quarters = pty::kDefaultWindow / 4 * 3;
    EXPECT_EQ(ack_down_to(three_quarters + 1000), three_quarters + 1000);
    const std::size_t unacked = ack_down_to(three_quarters - 1000);
    EXPECT_GE(unacked, pty::kDefaultWindow);
    EXPECT_LE(unacked, pty::kDefaultWindow + carried);

    // The window the page names holds from then on, within its bounds.
    const struct {
        std::uint32_t asked;
        std::size_t kept;
    } windows[] = {{16 * 1024, 16 * 1024}, {1, pty::kMinWindow}, {4'000'000'000u, pty::kMaxWindow}};
    for (const auto& w : windows) {
        const std::size_t left = ack_down_to(0, w.asked);
        EXPECT_GE(left, w.kept) << "asked " << w.asked;
        EXPECT_LE(left, w.kept + carried) << "asked " << w.asked;
    }

    // Nothing was lost on the way: the stream is whole lines of the program's output.
    std::string out = output(id);
    out = out.substr(out.find("flood\r\nflood\r\n"));  // past the echo of the command line
    out.resize(out.rfind('\n') + 1);
    EXPECT_EQ(out.size() % 7, 0u);
    for (std::size_t i = 0; i < out.size(); i += 7) ASSERT_EQ(out.compare(i, 7, "flood\r\n"), 0) << "at " << i;

    // A paused terminal still closes.
    ASSERT_TRUE(pty::close_pty(state, id).ok());
    EXPECT_TRUE(wait_exit(*app, id));
    EXPECT_EQ(pty::ack_pty(state, id, 1).error(), "Session not found");
}

std::chrono::microseconds cpu_time() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TEST_F(PtyTest, PausedReaderWhoseProgramEndsReadsTheRestAndEndsWithoutWaitingForThePage) {
    const auto id = open("session-1");
    // A little more than the window: the rest fits in the terminal's own buffer, so the program
    // ends while the reader waits for a page that never acknowledges (its web process died).
    const std::size_t flood = pty::kDefaultWindow + 2000;
    type(id, "exec sh -c 'head -c " + std::to_string(flood) +
                 R"( /dev/zero | tr "\0" x; echo TAIL-$((6*7))')"
                 "\n");
    const auto start = std::chrono::steady_clock::now();
    const auto cpu_before = cpu_time();

    // A reader that polled its hung-up terminal without waiting would burn a core meanwhile.
    std::this_thread::sleep_until(start + 2s);
    EXPECT_LT(cpu_time() - cpu_before, 1s);
    ASSERT_TRUE(wait_exit(*app, id)) << "the end of a paused terminal never reached the page";
    EXPECT_NE(output(id).find("TAIL-42"), std::string::npos) << "what the program left was not read";
    EXPECT_GT(sent_units(*app, id), pty::kDefaultWindow + 1000);
    EXPECT_EQ(pty::write_pty(state, id, "ls\n").error(), pty::kTerminalEnded);
}

TEST_F(PtyTest, ShellThatCannotStartGivesTheSpawnErrorAndStoresNothing) {
    const fs::path not_exec = home.path() / "not-executable";
    std::ofstream(not_exec) << "#!/bin/sh\n";
    chmod(not_exec.c_str(), 0644);
    struct Case {
        std::optional<std::string> shell;
        std::string error;
    } cases[] = {
        {"/nonexistent/quor-shell",
         "Unable to spawn /nonexistent/quor-shell because it doesn't exist on the filesystem or is not executable "
         "(No such file or directory)"},
        {not_exec.string(), "Unable to spawn " + not_exec.string() +
                                " because it doesn't exist on the filesystem or is not executable (Permission denied)"},
        {"quor-no-such-shell",
         "Unable to spawn quor-no-such-shell because it doesn't exist on the filesystem and was not found in PATH"},
    };
    for (const auto& c : cases) {
        setenv("SHELL", c.shell->c_str(), 1);
        const size_t fds_before = open_descriptors();
        auto r = pty::create_pty(app, state, "session-x", 24, 80, std::nullopt);
        ASSERT_FALSE(r.ok()) << *c.shell;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_LE(open_descriptors(), fds_before) << "descriptors leaked for " << *c.shell;
        EXPECT_EQ(pty::write_pty(state, "session-x", "x").error(), "Session not found");
    }
    if (!fs::exists("/bin/zsh")) {
        unsetenv("SHELL");
        auto r = pty::create_pty(app, state, "session-x", 24, 80, std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with("Unable to spawn /bin/zsh because")) << r.error();
    }
    EXPECT_TRUE(app->events().empty());
}

TEST_F(PtyTest, UnknownSessionAnswers) {
    EXPECT_EQ(pty::write_pty(state, "session-9", "ls\n").error(), "Session not found");
    EXPECT_EQ(pty::resize_pty(state, "session-9", 10, 10).error(), "Session not found");
    EXPECT_TRUE(pty::close_pty(state, "session-9").ok());
}

TEST_F(PtyTest, ZeroSizeIsAcceptedAndResizeReachesTheProgram) {
    auto r = pty::create_pty(app, state, "session-1", 0, 0, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(pty::resize_pty(state, "session-1", 40, 100).ok());
    type("session-1", "printf 'Z%sZ\\n' \"$(stty size)\"; exit\n");
    ASSERT_TRUE(wait_exit(*app, "session-1"));
    EXPECT_EQ(find_in_output(*app, "session-1", "Z([0-9]+ [0-9]+)Z"), "40 100");
}

TEST_F(PtyTest, ExitedShellGivesOneExitAndIsReaped) {
    const auto id = open("session-1");
    type(id, "echo PID-$$; exit\n");
    ASSERT_TRUE(wait_exit(*app, id));
    const auto pid = find_in_output(*app, id, "PID-([0-9]+)");
    ASSERT_TRUE(pid);
    EXPECT_TRUE(eventually([&] { return process_gone(std::stoi(*pid)); })) << "shell left as a zombie";
    EXPECT_EQ(pty_exits(*app, id), 1u);
    // Input for the ended terminal is refused, not queued where nobody reads it.
    for (const std::string& data : {std::string("echo lost\n"), std::string(1 << 20, 'y'), std::string()})
        EXPECT_EQ(pty::write_pty(state, id, data).error(), pty::kTerminalEnded) << data.size() << " bytes";
    EXPECT_TRUE(pty::resize_pty(state, id, 30, 90).ok());
    EXPECT_TRUE(pty::close_pty(state, id).ok());
    EXPECT_EQ(pty::write_pty(state, id, "x").error(), "Session not found");
}

TEST_F(PtyTest, CloseHangsUpTheShellAndItsForegroundJob) {
    const auto id = open("session-1");
    type(id, "echo SHELL-$$; sh -c 'echo JOB-$$; exec sleep 1000'\n");
    ASSERT_TRUE(wait_output(*app, id, "JOB-"));
    ASSERT_TRUE(eventually([&] { return find_in_output(*app, id, "JOB-([0-9]+)").has_value(); }));
    const int shell = std::stoi(*find_in_output(*app, id, "SHELL-([0-9]+)"));
    const int job = std::stoi(*find_in_output(*app, id, "JOB-([0-9]+)"));

    ASSERT_TRUE(pty::close_pty(state, id).ok());
    ASSERT_TRUE(wait_exit(*app, id));
    EXPECT_TRUE(eventually([&] { return process_gone(shell) && process_gone(job); }));
    EXPECT_EQ(pty_exits(*app, id), 1u);
    EXPECT_EQ(pty::write_pty(state, id, "x").error(), "Session not found");
}

TEST_F(PtyTest, SameIdTwiceReplacesAndHangsUpTheOlderTerminal) {
    const auto id = open("session-1");
    type(id, "echo OLD-$$\n");
    ASSERT_TRUE(eventually([&] { return find_in_output(*app, id, "OLD-([0-9]+)").has_value(); }));
    const int old_shell = std::stoi(*find_in_output(*app, id, "OLD-([0-9]+)"));

    open("session-1");
    ASSERT_TRUE(wait_exit(*app, id));  // the older one's end, under the same name
    EXPECT_TRUE(eventually([&] { return process_gone(old_shell); }));
    type(id, "echo NEW-$((20+22))\n");
    EXPECT_TRUE(wait_output(*app, id, "NEW-42"));
    EXPECT_EQ(pty_exits(*app, id), 1u);
    ASSERT_TRUE(pty::close_pty(state, id).ok());
    EXPECT_TRUE(app->wait_until(
        [&](const std::vector<Event>& evs) {
            return std::count_if(evs.begin(), evs.end(), [&](const Event& e) { return e.name == "pty-exit-" + id; }) ==
                   2;
        },
        20s));
}

TEST_F(PtyTest, LargeWriteToAProgramThatIsNotReadingReturnsAtOnceAndKeepsOrder) {
    const auto a = open("session-a", home.path().string());
    const auto b = open("session-b");
    // The program takes raw bytes, but only once the file "go" appears.
    type(a,
         "stty raw -echo; echo READY-$((3+4)); while [ ! -e go ]; do sleep 0.05; done; "
         "head -c 1048576 > got; stty sane; echo DONE-$((2+3))\n");
    ASSERT_TRUE(wait_output(*app, a, "READY-7"));

    std::string expected;
    auto writes = std::async(std::launch::async, [&] {
        for (char c = 'a'; c < 'a' + 8; ++c) {
            const std::string block(131072, c);
            expected += block;
            if (auto r = pty::write_pty(state, a, block); !r.ok()) return r.error();
        }
        return std::string("ok");
    });
    ASSERT_EQ(writes.wait_for(20s), std::future_status::ready) << "write_pty blocked on a program that isn't reading";
    EXPECT_EQ(writes.get(), "ok");

    // Another terminal is not held up by the first one's backlog.
    type(b, "echo B-$((1+1))\n");
    EXPECT_TRUE(wait_output(*app, b, "B-2"));

    std::ofstream(home.path() / "go") << "";
    ASSERT_TRUE(wait_output(*app, a, "DONE-5", 60s));
    std::ifstream in(home.path() / "got", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "input arrived out of order";
}

TEST_F(PtyTest, CloseWithTmuxAttachedLeavesTheTmuxSessionAlive) {
    TempDir dir;
    PrivateTmux tmux(dir.path());
    const auto id = open("session-1");
    type(id, tmux.program() + " new-session -A -s quor-desktop-keep\n");
    ASSERT_TRUE(eventually([&] {
        return !tmux.run({"list-clients", "-t", "=quor-desktop-keep"}).out.empty();
    })) << "tmux client never attached";

    ASSERT_TRUE(pty::close_pty(state, id).ok());
    ASSERT_TRUE(wait_exit(*app, id));
    ASSERT_TRUE(tmux.has_session("quor-desktop-keep"));
    // The pane's shell received nothing from the close and still answers.
    tmux.run({"send-keys", "-t", "=quor-desktop-keep:", "echo ALIVE-$((4+4))", "Enter"});
    EXPECT_TRUE(eventually([&] {
        return tmux.run({"capture-pane", "-p", "-t", "=quor-desktop-keep:"}).out.find("ALIVE-8") != std::string::npos;
    }));
    EXPECT_TRUE(tmux.has_session("quor-desktop-keep"));
}

}  // namespace
