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

#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/fd.h"

extern char** environ;

namespace quor::proc {

namespace {

std::string sys_error(int e) { return errno_text(e); }

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Everything the child needs, built before it is started.
struct Prepared {
    std::vector<std::string> arg_store;
    std::vector<char*> argv;
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    std::string path_list;  // PATH as the child will see it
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

    if (auto it = env.find("PATH"); it != env.end()) p.path_list = it->second;
    else if (const char* pp = std::getenv("PATH")) p.path_list = pp;
    else p.path_list = "/usr/local/bin:/usr/bin:/bin";
    return p;
}

// posix_spawn's attributes and file actions, released however the start ends.
class SpawnPlan {
public:
    SpawnPlan() {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnPlan() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

// A standard stream's source that stands for the null device (-1: inherited).
constexpr int kNullDevice = -2;

// Moves a descriptor that sits on 0..2 out of the way, so placing one stream never
// overwrites the source of another.
int above_stdio(int& fd) {
    if (fd < 0 || fd > 2) return 0;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    ::close(fd);
    fd = moved;
    return 0;
}

// Default dispositions and an empty mask for the child (the application ignores SIGPIPE and
// may block signals); a process group of its own (a new session for a terminal's child); every
// descriptor from 3 up closed.
int plan_child(SpawnPlan& plan, const Options& opts) {
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
#if defined(__GLIBC__) && defined(__SIGRTMIN)
    // glibc's sigfillset leaves out the C library's own signals (__SIGRTMIN up to SIGRTMIN), and
    // its posix_spawn starts the child with those ignored unless they are in the default set;
    // a program must start with no signal ignored, so they go in by hand.
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
        constexpr int kBits = 8 * sizeof(all.__val[0]);
        all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
    }
#endif
    if (int e = posix_spawnattr_setsigdefault(plan.attr(), &all)) return e;
    if (int e = posix_spawnattr_setsigmask(plan.attr(), &none)) return e;
    if (opts.terminal) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (int e = posix_spawnattr_setpgroup(plan.attr(), 0)) return e;
    }
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    return posix_spawnattr_setflags(plan.attr(), flags);
}

int plan_stdio(SpawnPlan& plan, const Options& opts, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t* fa = plan.actions();
    if (opts.terminal) {
        // Opened after setsid and without O_NOCTTY, the terminal becomes the new session's
        // controlling terminal.
        if (int e = posix_spawn_file_actions_addopen(fa, 0, opts.terminal->c_str(), O_RDWR, 0)) return e;
        if (int e = posix_spawn_file_actions_adddup2(fa, 0, 1)) return e;
        if (int e = posix_spawn_file_actions_adddup2(fa, 0, 2)) return e;
    } else {
        const int src[3] = {in_fd, out_fd, err_fd};
        for (int target = 0; target < 3; ++target) {
            if (src[target] == kNullDevice) {
                const int mode = target == 0 ? O_RDONLY : O_WRONLY;
                if (int e = posix_spawn_file_actions_addopen(fa, target, "/dev/null", mode, 0)) return e;
            } else if (src[target] >= 0) {
                if (int e = posix_spawn_file_actions_adddup2(fa, src[target], target)) return e;
            } else {
#ifdef __APPLE__
                if (int e = posix_spawn_file_actions_addinherit_np(fa, target)) return e;
#endif
            }
        }
    }
    if (opts.cwd)
        if (int e = posix_spawn_file_actions_addchdir_np(fa, opts.cwd->c_str())) return e;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    if (int e = posix_spawn_file_actions_addclosefrom_np(fa, 3)) return e;
#elif !defined(__APPLE__)
#error "no way to close the child's descriptors from 3 up on this platform"
#endif
    return 0;
}

// Starts the program: the given file, else argv[0] itself when it holds a '/', else the first
// executable file of that name in the child's PATH. Answers 0 or the error number.
int start(const Options& opts, Prepared& p, SpawnPlan& plan, pid_t& pid) {
    auto spawn = [&](const std::string& file) {
        return posix_spawn(&pid, file.c_str(), plan.actions(), plan.attr(), p.argv.data(), p.envp.data());
    };
    if (opts.executable) return spawn(*opts.executable);
    const std::string& prog = opts.argv.front();
    if (prog.find('/') != std::string::npos) return spawn(prog);
    std::string found;
    if (int e = find_program(prog, p.path_list, found)) return e;
    return spawn(found);
}

}  // namespace

int find_program(const std::string& name, std::string_view path_list, std::string& found) {
    int error = ENOENT;
    while (true) {
        const auto colon = path_list.find(':');
        std::string dir(path_list.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                found = std::move(candidate);
                return 0;
            }
            error = EACCES;  // there, but not something to run: said unless a later folder has it
        }
        if (colon == std::string_view::npos) return error;
        path_list.remove_prefix(colon + 1);
    }
}

