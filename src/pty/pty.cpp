#include "pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fd.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/text.h"

extern char** environ;

namespace quor::pty {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;    // one read
constexpr std::size_t kMaxDelivery = 64 * 1024;  // what one wake of the reader takes at most
constexpr std::size_t kMaxCarry = 3;             // a UTF-8 character is at most 4 bytes
// How often the shell is looked at while a signal key waits for it to handle the signal.
constexpr std::chrono::milliseconds kHeldCheck{5};

std::string sys_error(int e) { return errno_text(e); }

int dup_cloexec(int fd, int min = 0) { return ::fcntl(fd, F_DUPFD_CLOEXEC, min); }

bool make_pipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
    if (::pipe(fds) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    }
    return true;
#endif
}

// What a session and its reader thread share. The reader feeds queued input to the terminal
// (it is the thread that is awake whenever the terminal is), and reaps the shell at the end.
struct Shared {
    std::mutex mu;
    std::string pending;          // input the terminal could not take yet, in order
    std::size_t pending_off = 0;  // how much of `pending` is already written
    std::atomic<bool> has_pending{false};
    std::atomic<bool> hung_up{false};  // close_pty ran: the reader lets go of the terminal
    bool closed = false;               // close_pty ran: queued input is dropped, nothing more is written
    bool ended = false;                // the output has ended: the terminal's programs are gone
    pid_t pid = -1;
    bool reaped = false;  // once set, `pid` may belong to someone else: never signal it
    std::chrono::steady_clock::time_point started;
    std::uint32_t signals_handled = 0;  // bit n: the shell has been seen to take signal n
    // Input from a signal key on, held until the shell handles the signals it waits for (bits as
    // above); the reader looks at the shell meanwhile. What it gave up on, for the page to hear.
    std::string held;
    std::uint32_t held_signals = 0;
    std::atomic<bool> has_held{false};
    std::string refused;
    std::atomic<bool> has_refused{false};
    Fd wake_r, wake_w;  // pokes the reader out of poll()
    // Output sent to the page and not yet acknowledged as processed, in UTF-16 code units.
    std::atomic<std::int64_t> unacked{0};
    std::atomic<std::int64_t> window{static_cast<std::int64_t>(kDefaultWindow)};
    std::atomic<bool> paused{false};  // the reader waits for acknowledgements

    // Reading on at once after every acknowledgement would deliver a trickle of small chunks;
    // waiting for a quarter of the window keeps deliveries large and the window nearly full.
    bool caught_up() const {
        const std::int64_t w = window.load();
        return unacked.load() <= w - w / 4;
    }

    void poke() {
        const char b = 1;
        [[maybe_unused]] auto r = ::write(wake_w.get(), &b, 1);
    }
    void clear_pending() {
        pending.clear();
        pending_off = 0;
        has_pending.store(false);
        held.clear();
        held_signals = 0;
        has_held.store(false);
    }
    // Writes queued input until the terminal is full. Call with `mu` held.
    void drain_locked(int fd) {
        if (closed) {
            clear_pending();
            return;
        }
        while (pending_off < pending.size()) {
            const ssize_t w = ::write(fd, pending.data() + pending_off, pending.size() - pending_off);
            if (w > 0) {
                pending_off += static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                // The terminal is gone; the input has nowhere to go.
                clear_pending();
                return;
            }
        }
        if (pending_off == pending.size()) {
            clear_pending();
        } else if (pending_off > pending.size() / 2) {
            pending.erase(0, pending_off);
            pending_off = 0;
        }
    }
};

struct Session {
    Fd master;  // resize and write; its open file description is non-blocking
    std::shared_ptr<Shared> shared;

