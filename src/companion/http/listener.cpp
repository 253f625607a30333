#include "companion/http/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "support/runtime_asio.h"
#include "companion/http/engine.h"
#include "companion/http/h2_session.h"
#include "companion/http/session.h"

namespace quor::companion::http {

StreamPlace Registry::take_stream(const std::string& client) {
    std::lock_guard lock(mu_);
    std::size_t& mine = streams_of_[client];
    if (streams_ >= max_streams_ || mine >= max_per_client_) {
        if (mine == 0) streams_of_.erase(client);
        return nullptr;
    }
    ++mine;
    ++streams_;
    return StreamPlace(this, [self = shared_from_this(), client](void*) {
        std::lock_guard lock(self->mu_);
        --self->streams_;
        if (--self->streams_of_[client] == 0) self->streams_of_.erase(client);
    });
}

void Registry::add(Connection*) {
    std::lock_guard lock(mu_);
    ++count_;
}

void Registry::remove(Connection* c) {
    std::lock_guard lock(mu_);
    --count_;
    if (c->waits > 0 && !c->evicted) waiting_.erase(c->waiting_pos);
    c->waits = 0;
}

void Registry::wait(Connection* c) {
    std::lock_guard lock(mu_);
    if (c->waits++ > 0 || c->evicted) return;
    c->waiting_pos = waiting_.insert(waiting_.end(), c);
}

bool Registry::stop_waiting(Connection* c) {
    std::lock_guard lock(mu_);
    if (--c->waits == 0 && !c->evicted) waiting_.erase(c->waiting_pos);
    return !c->evicted;
}

std::shared_ptr<Connection> Registry::evict_longest_waiting() {
    std::lock_guard lock(mu_);
    while (!waiting_.empty()) {
        Connection* c = waiting_.front();
        waiting_.pop_front();
        c->evicted = true;
        // The memory is valid while this lock is held (a dying connection waits for it to leave
        // the list); one whose last owner has already let go is on its way out anyway.
        if (auto alive = c->weak_from_this().lock()) return alive;
    }
    return nullptr;
}

namespace {

// Answers without delay, and notices a phone that vanished within about a minute and a half.
void tune_connection(int fd) {
    const int one = 1, idle = 60, interval = 10, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The client's address as text, without the port.
std::string address_of(const sockaddr_storage& ss, socklen_t len) {
    tcp::endpoint ep;
    const std::size_t n = std::min<std::size_t>(len, ep.capacity());
    std::memcpy(ep.data(), &ss, n);
    ep.resize(n);
    return ep.address().to_string();
}

enum class Opening { Http1, Http2, Gone };

// How the client opens: with the HTTP/2 preface, with anything else, or not at all (it hung up
// or fell silent before its first byte). What was read stays in the buffer for whichever
// protocol serves the connection, and counts towards the head's limit there.
awaitable<Opening> opening(Connection& c) {
    c.stream.expires_after(c.site->limits.header_timeout);
    for (;;) {
        const auto data = c.buf.data();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        const std::size_t n = std::min(seen.size(), kH2Preface.size());
        if (seen.substr(0, n) != kH2Preface.substr(0, n)) co_return Opening::Http1;
        if (n == kH2Preface.size()) co_return Opening::Http2;
        auto [ec, got] = co_await c.stream.async_read_some(c.buf.prepare(4096), use_tuple);
        if (ec) co_return seen.empty() ? Opening::Gone : Opening::Http1;  // the request loop sees the same end
        c.buf.commit(got);
    }
}

class AcceptLoop : public Listener {
public:
    // The accept loop and close() meet on a strand of their own: close() comes from another
    // thread, and the loop reads the acceptor between its waits.
    AcceptLoop(int fd, std::shared_ptr<const Site> site)
        : acceptor_(net::make_strand(rt::io())), site_(std::move(site)) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        beast::error_code ec;
        acceptor_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
        if (ec) ::close(fd);
    }
    bool ok() const { return acceptor_.is_open(); }
    void close() override {
        net::post(acceptor_.get_executor(), [self = self_.lock()] {
            if (!self) return;
            beast::error_code ec;
            self->acceptor_.close(ec);
        });
    }
    static void start(const std::shared_ptr<AcceptLoop>& self) {
        self->self_ = self;
        net::co_spawn(self->acceptor_.get_executor(), self->run(self), net::detached);
    }

private:
    // Closes the connection that has waited longest on its peer, on its own strand: whatever it
    // was doing fails at once, and its descriptor is free before the newcomer is served. False
    // when none waits.
    bool evict_one() {
        auto victim = registry_->evict_longest_waiting();
        if (!victim) return false;
        auto ex = victim->stream.get_executor();
        net::post(ex, [victim = std::move(victim)] {
            beast::error_code ec;
            victim->stream.socket().close(ec);
        });
        return true;
    }

    // accept4 with SOCK_CLOEXEC, so a child started between accept and a later fcntl can't
    // inherit a client socket.
    awaitable<void> run(std::shared_ptr<AcceptLoop> keep) {
        auto ex = co_await net::this_coro::executor;
        const int lfd = acceptor_.native_handle();
        for (;;) {
            auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, use_tuple);
            if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
            for (;;) {
                sockaddr_storage ss{};
                socklen_t len = sizeof ss;
                const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        // Out of descriptors (the rest of the process holds more than usual):
                        // free one if a connection waits on its peer, and wait a little instead
                        // of spinning.
                        const bool freed = evict_one();
                        net::steady_timer t(ex, std::chrono::milliseconds(freed ? 10 : 100));
                        co_await t.async_wait(use_tuple);
                    }
                    break;
                }
                if (registry_->size() >= site_->limits.max_connections && !evict_one()) {
                    ::close(fd);  // full, and every connection is at work for its client
                    continue;
                }
                tune_connection(fd);
                // Each connection lives on a strand of its own: its coroutine, its deadline timer,
                // its stream's deliveries and its eviction run one at a time, so nothing closes or
                // deregisters the socket while another thread is using it.
                tcp::socket s(net::make_strand(rt::io()));
                beast::error_code aec;
                s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
                if (aec) {
                    ::close(fd);
                    continue;
                }
                auto strand = s.get_executor();
                auto conn = std::make_shared<Connection>(std::move(s), address_of(ss, len), site_, registry_);
                // A failure inside one connection ends that connection only.
                net::co_spawn(strand, serve_connection(std::move(conn)), [](std::exception_ptr) {});
            }
        }
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<const Site> site_;
    std::shared_ptr<Registry> registry_ =
        std::make_shared<Registry>(site_->limits.max_streams, site_->limits.max_streams_per_client);
    std::weak_ptr<AcceptLoop> self_;
};

}  // namespace

awaitable<void> serve_connection(std::shared_ptr<Connection> c) {
    Opening how;
    {
        PeerWait wait(*c);
        how = co_await opening(*c);
        if (!wait.end() || how == Opening::Gone) co_return;  // made room, or gone
    }
    if (how == Opening::Http2) co_await serve_h2(std::move(c));
    else co_await serve_h1(std::move(c));
}

std::shared_ptr<Listener> serve(int listen_fd, std::shared_ptr<const Site> site) {
    auto loop = std::make_shared<AcceptLoop>(listen_fd, std::move(site));
    if (!loop->ok()) return nullptr;
    AcceptLoop::start(loop);
    return loop;
}

}  // namespace quor::companion::http
