// Starting a child: fork + exec (what the terminal start used to do) beside posix_spawn, the
// way support/process starts every child now, first with a small process and then with
// 300 MiB of touched memory, as the application holds once its web view has been busy.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "support/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 300;
char* const kArgv[] = {const_cast<char*>("/bin/true"), nullptr};

void fork_exec() {
    const pid_t pid = fork();
    if (pid == 0) {
        execve(kArgv[0], kArgv, environ);
        _exit(127);
    }
    int ws;
    waitpid(pid, &ws, 0);
}

void plain_spawn() {
    pid_t pid;
    if (posix_spawn(&pid, kArgv[0], nullptr, nullptr, kArgv, environ) != 0) return;
    int ws;
    waitpid(pid, &ws, 0);
}

void process_run() {
    quor::proc::Options o;
    o.argv = {"/bin/true"};
    (void)quor::proc::run(o);
}

void measure(const char* label, const std::function<void()>& start) {
    std::vector<double> us;
    us.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Clock::now();
        start();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("  %-34s p50 %8.0f us   p90 %8.0f us\n", label, us[us.size() / 2], us[us.size() * 9 / 10]);
}

void round(const char* title) {
    std::printf("%s\n", title);
    measure("fork + execve", fork_exec);
    measure("posix_spawn", plain_spawn);
    measure("proc::run (posix_spawn, pipes)", process_run);
}

}  // namespace

int main() {
    std::printf("start and reap /bin/true, %d runs each\n", kRuns);
    round("small process:");
    std::vector<char> held(300u << 20);
    std::memset(held.data(), 1, held.size());  // touched, so every page is mapped
    round("holding 300 MiB:");
    return held[12345] == 1 ? 0 : 1;
}