    ~Session() {
        if (!shared) return;
        {
            std::lock_guard lock(shared->mu);
            shared->closed = true;
            shared->clear_pending();
            if (!shared->reaped && shared->pid > 0 && master.get() >= 0) {
                // A real hang-up: the foreground job (say a tmux client, which then detaches
                // and leaves its session alive) and the shell itself. Typing an end-of-file
                // instead would reach the shell inside a tmux pane and end the session.
#ifdef TIOCSIG
                ::ioctl(master.get(), TIOCSIG, SIGHUP);
#else
                if (pid_t fg = ::tcgetpgrp(master.get()); fg > 0) ::kill(-fg, SIGHUP);
#endif
                if (::kill(-shared->pid, SIGHUP) != 0) ::kill(shared->pid, SIGHUP);
            }
        }
        // A signal alone can slip past a shell between its check for signals and its next read;
        // the reader closing the last master descriptor hangs up the terminal for good, so every
        // read on it ends and the shell leaves whatever it was doing.
        shared->hung_up.store(true);
        shared->poke();
    }
};

void emit_quietly(const AppHandlePtr& app, const std::string& event, nlohmann::json payload) {
    try {
        app->emit(event, payload);
    } catch (...) {
        // The page may be gone; the terminal goes on regardless.
    }
}

void reap(Shared& sh) {
    pid_t pid;
    {
        std::lock_guard lock(sh.mu);
        if (sh.reaped || sh.pid <= 0) return;
        pid = sh.pid;
    }
    // Wait without reaping, so the pid stays ours (a zombie) while close_pty may still signal it.
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    std::lock_guard lock(sh.mu);
    int status = 0;
    if (r == 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    sh.reaped = true;
}

void settle_held_locked(int fd, Shared& sh);

// Blocks until the terminal has output (when `output` is asked for), hangs up, can take queued
// input, or the reader is poked; while input is held for the shell, no longer than the next look
// at the shell. Answers false once the terminal has hung up: every program on it is gone, and a
// poll on it no longer waits.
bool wait_ready(int fd, Shared& sh, bool output = true) {
    pollfd p[2] = {{fd, static_cast<short>(output ? POLLIN : 0), 0}, {sh.wake_r.get(), POLLIN, 0}};
    if (sh.has_pending.load()) p[0].events |= POLLOUT;
    const bool holding = sh.has_held.load();
    if (::poll(p, 2, holding ? static_cast<int>(kHeldCheck.count()) : -1) < 0) return true;
    if (holding) {
        std::lock_guard lock(sh.mu);
        settle_held_locked(fd, sh);
    }
    if (p[1].revents & POLLIN) {
        char sink[64];
        while (::read(sh.wake_r.get(), sink, sizeof sink) > 0) {
        }
    }
    if (p[0].revents & POLLOUT) {
        std::lock_guard lock(sh.mu);
        sh.drain_locked(fd);
    }
    return !(p[0].revents & POLLHUP);
}

// Waits, still feeding queued input to the terminal, until the page has caught up or the
// terminal is hung up. Meanwhile nothing is read: the program writing to the terminal blocks
// once the terminal's own buffer is full. Answers false when the terminal's programs have
// ended: what they left is no more than the terminal holds, and a page that never acknowledges
// (its web process died) must still learn of the end.
bool wait_for_page(int fd, Shared& sh) {
    sh.paused.store(true);
    bool alive = true;
    while (alive && !sh.hung_up.load() && !sh.caught_up()) alive = wait_ready(fd, sh, false);
    sh.paused.store(false);
    return alive;
}

void reader_loop(int raw_fd, std::string id, AppHandlePtr app, std::shared_ptr<Shared> sh) {
    Fd fd(raw_fd);
    const std::string data_event = "pty-data-" + id;
    const std::string exit_event = "pty-exit-" + id;
    const std::string refused_event = "pty-refused-" + id;
    // Bytes of a character cut by the end of a read stay at the front for the next one.
    std::vector<char> buf(kMaxCarry + kMaxDelivery);
    std::size_t carry = 0;
    bool ended = false;
    bool programs_gone = false;  // the terminal hung up: the rest is read without the page
    while (!ended && !sh->hung_up.load()) {
        if (sh->has_refused.load()) {
            std::string refused;
            {
                std::lock_guard lock(sh->mu);
                refused.swap(sh->refused);
                sh->has_refused.store(false);
            }
            emit_quietly(app, refused_event, std::move(refused));
        }
        const std::int64_t unacked = sh->unacked.load();
        const std::int64_t window = sh->window.load();
        if (!programs_gone && unacked >= window) {
            programs_gone = !wait_for_page(fd.get(), *sh);
            continue;
        }
        // Everything the terminal holds, as one delivery, but never more than the window has
        // room for (a byte is at most one unit): what is in flight stays what the page can
        // show soon, and a Ctrl+C is never queued behind much.
        const std::size_t room =
            programs_gone ? kMaxDelivery : std::min(kMaxDelivery, static_cast<std::size_t>(window - unacked));
        std::size_t got = 0;
        while (got < room) {
            const ssize_t n = ::read(fd.get(), buf.data() + carry + got, std::min(kReadChunk, room - got));
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // Empty for now (EAGAIN), or the end of the stream (0 or EIO) or another error.
                ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
                break;
            }
        }
        if (got > 0) {
            const std::size_t total = carry + got;
            const std::size_t tail = text::incomplete_utf8_tail(std::string_view(buf.data(), total));
            if (total > tail) {
                std::string chunk = text::lossy_utf8(std::string_view(buf.data(), total - tail));
                sh->unacked.fetch_add(static_cast<std::int64_t>(text::utf16_length(chunk)));
                emit_quietly(app, data_event, std::move(chunk));
            }
            std::memmove(buf.data(), buf.data() + total - tail, tail);
            carry = tail;
            if (sh->has_pending.load()) {
                std::lock_guard lock(sh->mu);
                sh->drain_locked(fd.get());
            }
        } else if (!ended) {
            wait_ready(fd.get(), *sh);
        }
    }
    {
        // Before the page hears of the end, so input it sends from then on is refused.
        std::lock_guard lock(sh->mu);
        sh->ended = true;
        sh->clear_pending();
    }
    if (carry > 0) emit_quietly(app, data_event, text::lossy_utf8(std::string_view(buf.data(), carry)));
    emit_quietly(app, exit_event, nullptr);
    fd.reset();
    reap(*sh);
}

