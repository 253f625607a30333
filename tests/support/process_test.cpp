/*
 * Tests child processes at two levels: run(), which starts a program, feeds it input, collects
 * both outputs and waits, and Child, a handle the caller reads, writes, signals and waits on. Most
 * cases use small shell scripts whose output or exit state shows what the child really got. They
 * cover pipes that fill up, inherited descriptors and signal settings, process groups and reaping.
 * The last case ends all children for good, so it runs in a process of its own.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testlib/eventually.h"
#include "testlib/temp_home.h"

using namespace std::chrono_literals;
using quor::proc::Child;
using quor::proc::Options;
using quor::proc::run;
using quor::test::eventually;

namespace {

Options cmd(std::vector<std::string> argv) {
    Options o;
    o.argv = std::move(argv);
    return o;
}
// Goes through a shell, so scripts can use redirection, background jobs and $$; cmd() starts the
// program directly.
Options sh(const std::string& script) { return cmd({"/bin/sh", "-c", script}); }

TEST(ProcessRun, DrainsLargeOutputOnBothStreamsInEitherOrder) {
    // Whichever stream is written first, 1 MB on it fills the pipe long before the other
    // stream is closed, so only reading both together finishes.
    for (const char* script : {"head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2",
                               "head -c 1048576 /dev/zero | tr '\\0' b >&2; head -c 1048576 /dev/zero | tr '\\0' a"}) {
        SCOPED_TRACE(script);
        // The time limit turns a deadlock into a reported timeout instead of a hung test.
        auto r = run(sh(script), std::nullopt, 60s);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r->timed_out);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->out, std::string(1 << 20, 'a'));
        EXPECT_EQ(r->err, std::string(1 << 20, 'b'));
    }
}

TEST(ProcessRun, ExitCodesAndSignals) {
    struct Case {
        const char* script;
        int status;
        int signal;
    };
    // $$ is the shell's own number, so the last two scripts kill the very process being waited
    // for. A child ended by a signal has status -1, which keeps it apart from every exit code.
    for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0}, Case{"exit 255", 255, 0},
                          Case{"kill -TERM $$", -1, SIGTERM}, Case{"kill -KILL $$", -1, SIGKILL}}) {
        SCOPED_TRACE(c.script);
        auto r = run(sh(c.script));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->signal, c.signal);
        EXPECT_EQ(r->success(), c.status == 0);
    }
}

TEST(ProcessRun, StartFailuresGiveTheSystemsText) {
    quor::test::TempDir dir;
    auto not_exec = dir.path() / "plain.txt";
    std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
    // The file has a valid interpreter line, so the missing execute permission is the only reason
    // it cannot start.
    chmod(not_exec.c_str(), 0644);

    struct Case {
        Options opts;
        const char* text;
    };
    // The program exists here and the working folder does not, so the error must come from
    // changing folder.
    Options in_missing = cmd({"/bin/true"});
    in_missing.cwd = (dir.path() / "missing").string();
    std::vector<Case> cases = {
        {cmd({"/nonexistent/quor-prog"}), "No such file or directory"},
        {cmd({"quor-no-such-program-anywhere"}), "No such file or directory"},
        {cmd({not_exec.string()}), "Permission denied"},
        {in_missing, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts.argv[0]);
        auto r = run(c.opts);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
    // The failed child was reaped: nothing is left to wait for.
    int ws = 0;
    // With no children at all, waitpid fails with ECHILD. A child that had ended unreaped would
    // have its number returned instead.
    EXPECT_EQ(waitpid(-1, &ws, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRun, DescriptorsFromThreeUpAreNotInherited) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // deliberately without close-on-exec
    // A number far above the pipe's own shows that closing just the first few descriptors is not
    // enough.
    ASSERT_EQ(dup2(fds[0], 200), 200);
    std::string script;
    for (int fd : {fds[0], fds[1], 200})
        script += "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo open" + std::to_string(fd) + ";";
    // The listing holds only numbers, so it cannot match "open" itself, but a failure message will
    // show it.
    script += "ls /proc/$$/fd | tr '\\n' ' '";
    auto r = run(sh(script));
    // Closed only after the run, since they must be open in this process when the child starts.
    close(fds[0]);
    close(fds[1]);
    close(200);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_THAT(r->out, ::testing::Not(::testing::HasSubstr("open")));
}

TEST(ProcessRun, ChildGetsDefaultSignalsAndAnEmptyMask) {
    // The application ignores SIGPIPE and may block signals; neither may reach a child.
    struct sigaction ign {
    }, old_pipe{};
    // An ignored signal stays ignored across exec, unlike one with a handler, and so does the
    // blocked mask. The child's side has to reset both.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    auto r = run(cmd({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}));

    // Restored before any assertion, because ASSERT_TRUE returns early and other tests rely on the
    // default SIGPIPE.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    // The masks are hexadecimal with signal n at bit n - 1: a blocked SIGUSR1, number 10 on common
    // Linux platforms, would show as 200.
    EXPECT_THAT(r->out, ::testing::HasSubstr("SigBlk:\t0000000000000000"));
    EXPECT_THAT(r->out, ::testing::HasSubstr("SigIgn:\t0000000000000000"));
}

TEST(ProcessRun, InputIsWrittenWhileOutputsDrain) {
    std::string big;
    big.reserve(1 << 21);
    while (big.size() < (1u << 21)) big += "line of text " + std::to_string(big.size()) + "\n";
    // cat writes while it reads. Sending all 2 MB before reading any output would fill both pipes
    // and leave each side waiting for the other.
    auto r = run(cmd({"/bin/cat"}), big, 60s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->out.size(), big.size());
    // Compared as a plain condition, so a mismatch does not print two strings of 2 MB.
    EXPECT_TRUE(r->out == big);
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
    // SIGPIPE keeps its default disposition in this test program: a careless write would end it.
    std::string big(1 << 20, 'x');
    auto r = run(cmd({"/bin/true"}), big);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 0);
    // This child takes ten bytes and leaves. The input that could not be delivered is no error,
    // and the exit code still comes through.
    auto r2 = run(sh("head -c 10 >/dev/null; exit 4"), big);
    ASSERT_TRUE(r2.ok()) << r2.error();
    EXPECT_EQ(r2->status, 4);
}

TEST(ProcessRun, EnvironmentAndWorkingFolder) {
    quor::test::TempDir dir;
    setenv("QUOR_PROC_TEST_INHERITED", "kept", 1);
    Options o = sh("echo \"$QUOR_PROC_TEST_INHERITED|$FOO|$(pwd -P)\"");
    // env_set adds to the inherited environment, whereas env, used below, replaces it entirely.
    o.env_set = {{"FOO", "bar baz"}};
    o.cwd = dir.path().string();
    auto r = run(o);
    ASSERT_TRUE(r.ok()) << r.error();
    // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical
    // too.
    EXPECT_EQ(r->out, "kept|bar baz|" + std::filesystem::canonical(dir.path()).string() + "\n");

    // Run without a shell, which might add variables of its own to the output.
    Options only = cmd({"/usr/bin/env"});
    only.env = std::map<std::string, std::string>{{"ONLY", "1"}};
    auto replaced = run(only);
    ASSERT_TRUE(replaced.ok()) << replaced.error();
    EXPECT_EQ(replaced->out, "ONLY=1\n");

    // Output modes other than a pipe capture nothing.
    Options q = sh("echo out; echo err >&2");
    q.stdout_mode = Options::Out::Null;
    q.stderr_mode = Options::Out::Null;
    auto quiet = run(q);
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(quiet->out, "");
    EXPECT_EQ(quiet->err, "");
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
    // The grandchild holds the output pipe; only killing the group lets the run end.
    auto start = std::chrono::steady_clock::now();
    auto r = run(sh("sleep 60 & echo started; wait"), std::nullopt, 300ms);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->signal, SIGKILL);
    // The sleep lasts 60 seconds, so finishing within 30 shows that the run did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    auto quick = run(sh("echo fast"), std::nullopt, 30s);
    ASSERT_TRUE(quick.ok());
    EXPECT_FALSE(quick->timed_out);
    EXPECT_EQ(quick->out, "fast\n");
}

TEST(ProcessRun, ConcurrentRunsDoNotHoldEachOthersPipes) {
    // A pipe end leaking into a sibling child would keep `cat` from ever seeing end of input.
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                // Length and letter depend on the thread and round, so mixed-up output would show:
                // thread 2 in round 3 sends 1203 times 'c'.
                const std::string text(1000 + t * 100 + i, static_cast<char>('a' + t));
                auto r = run(cmd({"/bin/cat"}), text, 60s);
                if (r.ok() && !r->timed_out && r->status == 0 && r->out == text) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 8 * 15);
}

TEST(ProcessChild, KillOfAProcessGroupReachesGrandchildren) {
    // $! is the number of the background sleep, which the test reads from the first output line.
    auto c = Child::spawn(sh("sleep 60 & echo $!; wait"));
    ASSERT_TRUE(c.ok()) << c.error();
    auto line = c->read_line_stdout();
    ASSERT_TRUE(line);
    const pid_t grandchild = std::stoi(*line);
    // Signal 0 delivers nothing and only checks that the process exists.
    ASSERT_EQ(::kill(grandchild, 0), 0);
    ASSERT_TRUE(c->kill(SIGKILL, true).ok());
    c->wait();
    EXPECT_EQ(c->exit_signal(), SIGKILL);
    // The grandchild is not ours to reap. Until another process does so, its number still answers,
    // so the check has to poll.
    EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0 && errno == ESRCH; }));
    EXPECT_FALSE(c->kill().ok());  // reaped: its number may belong to someone else now
}

TEST(ProcessChild, ReadsLinesAndTheUnterminatedLast) {
    auto c = Child::spawn(sh("printf 'a\\n\\nb\\nlast'; printf 'e1\\n' >&2"));
    ASSERT_TRUE(c.ok()) << c.error();
    std::vector<std::string> lines;
    while (auto l = c->read_line_stdout()) lines.push_back(*l);
    // An empty line comes back as an empty string, distinct from the end of output, and the last
    // line counts without its newline.
    EXPECT_THAT(lines, ::testing::ElementsAre("a", "", "b", "last"));
    EXPECT_EQ(c->read_line_stderr(), std::optional<std::string>("e1"));
    EXPECT_EQ(c->read_line_stderr(), std::nullopt);
    EXPECT_EQ(c->wait(), 0);
    EXPECT_TRUE(c->exited());
}

TEST(ProcessChild, DroppingTheHandleKillsAndReaps) {
    pid_t pid;
    {
        auto c = Child::spawn(cmd({"/bin/sleep", "60"}));
        ASSERT_TRUE(c.ok()) << c.error();
        // Kept outside the block, to ask about the process after its handle is gone.
        pid = c->pid();
        EXPECT_FALSE(c->exited());
        Child moved = std::move(c.value());  // ownership moves with the handle
        EXPECT_EQ(moved.pid(), pid);
    }
    int ws = 0;
    // ECHILD means the number is no longer a child of this process. Had the handle killed without
    // waiting, this call could still find it.
    EXPECT_EQ(waitpid(pid, &ws, WNOHANG), -1);  // already reaped
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessChild, WritingToAChildThatStoppedReadingIsAnError) {
    // Either gone before the write starts, or going away in the middle of it (a partial write
    // raises SIGPIPE too). SIGPIPE keeps its default disposition in this test program.
    for (const char* script : {"exit 0", "head -c 1000 >/dev/null"}) {
        SCOPED_TRACE(script);
        Options o = sh(script);
        o.stdin_pipe = true;
        auto c = Child::spawn(o);
        ASSERT_TRUE(c.ok()) << c.error();
        // Waiting first makes sure the reader is gone before the write begins. The wait at the end
        // of the loop then has to give the same status again.
        if (std::string(script) == "exit 0") c->wait();
        // 4 MB is far more than a pipe holds by default, so the write is still under way when head
        // leaves after 1000 bytes.
        auto w = c->write_stdin(std::string(4 << 20, 'x'));
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error(), "Broken pipe");
        EXPECT_EQ(c->wait(), 0);
    }
}

// Checks errno as well, since kill also fails with EPERM for a process that exists.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Runs in a process of its own (ending the children is for good); says what went wrong on
// standard error and exits non-zero.
void end_children_and_check() {
    // Exits on the spot. Returning instead would destroy the lookup thread's object while still
    // joinable, which terminates the program.
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::_Exit(1);
    };
    quor::test::TempDir dir;
    // A lookup in a login shell whose profile waits in a program of its own (the helper's child
    // starts a child), on a thread of its own as commands run.
    const std::string pid_file = (dir.path() / "profile-pid").string();
    // Written by the lookup thread and read only after the join, so it needs no lock. It stays 0
    // if the run fails, which the check below also reports.
    int lookup_signal = 0;
    std::thread lookup([&] {
        Options o = sh("sleep 60 & echo $! > '" + pid_file + "'; wait");
        o.stdout_mode = o.stderr_mode = Options::Out::Null;
        auto r = run(o);
        if (r.ok()) lookup_signal = r->signal;
    });
    auto plain = Child::spawn(cmd({"/bin/sleep", "60"}));
    auto let_go = Child::spawn(cmd({"/bin/sleep", "60"}));
    if (!plain.ok() || !let_go.ok()) fail("a child did not start");
    // Taken before detach() gives the child up, for the check and the final kill.
    const pid_t shell = let_go->pid();
    let_go->detach();  // as a terminal's shell is
    std::string profile;
    // The shell creates the file before echo writes to it, so each attempt opens it afresh and
    // wants a non-empty line. Only then is the lookup known to be running when the children are
    // ended.
    const bool started = eventually([&] {
        std::ifstream in(pid_file);
        return std::getline(in, profile) && !profile.empty();
    });
    if (!started) fail("the lookup never started");

    quor::proc::end_children();
    // Returns soon only if the lookup was killed; otherwise its script would wait for the full 60
    // seconds.
    lookup.join();
    if (lookup_signal != SIGKILL) fail("the lookup still ran");
    plain->wait();
    if (plain->exit_signal() != SIGKILL) fail("a running child was not ended");
    if (!eventually([&] { return gone(std::stoi(profile)); })) fail("the lookup's own child was not ended");
    // Starting a child still succeeds after end_children(), but the child must be killed rather
    // than sleep for its minute.
    auto later = Child::spawn(cmd({"/bin/sleep", "60"}));
    // The comma operator runs wait() first, so the signal is known by the time it is compared.
    if (!later.ok() || (later->wait(), later->exit_signal()) != SIGKILL) fail("a child started later was not ended");
    if (gone(shell)) fail("a child that was let go was ended");
    ::kill(shell, SIGKILL);
    std::_Exit(0);
}

TEST(ProcessChild, EndingTheChildrenEndsEveryOneStillRunningWithWhatItStartedAndLaterOnesButNotThoseLetGo) {
    // In this style the test program is started afresh for the child instead of carrying on from a
    // fork, so threads of earlier tests cannot leave it with a held lock.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 is reached only past every check; each failure leaves with 1.
    EXPECT_EXIT(end_children_and_check(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
