// Forwarding of xcodebuild's output: the noise filter in its rule order, the line reader, and
// both forwarders on real pipes.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_test_support.h"
#include "companion/build/log.h"
#include "support/broadcast.h"

namespace quor::companion::build {
namespace {

// One forwarder's view: the lines in order, each with whether it is noise.
TEST(NoiseFilter, JudgesLinesInRuleOrder) {
    struct Step {
        std::string line;
        bool noise;
    };
    // The steps share one flag, so their order is part of the test: a line added or moved can
    // change the verdict on those after it. "  e: indented" counts as output only because " d:"
    // ended the block just before it.
    const std::vector<Step> steps = {
        {"", true},
        {"   \t ", true},
        {"\u2003", true},
        {"Resolve Package Graph", true},
        {"  Resolve Package Graph  ", true},
        {"Resolve Package Graph!", false},
        {"Fetching from https://example.invalid/a.git", true},
        {"Fetchingfrom https://example.invalid/a.git", false},
        {"Fetching from", false},  // the blank after the prefix belongs to it
        {"Computing version for a", true},
        {"Creating working copy for a", true},
        {"Working copy of a resolved at 1.0.0", true},
        {"Checking out 1.0.0 of package a", true},
        {"Cloning into '/tmp/x'", true},
        {"  Cloning into '/tmp/x'", true},
        {"note: resolved source packages: a, b", true},
        {"fetching from lower case", false},
        // The resolved block: two-space and tab indents and blank lines stay inside it.
        {"  Resolved source packages:  ", true},
        {"  a: https://example.invalid/a.git @ 1.0.0", true},
        {"", true},
        {"\tb: https://example.invalid/b.git @ 2.0.0", true},
        {"   c: three spaces still begin with two", true},
        {" d: one blank ends the block", false},
        {"  e: indented, but the block has ended", false},
        {"Resolved source packages:", true},
        {"CompileSwift normal arm64", false},
        {"  after the block ended", false},
    };
    bool in_block = false;
    for (const Step& s : steps) EXPECT_EQ(is_xcodebuild_noise(s.line, in_block), s.noise) << "line: " << s.line;
}

// The indented stderr line is judged while the stdout block is open, and the last check shows that
// judging it did not close that block.
TEST(NoiseFilter, EachStreamKeepsItsOwnBlock) {
    bool out_block = false, err_block = false;
    EXPECT_TRUE(is_xcodebuild_noise("Resolved source packages:", out_block));
    EXPECT_FALSE(is_xcodebuild_noise("  warning: indented on stderr", err_block));
    EXPECT_TRUE(is_xcodebuild_noise("  pkg @ 1.0", out_block));
}

// A pipe whose write end a test fills from a thread of its own.
struct Pipe {
    int fds[2];
    // Close-on-exec keeps a child process from inheriting the write end, which would hold back the
    // reader's end of input.
    Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void write_all(const std::string& data) {
        std::string_view rest = data;
        while (!rest.empty()) {
            ssize_t n = ::write(fds[1], rest.data(), rest.size());
            // A failed assertion returns from this function only, so the writer thread still goes
            // on to close its end.
            ASSERT_GT(n, 0);
            // A write to a pipe may take only part of the data; the loop sends the remainder.
            rest.remove_prefix(size_t(n));
        }
    }
    // The reader sees end of input only once this end is closed. The -1 keeps the destructor from
    // closing the same number again, which another thread may have been given by then.
    void close_writer() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

TEST(LineReader, SplitsLinesOfAnyLength) {
    Pipe p;
    const std::string long_line(3 * kForwardBufferSize + 17, 'x');
    // A pipe holds a limited amount, so writing everything before the first read could block for
    // good.
    std::thread writer([&] {
        p.write_all("one\r\n\ntwo\r\r\n" + long_line + "\n" + "last\r");
        p.close_writer();
    });
    LineReader r(p.fds[0]);
    std::vector<std::string> lines;
    while (auto l = r.next()) lines.push_back(*l);
    writer.join();
    // One CR goes with the LF, so "two\r\r\n" keeps its first. The last line has no LF: it is
    // still delivered, with its CR.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two\r", long_line, "last\r"}));
}

// Takes what is waiting and stops at the first receive without an item, so call it only after the
// senders have finished.
std::vector<std::string> drain(broadcast::Receiver<std::string>& rx) {
    std::vector<std::string> out;
    for (auto r = rx.try_recv(); r.has_item(); r = rx.try_recv()) out.push_back(*r.item);
    return out;
}

TEST(Forwarding, SendsWhatIsNotNoiseAndGoesOnPastBadBytes) {
    test::BuildHome home;  // captures the diagnostics
    // Nothing is received until both forwarders have ended, so the capacity must exceed the six
    // lines they send.
    auto [tx, rx] = broadcast::channel<std::string>(1024);
    Pipe out, err;
    const std::string big(1 << 20, 'y');
    std::thread out_writer([&] {
        out.write_all("Resolve Package Graph\ncompile a.swift\r\nbad \xff\xfe bytes\n" + big +
                      "\n__BUILD_DONE__:success\nafter\n");
        out.close_writer();
    });
    std::thread err_writer([&] {
        err.write_all("Fetching from https://example.invalid/x.git\nerror: broken\n");
        err.close_writer();
    });
    std::thread fo(forward_build_stdout, out.fds[0], tx);
    std::thread fe(forward_build_stderr, err.fds[0], tx);
    out_writer.join();
    err_writer.join();
    fo.join();
    fe.join();

    std::vector<std::string> got = drain(rx);
    std::vector<std::string> from_stdout, from_stderr;
    // Two threads send into one channel, so the interleaving varies between runs; splitting by the
    // red prefix leaves each stream's own order to compare.
    for (auto& l : got) (l.starts_with("\x1b[31m") ? from_stderr : from_stdout).push_back(l);
    // Each invalid byte becomes one U+FFFD, and the tool's own sentinel text gets a reset code in
    // front, so it no longer begins with the sentinel.
    EXPECT_EQ(from_stdout, (std::vector<std::string>{"compile a.swift", "bad \xef\xbf\xbd\xef\xbf\xbd bytes", big,
                                                     "\x1b[0m__BUILD_DONE__:success", "after"}));
    EXPECT_EQ(from_stderr, (std::vector<std::string>{"\x1b[31merror: broken\x1b[0m"}));

    // Every line is printed, noise included.
    const std::string d = home.diag();
    EXPECT_NE(d.find("[build:stdout] Resolve Package Graph\n"), std::string::npos);
    EXPECT_NE(d.find("[build:stderr] Fetching from https://example.invalid/x.git\n"), std::string::npos);
    EXPECT_NE(d.find("[build:stdout] after\n"), std::string::npos);
}

}  // namespace
}  // namespace quor::companion::build