// ---- Signal keys while the shell starts ----

#ifdef __linux__
// The signals that typing `data` makes the terminal send to its foreground group: those of its
// interrupt, quit and suspend characters, while it makes signals at all.
std::vector<int> signals_typed(int master, std::string_view data) {
    termios t{};
    if (::tcgetattr(master, &t) != 0 || !(t.c_lflag & ISIG)) return {};
    std::vector<int> sigs;
    for (auto [key, sig] : {std::pair{VINTR, SIGINT}, std::pair{VQUIT, SIGQUIT}, std::pair{VSUSP, SIGTSTP}}) {
        const cc_t c = t.c_cc[key];
        if (c != _POSIX_VDISABLE && data.find(static_cast<char>(c)) != std::string_view::npos) sigs.push_back(sig);
    }
    return sigs;
}

// Whether process `pid` catches or ignores `sig`, as its status in /proc says; nullopt when that
// can't be read.
std::optional<bool> handles_signal(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    int masks = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigIgn:", 0) != 0 && line.rfind("SigCgt:", 0) != 0) continue;
        char* end = nullptr;
        const unsigned long long mask = std::strtoull(line.c_str() + 7, &end, 16);
        if (end == line.c_str() + 7) return std::nullopt;
        if ((mask >> (sig - 1)) & 1) return true;
        ++masks;
    }
    if (masks < 2) return std::nullopt;
    return false;
}

// Whether process `pid` waits (state S: on the terminal, or on a program it runs) rather than
// runs; nullopt when that can't be read.
std::optional<bool> waiting(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    return stat[close + 2] == 'S';
}

// Whether the shell takes `sig` as an interrupt now: it handles the signal and has settled into
// waiting. bash catches SIGINT early in its start, but one that comes while it still sets itself
// up is lost (its profile then runs on) or ends it; once it waits, on its profile's command or
// for a line, it is interrupted as ever. When /proc can't say, the key goes.
bool takes_signal(pid_t pid, int sig) {
    const auto handles = handles_signal(pid, sig);
    if (!handles) return true;
    return *handles && waiting(pid).value_or(true);
}
#endif

