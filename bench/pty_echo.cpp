// Echo latency: write_pty of one byte until the "pty-data-" event that carries its echo,
// over 10,000 keystrokes, first straight to a raw `cat`, then through an attached tmux client.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty/pty.h"
#include "support/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Measures how long one typed character takes to return through a pseudo-terminal session. main
// puts a shell behind create_pty, turns it into a raw cat, and measure then sends one byte at a
// time and blocks until EchoApp has seen it. EchoApp.emit acknowledges and collects the output
// under a mutex, and wait_for sleeps on the condition variable that emit signals. The same loop
// runs twice, the second time with a tmux client in between, so the difference between the figures
// is what tmux adds.
constexpr int kKeystrokes = 10000;

class EchoApp : public quor::AppHandle {
public:
    // emit dereferences this to acknowledge output, so it must be set before create_pty can
    // deliver the first event.
    quor::pty::PtyState* state = nullptr;

    void emit(const std::string& event, const nlohmann::json& payload) override {
        // The prefix is 9 characters long, which is why substr(9) below yields the session id:
        // "pty-data-session-1" gives "session-1".
        if (!event.starts_with("pty-data-")) return;
        const auto& text = payload.get_ref<const std::string&>();
        // Processed at once, as a page that keeps up would acknowledge it.
        (void)quor::pty::ack_pty(*state, event.substr(9), static_cast<std::uint32_t>(quor::text::utf16_length(text)));
        std::lock_guard lock(mu_);
        text_ += text;
        cv_.notify_all();
    }
    void notify(const std::string&, const std::string&) override {}
    fs::path resource_dir() const override { return {}; }

    // Forgets what came so far.
    void clear() {
        std::lock_guard lock(mu_);
        text_.clear();
    }
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        // The predicate searches everything since the last clear, so an echo that arrives before
        // the wait begins is still found.
        return cv_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
};

void must(const quor::Result<void>& r, const char* what) {
    if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, r.error().c_str());
        std::exit(1);
    }
}

// Types one character at a time and waits for it to come back.
void measure(const char* label, EchoApp& app, quor::pty::PtyState& state, const std::string& id) {
    std::vector<double> us;
    us.reserve(kKeystrokes);
    for (int i = 0; i < kKeystrokes; ++i) {
        if (i % 60 == 0) {
            // Back to the line start now and then, so nothing scrolls; not measured.
            app.clear();
            must(quor::pty::write_pty(state, id, "\r"), "write_pty");
            std::this_thread::sleep_for(2ms);
        }
        const char c = static_cast<char>('a' + i % 26);
        // Must come before the write: text left from earlier, such as the answer to the carriage
        // return, could otherwise satisfy the wait too soon.
        app.clear();
        const auto t0 = Clock::now();
        must(quor::pty::write_pty(state, id, std::string(1, c)), "write_pty");
        if (!app.wait_for(std::string(1, c), 5s)) {
            std::fprintf(stderr, "%s: no echo for keystroke %d\n", label, i);
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // Sorted so that percentiles are plain indexes: with 10,000 samples p50 is element 5000 and
    // p99 is element 9900.
    std::sort(us.begin(), us.end());
    std::printf("%s: p50 %.0f us, p99 %.0f us, max %.0f us over %d keystrokes\n", label, us[us.size() / 2],
                us[us.size() * 99 / 100], us.back(), kKeystrokes);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "quor-bench-XXXXXX").string();
    const fs::path dir = mkdtemp(tmpl.data());
    const fs::path shell = dir / "shell";
    std::ofstream(shell) << "#!/bin/sh\nexec /bin/bash --noprofile --norc\n";
    fs::permissions(shell, fs::perms::owner_all);
    const fs::path tmux = dir / "tmux";
    // The private socket and empty configuration keep this server apart from the user's own, and
    // unsetting TMUX lets the benchmark itself be started from inside tmux.
    std::ofstream(tmux) << "#!/bin/sh\nunset TMUX\nexec tmux -S '" << (dir / "socket").string()
                        << "' -f /dev/null \"$@\"\n";
    fs::permissions(tmux, fs::perms::owner_all);
    setenv("SHELL", shell.c_str(), 1);

    auto app = std::make_shared<EchoApp>();
    quor::pty::PtyState state;
    app->state = &state;
    {
        auto r = quor::pty::create_pty(app, state, "session-1", 24, 80, std::nullopt);
        if (!r.ok()) return std::fprintf(stderr, "create_pty: %s\n", r.error().c_str()), 1;
        // The terminal echoes the typed command, but that text holds the unexpanded $((1+1)).
        // READY-2 therefore appears only once the shell has run the line.
        must(quor::pty::write_pty(state, "session-1", "stty raw -echo; echo READY-$((1+1)); exec cat\n"), "write_pty");
        if (!app->wait_for("READY-2", 10s)) return std::fprintf(stderr, "shell did not start\n"), 1;
        // READY is printed before exec cat, so this pause gives cat time to take over.
        std::this_thread::sleep_for(200ms);
        measure("without tmux", *app, state, "session-1");
        must(quor::pty::close_pty(state, "session-1"), "close_pty");
    }
    {
        auto r = quor::pty::create_pty(app, state, "session-2", 24, 80, std::nullopt);
        if (!r.ok()) return std::fprintf(stderr, "create_pty: %s\n", r.error().c_str()), 1;
        // The single quotes keep the outer shell from expanding $((2+2)); the shell inside tmux
        // does it.
        must(quor::pty::write_pty(
                 state, "session-2",
                 tmux.string() + " new-session -A -s quor-bench 'stty raw -echo; echo READY-$((2+2)); exec cat'\n"),
             "write_pty");
        if (!app->wait_for("READY-4", 10s)) return std::fprintf(stderr, "tmux did not start\n"), 1;
        std::this_thread::sleep_for(300ms);
        measure("with tmux attached", *app, state, "session-2");
        must(quor::pty::close_pty(state, "session-2"), "close_pty");
        std::system((tmux.string() + " kill-server").c_str());
    }
    fs::remove_all(dir);
    return 0;
}
