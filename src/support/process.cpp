#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quor::proc {

namespace {

std::string sys_error(int e) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(e, buf, sizeof buf);
#else
    if (strerror_r(e, buf, sizeof buf) != 0) return "error " + std::to_string(e);
    return buf;
#endif
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Everything the child needs, built before fork so that the child itself only makes
// async-signal-safe calls.
struct Prepared {
    std::vector<std::string> arg_store;
    std::vector<char*> argv;
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    std::vector<std::string> candidates;  // executable paths to try, in order
    std::optional<std::string> cwd;
    int max_fd = 1024;
};

Prepared prepare(const Options& opts) {
    Prepared p;
    p.arg_store = opts.argv;
    for (auto& a : p.arg_store) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);

    std::map<std::string, std::string> env;
    if (opts.env) {
        env = *opts.env;
    } else {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos) continue;
            env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (const auto& [k, v] : opts.env_set) env[k] = v;
    for (const auto& [k, v] : env) p.env_store.push_back(k + "=" + v);
    for (auto& s : p.env_store) p.envp.push_back(s.data());
    p.envp.push_back(nullptr);

    const std::string& prog = opts.argv.front();
    if (prog.find('/') != std::string::npos) {
        p.candidates.push_back(prog);
    } else if (!prog.empty()) {
        std::string path;
        if (auto it = env.find("PATH"); it != env.end()) path = it->second;
        else if (const char* pp = std::getenv("PATH")) path = pp;
        else path = "/usr/local/bin:/usr/bin:/bin";
        size_t start = 0;
        while (start <= path.size()) {
            size_t colon = path.find(':', start);
            if (colon == std::string::npos) colon = path.size();
            std::string dir = path.substr(start, colon - start);
            if (dir.empty()) dir = ".";
            p.candidates.push_back(dir + "/" + prog);
            start = colon + 1;
        }
    }
    p.cwd = opts.cwd;

    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20))
        p.max_fd = static_cast<int>(rl.rlim_cur);
    else p.max_fd = 65536;
    return p;
}

[[noreturn]] void child_fail(int report_fd, int e) {
    ssize_t r = ::write(report_fd, &e, sizeof e);
    (void)r;
    _exit(127);
}

// Child side of fork: only async-signal-safe calls from here on.
[[noreturn]] void child_exec(const Prepared& p, int in_fd, int out_fd, int err_fd, int report_fd, bool new_group) {
    auto fail = [report_fd](int e) { child_fail(report_fd, e); };

    if (new_group && setpgid(0, 0) != 0) fail(errno);

    // Default dispositions and an empty mask: the parent ignores SIGPIPE and may block others.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        sigaction(s, &dfl, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);

    // Lift sources that sit on 0..2 out of the way before placing them.
    int src[3] = {in_fd, out_fd, err_fd};
    for (int& fd : src) {
        if (fd >= 0 && fd < 3) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (moved < 0) fail(errno);
            fd = moved;
        }
    }
    for (int target = 0; target < 3; ++target) {
        if (src[target] < 0) continue;  // inherited
        if (dup2(src[target], target) < 0) fail(errno);
    }

    // Nothing from 3 up may reach the program. The report pipe closes itself on exec.
#ifdef SYS_close_range
    bool closed = false;
    if (report_fd > 3) closed = syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u) == 0;
    else closed = true;
    if (closed) closed = syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u) == 0;
    if (!closed)
#endif
        for (int fd = 3; fd < p.max_fd; ++fd)
            if (fd != report_fd) ::close(fd);

    if (p.cwd && chdir(p.cwd->c_str()) != 0) fail(errno);

    int saved = ENOENT;
    bool seen_eacces = false;
    for (const auto& c : p.candidates) {
        execve(c.c_str(), p.argv.data(), p.envp.data());
        int e = errno;
        if (e == EACCES) seen_eacces = true;
        else if (e != ENOENT && e != ENOTDIR) {
            saved = e;
            break;
        }
        saved = seen_eacces ? EACCES : e;
    }
    child_fail(report_fd, saved);
}