// The signals (bit n for signal n) that `data` would send the shell, in its first moments,
// before it takes them (see takes_signal). bash, zsh, fish and dash catch or ignore each of these signals before
// they read a profile, and once they have, a key goes through for good: a program the shell
// later becomes (exec) gets its Ctrl+C whatever it does with it. Call with the shared lock held.
std::uint32_t signals_too_early(const Session& s, Shared& sh, std::string_view data) {
    std::uint32_t waiting = 0;
#ifdef __linux__
    if (sh.reaped || std::chrono::steady_clock::now() - sh.started >= kShellStartLimit) return 0;
    for (int sig : signals_typed(s.master.get(), data)) {
        const std::uint32_t bit = 1U << sig;
        if (sh.signals_handled & bit) continue;
        if (takes_signal(sh.pid, sig)) sh.signals_handled |= bit;
        else waiting |= bit;
    }
#else
    (void)s;
    (void)sh;
    (void)data;
#endif
    return waiting;
}

// Held input goes to the terminal once the shell handles every signal it waits for. When the
// shell's start is past without that, it is given up, for the page to tell the user: the signal
// would still end the shell. Call with `mu` held.
void settle_held_locked(int fd, Shared& sh) {
    if (sh.held.empty()) return;
#ifdef __linux__
    for (int sig = 1; sig < 32; ++sig) {
        const std::uint32_t bit = 1U << sig;
        if (!(sh.held_signals & bit) || !takes_signal(sh.pid, sig)) continue;
        sh.signals_handled |= bit;
        sh.held_signals &= ~bit;
    }
#endif
    if (sh.held_signals == 0) {
        sh.pending.append(sh.held);
        sh.has_pending.store(true);
    } else if (std::chrono::steady_clock::now() - sh.started >= kShellStartLimit) {
        sh.refused.append(sh.held);
        sh.has_refused.store(true);
    } else {
        return;
    }
    sh.held.clear();
    sh.held_signals = 0;
    sh.has_held.store(false);
    sh.drain_locked(fd);
}

// ---- Preparing the child: everything is computed before fork ----

struct Account {
    std::optional<std::string> home;  // nullopt: no entry
    bool home_valid = true;
    std::optional<std::string> shell;
};

Account account() {
    Account a;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (!found) return a;
    if (found->pw_dir) {
        a.home = found->pw_dir;
        a.home_valid = text::valid_utf8(*a.home);
    }
    if (found->pw_shell) a.shell = found->pw_shell;
    return a;
}

bool is_executable_file(const std::string& path, int* error = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (error) *error = errno;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        if (error) *error = EACCES;
        return false;
    }
    if (::access(path.c_str(), X_OK) != 0) {
        if (error) *error = errno;
        return false;
    }
    return true;
}

std::string_view env_key(std::string_view entry) { return entry.substr(0, entry.find('=')); }

struct Launch {
    std::string exec_path;          // what execve runs
    std::vector<std::string> argv;  // argv[0] is the program text as chosen
    std::vector<std::string> envp;
    std::string workdir;
    std::string home;
};

Result<Launch> prepare_launch(const std::optional<std::string>& cwd) {
    Launch l;
    std::string program = "/bin/zsh";
    if (const char* s = std::getenv("SHELL"); s && text::valid_utf8(s)) program = s;
    l.argv = {program, "-l"};

    const Account acct = account();
    std::string login_shell = "/bin/sh";
    if (acct.shell && text::valid_utf8(*acct.shell) && is_executable_file(*acct.shell)) login_shell = *acct.shell;

    std::optional<std::string> env_path;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto key = env_key(entry);
        if (key == "TERM" || key == "SHELL") continue;
        if (key == "PATH" && entry.size() > key.size()) env_path = std::string(entry.substr(key.size() + 1));
        l.envp.emplace_back(entry);
    }
    l.envp.push_back("TERM=xterm-256color");
    l.envp.push_back("SHELL=" + login_shell);

    if (const auto env_home = paths::home_variable(); env_home && text::valid_utf8(*env_home)) {
        l.home = *env_home;
    } else if (acct.home) {
        if (!acct.home_valid) return err("failed to resolve home dir");
        l.home = *acct.home;
    } else {
        l.home = "/";
    }

    std::error_code ec;
    if (cwd && !cwd->empty() && std::filesystem::is_directory(*cwd, ec)) l.workdir = *cwd;
    else l.workdir = l.home;

    if (!program.empty() && program.front() == '/') {
        int e = 0;
        if (!is_executable_file(program, &e))
            return err("Unable to spawn " + program +
                       " because it doesn't exist on the filesystem or is not executable (" + sys_error(e) + ")");
        l.exec_path = program;
        return l;
    }
    if (!program.empty()) {
        const std::string beside = (std::filesystem::path(l.workdir) / program).string();
        struct stat st {};
        if (::stat(beside.c_str(), &st) == 0) {
            l.exec_path = beside;
            return l;
        }
        if (env_path && program.find('/') == std::string::npos &&
            proc::find_program(program, *env_path, l.exec_path) == 0)
            return l;
    }
    return err("Unable to spawn " + program + " because it doesn't exist on the filesystem and was not found in PATH");
}

