#include "companion/child_run.h"

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <memory>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "support/runtime_asio.h"

namespace quor::companion {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// A descriptor of our own for the event loop; the child handle keeps (and closes) its own.
int take_copy(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

class ChildRun : public std::enable_shared_from_this<ChildRun> {
public:
    ChildRun(proc::Child child, ChildDone done)
        : strand_(net::make_strand(rt::io())),
          pipes_{Pipe(strand_, take_copy(child.stdout_fd())), Pipe(strand_, take_copy(child.stderr_fd()))},
          deadline_(strand_),
          poll_(strand_),
          child_(std::move(child)),
          done_(std::move(done)) {}

    // Everything runs on the strand from here on.
    void start(std::chrono::milliseconds timeout, std::stop_token cancel) {
        net::dispatch(strand_, [self = shared_from_this(), timeout] {
            self->deadline_.expires_after(timeout);
            self->deadline_.async_wait([self](const boost::system::error_code& ec) {
                if (!ec) self->end(Ending::Deadline);
            });
            for (Pipe& p : self->pipes_) self->read(p);
        });
        // Fired on the canceller's thread; it never keeps the run alive.
        on_cancel_.emplace(std::move(cancel), [strand = strand_, run = weak_from_this()] {
            net::post(strand, [run] {
                if (auto self = run.lock()) self->end(Ending::Cancelled);
            });
        });
    }

private:
    struct Pipe {
        Pipe(net::strand<net::io_context::executor_type>& ex, int fd) : d(ex) {
            if (fd >= 0) d.assign(fd);
        }
        net::posix::stream_descriptor d;
        std::array<char, 4096> buf{};
        std::string bytes;
    };

    enum class Ending { Exit, Deadline, Cancelled };

    void read(Pipe& p) {
        if (!p.d.is_open() || ending_ != Ending::Exit) return closed();
        p.d.async_read_some(net::buffer(p.buf),
                            [self = shared_from_this(), &p](const boost::system::error_code& ec, std::size_t n) {
                                if (ec || self->ending_ != Ending::Exit) {
                                    boost::system::error_code ignored;
                                    p.d.close(ignored);
                                    return self->closed();
                                }
                                p.bytes.append(p.buf.data(), n);
                                self->read(p);
                            });
    }

    void closed() {
        if (++closed_ == pipes_.size()) reap();
    }

    // Both outputs have ended; the child follows at once as a rule, so it is looked for often at
    // first and then less often (a child that closed its outputs early may run on).
    void reap() {
        if (finished_) return;
        if (!child_.exited()) {
            poll_.expires_after(poll_delay_);
            poll_delay_ = std::min<std::chrono::milliseconds>(poll_delay_ * 2, 100ms);
            poll_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->reap(); });
            return;
        }
        finished_ = true;
        deadline_.cancel();
        ChildDone done = std::move(done_);
        if (ending_ == Ending::Cancelled) return done(err(kCancelled));
        proc::Output out;
        out.status = child_.exit_status();
        out.signal = child_.exit_signal();
        out.out = std::move(pipes_[0].bytes);
        out.err = std::move(pipes_[1].bytes);
        out.timed_out = ending_ == Ending::Deadline;
        done(std::move(out));
    }

    // The deadline or a cancel: the child and everything it started are killed, and the outputs
    // are read no further (a descendant that left the group may still hold them open).
    void end(Ending why) {
        if (finished_ || ending_ != Ending::Exit) return;
        ending_ = why;
        (void)child_.kill(SIGKILL, /*group=*/true);
        for (Pipe& p : pipes_) {
            boost::system::error_code ignored;
            p.d.cancel(ignored);
        }
    }

    net::strand<net::io_context::executor_type> strand_;
    std::array<Pipe, 2> pipes_;
    net::steady_timer deadline_, poll_;
    std::chrono::milliseconds poll_delay_{2};
    std::size_t closed_ = 0;
    Ending ending_ = Ending::Exit;
    bool finished_ = false;
    proc::Child child_;
    ChildDone done_;
    std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

}  // namespace

void run_child(proc::Options opts, std::chrono::milliseconds timeout, ChildDone done, std::stop_token cancel) {
    opts.stdout_mode = proc::Options::Out::Pipe;
    opts.stderr_mode = proc::Options::Out::Pipe;
    auto child = proc::Child::spawn(opts);
    if (!child) {
        net::post(rt::io(), [done = std::move(done), e = child.error()] { done(err(e)); });
        return;
    }
    std::make_shared<ChildRun>(std::move(child.value()), std::move(done))->start(timeout, std::move(cancel));
}

}  // namespace quor::companion
