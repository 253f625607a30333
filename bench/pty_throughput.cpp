// Output throughput: `cat` of a 200 MB text through create_pty to an event sink that only
// counts, beside a bare read loop on a pseudo-terminal running the same `cat`.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "pty/pty.h"
#include "support/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Compares the speed of terminal output through create_pty with that of a minimal read loop. main
// writes a large text file and a shell script that prints it, then times both paths for three
// rounds. On the create_pty side CountingApp tallies and acknowledges the data events, and its
// wait returns at the first event of another kind. Both rates divide the same file size by the
// elapsed time, and the fastest run of each side gives the final ratio.
constexpr size_t kFileBytes = 200u << 20;

// Counts what arrives and acknowledges it the way the page does, in batches, as soon as it
// arrives: a page that always keeps up.
class CountingApp : public quor::AppHandle {
public:
    quor::pty::PtyState* state = nullptr;
    // Must equal the id given to create_pty, since acknowledgements are sent under it.
    std::string id;

    void emit(const std::string& event, const nlohmann::json& payload) override {
        if (event.starts_with("pty-data-")) {
            const auto& text = payload.get_ref<const std::string&>();
            bytes_ += text.size();
            ++events_;
            unacked_ += quor::text::utf16_length(text);
            // Acknowledgements count UTF-16 units, not bytes, and go out once 65,536 have
            // gathered. A smaller remainder at the end stays unacknowledged.
            if (unacked_ >= kAckBatch) {
                (void)quor::pty::ack_pty(*state, id, static_cast<std::uint32_t>(unacked_));
                unacked_ = 0;
            }
            return;
        }
        // Setting done_ under the mutex also publishes the counters, so the thread that returns
        // from wait can read them without a lock.
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_all();
    }
    void notify(const std::string&, const std::string&) override {}
    fs::path resource_dir() const override { return {}; }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_; });
    }
    size_t bytes() const { return bytes_; }
    size_t events() const { return events_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    static constexpr size_t kAckBatch = 64 * 1024;
    size_t bytes_ = 0, events_ = 0, unacked_ = 0;  // touched by the one reader thread only
};

struct Run {
    double seconds;
    size_t bytes;
};

// The clock covers session creation as well as output, just as bare_loop includes opening the
// terminal and forking.
Run through_create_pty(int round) {
    auto app = std::make_shared<CountingApp>();
    quor::pty::PtyState state;
    app->state = &state;
    app->id = "session-" + std::to_string(round);
    const auto t0 = Clock::now();
    auto r = quor::pty::create_pty(app, state, app->id, 50, 200, std::nullopt);
    if (!r.ok()) {
        std::fprintf(stderr, "create_pty: %s\n", r.error().c_str());
        std::exit(1);
    }
    app->wait();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    return {s, app->bytes()};
}

Run bare_loop(const std::string& file) {
    const auto t0 = Clock::now();
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(m);
    unlockpt(m);
    char name[128];
    ptsname_r(m, name, sizeof name);
    int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // 50 rows by 200 columns, the same size through_create_pty asks for.
    winsize ws{50, 200, 0, 0};
    ioctl(m, TIOCSWINSZ, &ws);
    pid_t pid = fork();
    if (pid == 0) {
        // A process can take a controlling terminal only as a session leader without one, so
        // setsid has to precede TIOCSCTTY.
        setsid();
        ioctl(s, TIOCSCTTY, 0);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        execl("/bin/cat", "cat", file.c_str(), (char*)nullptr);
        // _exit skips the parent's exit handlers and buffered output, which the forked child has
        // inherited.
        _exit(127);
    }
    // While the parent held the slave side open, the read loop would not see the end of output
    // after cat exits.
    close(s);
    char buf[4096];
    size_t total = 0;
    for (;;) {
        ssize_t n = read(m, buf, sizeof buf);
        // The total exceeds the file size, because a terminal by default turns each newline into a
        // carriage return and a newline.
        if (n > 0) total += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    close(m);
    waitpid(pid, nullptr, 0);
    return {std::chrono::duration<double>(Clock::now() - t0).count(), total};
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "quor-bench-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    const fs::path file = dir / "text.txt";
    {
        // Lines of mixed ASCII and 2-, 3- and 4-byte characters, as tool output tends to be.
        const std::string line =
            "build ok \xC3\xA9t\xC3\xA9 \xE2\x82\xAC 42 \xF0\x9F\x98\x80 src/pty/pty.cpp:123 warning: unused\n";
        std::ofstream out(file, std::ios::binary);
        std::string block;
        while (block.size() < (1u << 20)) block += line;
        // Whole blocks are written, so the file ends a little above kFileBytes: a 63-byte line
        // repeated 16,645 times makes a block of 1,048,635 bytes, and 200 of those are needed. The
        // rates use the real size for that reason.
        for (size_t written = 0; written < kFileBytes; written += block.size()) out << block;
    }
    const size_t file_bytes = fs::file_size(file);
    const fs::path shell = dir / "cat-shell";
    // exec replaces the shell with cat, so the session ends when the file has been printed.
    std::ofstream(shell) << "#!/bin/sh\nexec cat '" << file.string() << "'\n";
    fs::permissions(shell, fs::perms::owner_all);
    setenv("SHELL", shell.c_str(), 1);

    double best_bare = 1e9, best_ours = 1e9;
    for (int round = 1; round <= 3; ++round) {
        const Run bare = bare_loop(file.string());
        const Run ours = through_create_pty(round);
        const double mb = file_bytes / 1e6;
        std::printf(
            "round %d: bare pty read loop %.1f MB/s (%zu bytes read), create_pty to events %.1f MB/s (%zu bytes of "
            "text)\n",
            round, mb / bare.seconds, bare.bytes, mb / ours.seconds, ours.bytes);
        best_bare = std::min(best_bare, bare.seconds);
        best_ours = std::min(best_ours, ours.seconds);
    }
    const double mb = file_bytes / 1e6;
    // With equal sizes the speed ratio is the inverse of the times: 0.40 s bare against 0.50 s
    // through create_pty gives 0.80.
    std::printf("best of 3: bare %.1f MB/s, create_pty %.1f MB/s, ratio %.2f (goal >= 0.8)\n", mb / best_bare,
                mb / best_ours, best_bare / best_ours);
    fs::remove_all(dir);
    return 0;
}