// Starts the launch on the terminal: the shell leads a new session with it as its
// controlling terminal. Answers the child's pid; the system's text when it can't start.
Result<pid_t> spawn_on(const char* terminal, const Launch& l) {
    proc::Options o;
    o.argv = l.argv;
    o.executable = l.exec_path;
    o.env.emplace();
    for (const auto& entry : l.envp) {
        const auto eq = entry.find('=');
        o.env->insert_or_assign(entry.substr(0, eq), eq == std::string::npos ? "" : entry.substr(eq + 1));
    }
    // The working folder when it is still a folder, else the home folder; failing both, the
    // shell starts where the application is rather than not at all.
    std::error_code ec;
    if (std::filesystem::is_directory(l.workdir, ec)) o.cwd = l.workdir;
    else if (std::filesystem::is_directory(l.home, ec)) o.cwd = l.home;
    o.terminal = terminal;
    auto child = proc::Child::spawn(o);
    if (!child) return err(child.error());
    // The reader reaps the shell; nothing here waits for it or kills it.
    const pid_t pid = child->pid();
    child->detach();
    return pid;
}

}  // namespace

struct PtyState::Impl {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<Session>> sessions;
};

PtyState::PtyState() : impl_(std::make_unique<Impl>()) {}
PtyState::~PtyState() = default;

Result<std::string> create_pty(const AppHandlePtr& app, PtyState& state, const std::string& id, uint16_t rows,
                               uint16_t cols, const std::optional<std::string>& cwd) {
#ifdef __linux__
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
#else
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY));
    if (master.get() >= 0) ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
#endif
    if (master.get() < 0) return err("failed to openpty: " + sys_error(errno));
    char name[128];
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0)
        return err("failed to openpty: " + sys_error(errno));
    winsize ws{rows, cols, 0, 0};
    if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return err("failed to openpty: " + sys_error(errno));

    auto launch = prepare_launch(cwd);
    if (!launch) return err(launch.error());

    // The reader's and the writer's descriptors, and the queue's wake-up pipe, exist before the
    // child does, so nothing can fail once it runs.
    Fd reader(dup_cloexec(master.get()));
    if (reader.get() < 0) return err(sys_error(errno));
    auto shared = std::make_shared<Shared>();
    int wake[2];
    if (!make_pipe(wake)) return err(sys_error(errno));
    shared->wake_r.reset(wake[0]);
    shared->wake_w.reset(wake[1]);
    // Writes from the main thread must never wait for the terminal's program.
    const int fl = ::fcntl(master.get(), F_GETFL);
    if (fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) != 0) return err(sys_error(errno));

    // Only the child ever opens the terminal side, so its end is the terminal's end.
    shared->started = std::chrono::steady_clock::now();
    auto spawned = spawn_on(name, *launch);
    if (!spawned) return err(spawned.error());
    shared->pid = *spawned;

    auto session = std::make_unique<Session>();
    session->master = std::move(master);
    session->shared = shared;
    // Stored before its reader runs, so the page's first acknowledgement finds the session.
    std::unique_ptr<Session> replaced;
    {
        std::lock_guard lock(state.impl().mu);
        auto& slot = state.impl().sessions[id];
        replaced = std::move(slot);
        slot = std::move(session);
    }
    replaced.reset();  // an older session under this id is closed as by close_pty
    try {
        std::thread(reader_loop, reader.get(), id, app, shared).detach();
        reader.release();
    } catch (const std::system_error& e) {
        std::unique_ptr<Session> gone;
        {
            std::lock_guard lock(state.impl().mu);
            auto it = state.impl().sessions.find(id);
            if (it != state.impl().sessions.end() && it->second->shared == shared) {
                gone = std::move(it->second);
                state.impl().sessions.erase(it);
            }
        }
        gone.reset();  // hangs the shell up
        int status;
        ::kill(*spawned, SIGKILL);
        while (::waitpid(*spawned, &status, 0) < 0 && errno == EINTR) {
        }
        return err(std::string("failed to start the terminal reader: ") + e.what());
    }
    return id;
}