// Writes with SIGPIPE held off for this thread, so a reader that went away gives EPIPE
// even where the process has not ignored the signal.
ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    ssize_t n = ::write(fd, data, len);
    int e = errno;
    // The signal comes with a partial write as well as with EPIPE; take ours off the thread.
    if (!was_pending) {
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    errno = e;
    return n;
}

void decode_status(int wstatus, int& status, int& sig) {
    if (WIFEXITED(wstatus)) {
        status = WEXITSTATUS(wstatus);
        sig = 0;
    } else if (WIFSIGNALED(wstatus)) {
        status = -1;
        sig = WTERMSIG(wstatus);
    }
}

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

Result<Child> Child::spawn(const Options& opts) {
    if (opts.argv.empty() || opts.argv.front().empty()) return err(sys_error(ENOENT));
    Prepared p = prepare(opts);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
    int null_in = -1, null_out = -1;
    auto cleanup = [&] {
        for (int* fds : {in_pipe, out_pipe, err_pipe, report}) {
            close_fd(fds[0]);
            close_fd(fds[1]);
        }
        close_fd(null_in);
        close_fd(null_out);
    };
    auto fail = [&](int e) -> Result<Child> {
        cleanup();
        return err(sys_error(e));
    };

    if (opts.stdin_pipe) {
        if (pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
    } else if ((null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
        return fail(errno);
    }
    if (opts.stdout_mode == Options::Out::Null || opts.stderr_mode == Options::Out::Null) {
        if ((null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) return fail(errno);
    }
    if (opts.stdout_mode == Options::Out::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
    if (opts.stderr_mode == Options::Out::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
    if (pipe2(report, O_CLOEXEC) != 0) return fail(errno);

    auto pick = [&](Options::Out mode, int pipe_write) {
        switch (mode) {
            case Options::Out::Pipe:
                return pipe_write;
            case Options::Out::Null:
                return null_out;
            case Options::Out::Inherit:
                return -1;
        }
        return -1;
    };
    const int child_in = opts.stdin_pipe ? in_pipe[0] : null_in;
    const int child_out = pick(opts.stdout_mode, out_pipe[1]);
    const int child_err = pick(opts.stderr_mode, err_pipe[1]);

    // Block every signal across fork so no handler of ours runs in the child before the
    // dispositions are reset there.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) child_exec(p, child_in, child_out, child_err, report[1], opts.new_process_group);
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(fork_errno);

    if (opts.new_process_group) setpgid(pid, pid);  // either side may win the race; both set the same

    close_fd(report[1]);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    close_fd(null_in);
    close_fd(null_out);

    int child_errno = 0;
    ssize_t got = 0;
    while (true) {
        ssize_t n = ::read(report[0], reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
        if (got == sizeof child_errno) break;
    }
    close_fd(report[0]);
    if (got == sizeof child_errno) {
        int ws = 0;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        return fail(child_errno);
    }

    Child c;
    c.pid_ = pid;
    c.group_ = opts.new_process_group;
    c.in_ = in_pipe[1];
    c.out_ = out_pipe[0];
    c.err_ = err_pipe[0];
    in_pipe[1] = out_pipe[0] = err_pipe[0] = -1;
    return c;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        release();
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::exchange(o.in_, -1);
        out_ = std::exchange(o.out_, -1);
        err_ = std::exchange(o.err_, -1);
        reaped_ = std::exchange(o.reaped_, false);
        status_ = std::exchange(o.status_, -1);
        signal_ = std::exchange(o.signal_, 0);
        group_ = std::exchange(o.group_, false);
        out_buf_ = std::move(o.out_buf_);
        err_buf_ = std::move(o.err_buf_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    if (pid_ > 0 && !reaped_) {
        if (group_) ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait();
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    pid_ = -1;
}

void Child::close_stdin() { close_fd(in_); }

std::optional<std::string> Child::read_line_stdout() { return read_line(out_, out_buf_); }
std::optional<std::string> Child::read_line_stderr() { return read_line(err_, err_buf_); }

std::optional<std::string> Child::read_line(int& fd, std::string& buf) {
    while (true) {
        if (auto nl = buf.find('\n'); nl != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            return line;
        }
        if (fd < 0) break;
        char chunk[4096];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLIN, 0};
            ::poll(&pfd, 1, -1);
            continue;
        }
        if (n <= 0) {
            close_fd(fd);
            break;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
    if (buf.empty()) return std::nullopt;
    std::string last = std::move(buf);
    buf.clear();
    return last;
}

Result<void> Child::write_stdin(const std::string& data) {
    if (in_ < 0) return err(sys_error(EBADF));
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write_no_sigpipe(in_, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd pfd{in_, POLLOUT, 0};
                ::poll(&pfd, 1, -1);
                continue;
            }
            return err(sys_error(errno));
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

bool Child::exited() {
    if (reaped_) return true;
    if (pid_ <= 0) return false;
    int ws = 0;
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
        decode_status(ws, status_, signal_);
        reaped_ = true;
        return true;
    }
    if (r < 0 && errno == ECHILD) {  // reaped elsewhere; nothing left to wait for
        reaped_ = true;
        return true;
    }
    return false;
}

int Child::wait() {
    if (reaped_ || pid_ <= 0) return status_;
    int ws = 0;
    pid_t r;
    while ((r = waitpid(pid_, &ws, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) decode_status(ws, status_, signal_);
    reaped_ = true;
    return status_;
}

Result<void> Child::kill(int sig, bool group) {
    if (pid_ <= 0) return err(sys_error(ESRCH));
    // Once reaped, the number may already belong to another process.
    if (reaped_) return err(sys_error(ESRCH));
    int r = (group && group_) ? ::kill(-pid_, sig) : ::kill(pid_, sig);
    if (r != 0) return err(sys_error(errno));
    return {};
}

void Child::detach() {
    pid_ = -1;
    reaped_ = false;
}

Result<Output> run(const Options& opts, std::optional<std::string> input,
                   std::optional<std::chrono::milliseconds> timeout) {
    Options o = opts;
    if (input) o.stdin_pipe = true;
    auto spawned = Child::spawn(o);
    if (!spawned) return err(spawned.error());
    Child child = std::move(spawned.value());

    using clock = std::chrono::steady_clock;
    const bool timed = timeout.has_value();
    const auto deadline = clock::now() + timeout.value_or(std::chrono::milliseconds(0));

    Output result;
    int in = child.stdin_fd(), out = child.stdout_fd(), errfd = child.stderr_fd();
    std::string pending = input.value_or("");
    size_t written = 0;
    if (in >= 0 && pending.empty()) {
        child.close_stdin();
        in = -1;
    }
    for (int fd : {in, out, errfd})
        if (fd >= 0) set_nonblocking(fd);

    auto kill_now = [&] {
        result.timed_out = true;
        child.kill(SIGKILL, true);
    };

    char buf[65536];
    while (in >= 0 || out >= 0 || errfd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (in >= 0) fds[n++] = {in, POLLOUT, 0};
        if (out >= 0) fds[n++] = {out, POLLIN, 0};
        if (errfd >= 0) fds[n++] = {errfd, POLLIN, 0};
        int wait_ms = -1;
        if (timed) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0) {
                kill_now();
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
        }
        int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;  // the deadline check above decides
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            const int fd = fds[i].fd;
            if (fd == in) {
                ssize_t w = write_no_sigpipe(in, pending.data() + written, pending.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A child that stopped reading (EPIPE) or closed its end is not our failure.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == pending.size() ||
                    (fds[i].revents & (POLLERR | POLLHUP))) {
                    child.close_stdin();
                    in = -1;
                }
                continue;
            }
            std::string& sink = fd == out ? result.out : result.err;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (fd == out) out = -1;
                else errfd = -1;
            }
        }
    }

    if (timed && !result.timed_out) {
        // The outputs are closed but the child may still be running.
        auto step = std::chrono::milliseconds(1);
        while (!child.exited()) {
            if (clock::now() >= deadline) {
                kill_now();
                break;
            }
            std::this_thread::sleep_for(step);
            step = std::min(step * 2, std::chrono::milliseconds(50));
        }
    }
    child.wait();
    result.status = child.exit_status();
    result.signal = child.exit_signal();
    return result;
}

}  // namespace quor::proc