namespace {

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

// The child leads its group, so the group's number is the child's; the child itself is named
// too in case it has already left its group.
void end_child(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Every child started here that is neither reaped nor let go, so that the application can end
// them when it exits. A child leaves the list before it is reaped: until then its pid is still
// its own (at worst a zombie), so ending it never reaches a process that took the number over.
class Children {
public:
    void enlist(pid_t pid) {
        std::lock_guard lock(mu_);
        live_.insert(pid);
        if (ending_) end_child(pid);
    }
    void forget(pid_t pid) {
        std::lock_guard lock(mu_);
        live_.erase(pid);
    }
    void end_all() {
        std::lock_guard lock(mu_);
        ending_ = true;
        for (pid_t pid : live_) end_child(pid);
    }

private:
    std::mutex mu_;
    std::set<pid_t> live_;
    bool ending_ = false;
};

// Never destroyed: threads may still start or reap children while the process exits.
Children& children() {
    static Children* c = new Children();
    return *c;
}

}  // namespace

void end_children() { children().end_all(); }

Result<Child> Child::spawn(const Options& opts) {
    if (opts.argv.empty() || opts.argv.front().empty()) return err(sys_error(ENOENT));
    Prepared p = prepare(opts);

    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    auto fail = [&](int e) -> Result<Child> {
        for (int* fds : {in_pipe, out_pipe, err_pipe}) {
            close_fd(fds[0]);
            close_fd(fds[1]);
        }
        return err(sys_error(e));
    };
    if (!opts.terminal) {
        if (opts.stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
        if (opts.stdout_mode == Options::Out::Pipe && pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
        if (opts.stderr_mode == Options::Out::Pipe && pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
        for (int* fd : {&in_pipe[0], &out_pipe[1], &err_pipe[1]})
            if (int e = above_stdio(*fd)) return fail(e);
    }
    auto source = [](Options::Out mode, int pipe_write) {
        switch (mode) {
            case Options::Out::Pipe:
                return pipe_write;
            case Options::Out::Null:
                return kNullDevice;
            case Options::Out::Inherit:
                return -1;
        }
        return -1;
    };

    SpawnPlan plan;
    if (int e = plan_child(plan, opts)) return fail(e);
    if (int e = plan_stdio(plan, opts, opts.stdin_pipe ? in_pipe[0] : kNullDevice,
                           source(opts.stdout_mode, out_pipe[1]), source(opts.stderr_mode, err_pipe[1])))
        return fail(e);
    pid_t pid = -1;
    // A child that fails before its program runs is reaped by posix_spawn, which answers why.
    if (int e = start(opts, p, plan, pid)) return fail(e);

    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    Child c;
    c.pid_ = pid;
    children().enlist(pid);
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
        out_buf_ = std::move(o.out_buf_);
        err_buf_ = std::move(o.err_buf_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    if (pid_ > 0 && !reaped_) {
        end_child(pid_);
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
        ssize_t n = read_waiting(fd, chunk, sizeof chunk);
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
    siginfo_t info{};
    const int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == 0) return false;  // still running
    if (r < 0 && errno != ECHILD) return false;
    reap();  // exited, or reaped elsewhere (ECHILD): nothing left to wait for
    return true;
}

int Child::wait() {
    if (reaped_ || pid_ <= 0) return status_;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    reap();
    return status_;
}

void Child::reap() {
    children().forget(pid_);
    int ws = 0;
    pid_t r;
    while ((r = waitpid(pid_, &ws, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_) decode_status(ws, status_, signal_);
    reaped_ = true;
}

Result<void> Child::kill(int sig, bool group) {
    if (pid_ <= 0) return err(sys_error(ESRCH));
    // Once reaped, the number may already belong to another process.
    if (reaped_) return err(sys_error(ESRCH));
    int r = ::kill(group ? -pid_ : pid_, sig);
    if (r != 0) return err(sys_error(errno));
    return {};
}

void Child::detach() {
    if (pid_ > 0 && !reaped_) children().forget(pid_);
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