Result<void> write_pty(PtyState& state, const std::string& id, const std::string& data) {
    std::lock_guard lock(state.impl().mu);
    auto it = state.impl().sessions.find(id);
    if (it == state.impl().sessions.end()) return err("Session not found");
    Session& s = *it->second;
    Shared& sh = *s.shared;
    std::lock_guard q(sh.mu);
    // A terminal with nobody on it would take the input (and echo it to nobody) until full.
    if (sh.ended) return err(kTerminalEnded);
    if (data.empty()) return {};
    if (!sh.held.empty()) {
        // Behind a signal key that waits for the shell.
        sh.held.append(data);
        return {};
    }
    if (const std::uint32_t waiting = signals_too_early(s, sh, data)) {
        sh.held = data;
        sh.held_signals = waiting;
        sh.has_held.store(true);
        sh.poke();
        return {};
    }
    if (sh.pending_off < sh.pending.size()) {
        // Earlier input is still waiting: this goes behind it.
        sh.pending.append(data);
        return {};
    }
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t w = ::write(s.master.get(), data.data() + off, data.size() - off);
        if (w > 0) {
            off += static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            sh.pending.assign(data, off);
            sh.pending_off = 0;
            sh.has_pending.store(true);
            sh.poke();
            return {};
        } else {
            return err(sys_error(w < 0 ? errno : EIO));
        }
    }
    return {};
}

Result<void> ack_pty(PtyState& state, const std::string& id, std::uint32_t processed,
                     std::optional<std::uint32_t> window) {
    std::lock_guard lock(state.impl().mu);
    auto it = state.impl().sessions.find(id);
    if (it == state.impl().sessions.end()) return err("Session not found");
    Shared& sh = *it->second->shared;
    std::int64_t now = sh.unacked.fetch_sub(processed) - processed;
    // More than was sent (a page that counted wrong) must not open an unbounded window.
    while (now < 0 && !sh.unacked.compare_exchange_weak(now, 0)) {
    }
    if (window) sh.window.store(static_cast<std::int64_t>(std::clamp<std::size_t>(*window, kMinWindow, kMaxWindow)));
    if (sh.paused.load() && sh.caught_up()) sh.poke();
    return {};
}

Result<void> resize_pty(PtyState& state, const std::string& id, uint16_t rows, uint16_t cols) {
    std::lock_guard lock(state.impl().mu);
    auto it = state.impl().sessions.find(id);
    if (it == state.impl().sessions.end()) return err("Session not found");
    winsize ws{rows, cols, 0, 0};
    if (::ioctl(it->second->master.get(), TIOCSWINSZ, &ws) != 0)
        return err("failed to ioctl(TIOCSWINSZ): " + sys_error(errno));
    return {};
}

Result<void> close_pty(PtyState& state, const std::string& id) {
    std::unique_ptr<Session> gone;
    {
        std::lock_guard lock(state.impl().mu);
        auto it = state.impl().sessions.find(id);
        if (it == state.impl().sessions.end()) return {};
        gone = std::move(it->second);
        state.impl().sessions.erase(it);
    }
    gone.reset();
    return {};
}

}  // namespace quor::pty
