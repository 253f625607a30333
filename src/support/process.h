#pragma once
// Child processes: an argument vector and never a shell (unless the program run *is* a
// shell), stdin from /dev/null unless piped, every descriptor from 3 up closed in the child,
// default signal dispositions and an empty signal mask restored before exec, always reaped.
// Every child leads a process group of its own, so that ending it reaches whatever it started
// (a login shell's profile, a build's compilers) and not only the child itself.
// Children are started with posix_spawn (a vfork-style start: the application's memory is
// never copied, however large it is).
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quor::proc {

struct Options {
    std::vector<std::string> argv;                          // argv[0] is the program (PATH searched when it has no '/')
    std::optional<std::string> executable;                  // the file to run, when it is not argv[0]
    std::optional<std::map<std::string, std::string>> env;  // replaces the environment when given
    std::map<std::string, std::string> env_set;             // added to / overriding the inherited environment
    std::optional<std::string> cwd;
    // A terminal device's path: the child leads a new session with the terminal as its
    // controlling terminal and as its standard input, output and error (the modes below do not
    // apply; kill(group=true) reaches the session's first group).
    std::optional<std::string> terminal;
    enum class Out { Pipe, Null, Inherit };
    Out stdout_mode = Out::Pipe;
    Out stderr_mode = Out::Pipe;
    bool stdin_pipe = false;
};

struct Output {
    int status = -1;  // exit code, or -1 when killed by a signal
    int signal = 0;   // the terminating signal, 0 when it exited
    std::string out;  // raw bytes of stdout
    std::string err;  // raw bytes of stderr
    bool timed_out = false;
    bool success() const { return status == 0; }
};

// The first regular, executable file called `name` in the folders of `path_list` (':'-separated,
// an empty entry meaning "."). Answers 0, ENOENT when there is none, or EACCES when a folder
// holds a file of that name that can't be run.
int find_program(const std::string& name, std::string_view path_list, std::string& found);

// Runs to the end, draining stdout and stderr together. `input` (when given) is written to
// stdin, which is then closed; a child that exits without reading it is not an error here.
// The error text is the system's (as strerror gives it) for a program that can't be started.
Result<Output> run(const Options& opts, std::optional<std::string> input = std::nullopt,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Ends (SIGKILL, with its whole process group) every child started here that is still running
// and was not detached, and every child started from then on: the application's last step, so
// that no helper it started, nor anything a helper started, outlives it.
void end_children();

// A running child. Destroying the handle kills (SIGKILL) and reaps a child still running,
// so a child never outlives its owner unless detach() was called.
class Child {
public:
    static Result<Child> spawn(const Options& opts);

    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid() const { return pid_; }
    int stdin_fd() const { return in_; }    // -1 unless piped; owned by Child
    int stdout_fd() const { return out_; }  // -1 unless piped; owned by Child
    int stderr_fd() const { return err_; }  // -1 unless piped; owned by Child
    void close_stdin();

    // Reads one line (without its '\n') from stdout or stderr; nullopt at end of stream.
    std::optional<std::string> read_line_stdout();
    std::optional<std::string> read_line_stderr();

    // Writes all of data to stdin; an error text when the child stopped reading.
    Result<void> write_stdin(const std::string& data);

    // Non-blocking: has it exited? (reaps it when it has)
    bool exited();
    // Blocks until it exits; the exit code (or -1 when killed by a signal).
    int wait();
    // Sends sig (default SIGKILL), to the child's whole process group when asked.
    Result<void> kill(int sig = 9, bool group = false);
    // Gives up ownership: the child is neither killed nor waited for by this handle.
    void detach();
    // After exited() or wait(): the exit code (-1 when killed by a signal) and the signal (0 when it exited).
    int exit_status() const { return status_; }
    int exit_signal() const { return signal_; }

private:
    int pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int signal_ = 0;
    std::string out_buf_, err_buf_;
    std::optional<std::string> read_line(int& fd, std::string& buf);
    void reap();  // once it has exited
    void release();
};

}  // namespace quor::proc
