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

StreamPlace Registry::take_stream(const std::string& peer) {
    std::lock_guard lock(mu_);
    Peer& p = peers_[peer];
    if (streams_ >= max_streams_ || p.streams >= max_per_client_) {
        forget_if_unused(peer);
        return nullptr;
    }
    ++p.streams;
    ++streams_;
    return StreamPlace(this, [self = shared_from_this(), peer](void*) {
        std::lock_guard lock(self->mu_);
        --self->streams_;
        if (auto it = self->peers_.find(peer); it != self->peers_.end()) --it->second.streams;
        self->forget_if_unused(peer);
    });
}

void Registry::forget_if_unused(const std::string& peer) {
    auto it = peers_.find(peer);
    if (it != peers_.end() && it->second.connections == 0 && it->second.streams == 0) peers_.erase(it);
}

void Registry::add(Connection* c) {
    std::lock_guard lock(mu_);
    ++count_;
    Peer& peer = peers_[c->peer];
    ++peer.connections;
    c->serial = ++serial_;
    // It waits on its peer from the first: one accepted in the same breath as others can give
    // way to them before its coroutine has begun. That wait is serve_connection's to end.
    c->waits = 1;
    c->waiting_pos = peer.waiting.insert(peer.waiting.end(), c);
}

void Registry::remove(Connection* c) {
    std::lock_guard lock(mu_);
    if (c->evicted) return;  // counted out when it was picked
    --count_;
    auto it = peers_.find(c->peer);
    if (it == peers_.end()) return;
    Peer& peer = it->second;
    --peer.connections;
    if (c->waits > 0) peer.waiting.erase(c->waiting_pos);
    forget_if_unused(c->peer);
}

void Registry::wait(Connection* c) {
    std::lock_guard lock(mu_);
    if (c->waits++ > 0 || c->evicted) return;
    std::list<Connection*>& waiting = peers_[c->peer].waiting;
    c->waiting_pos = waiting.insert(waiting.end(), c);
}

bool Registry::stop_waiting(Connection* c) {
    std::lock_guard lock(mu_);
    if (--c->waits == 0 && !c->evicted) peers_[c->peer].waiting.erase(c->waiting_pos);
    return !c->evicted;
}

std::shared_ptr<Connection> Registry::make_room(const std::string& newcomer) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    // When a connection last moved: a newcomer counts as having moved when it came until its
    // first bytes had time to arrive; past that, one that has sent nothing never moved.
    const auto moved = [&](const Connection* c) {
        if (const Clock::rep at = c->progress_at.load(std::memory_order_relaxed)) return at;
        return now - c->accepted < first_bytes_ ? c->accepted.time_since_epoch().count() : Clock::rep(0);
    };
    for (;;) {
        const std::size_t share = fair_share(max_connections_, peers_table_->asking(newcomer));
        const auto mine = peers_.find(newcomer);
        const std::size_t own = (mine == peers_.end() ? 0 : mine->second.connections) + 1;
        // The first to go: of the peer that holds the most over its share, the connection whose
        // peer moved longest ago, then the one that came first; below every share, the same of
        // all that are not moving a download.
        Peer* from = nullptr;
        Connection* victim = nullptr;
        bool over = false;
        const auto before = [&](const Peer& p, bool p_over, const Connection* c) {
            if (!victim) return true;
            if (p_over != over) return p_over;
            if (p_over && p.connections != from->connections) return p.connections > from->connections;
            return std::pair(moved(c), c->serial) < std::pair(moved(victim), victim->serial);
        };
        for (auto& [key, p] : peers_) {
            const bool p_over = p.connections > share;
            // A newcomer over its share makes room only from its own peer or one that holds more.
            if (own > share && key != newcomer && (!p_over || p.connections <= own)) continue;
            for (Connection* c : p.waiting) {
                if (!p_over && c->answering.load(std::memory_order_relaxed)) continue;
                if (before(p, p_over, c)) from = &p, victim = c, over = p_over;
            }
        }
        if (!victim) return nullptr;
        // It no longer counts, though its coroutine may take a while to see its socket closed:
        // one more newcomer must not push out another for it, nor count it against its peer.
        from->waiting.erase(victim->waiting_pos);
        --from->connections;
        --count_;
        victim->evicted = true;
        forget_if_unused(victim->peer);
        // The memory is valid while this lock is held (a dying connection waits for it to leave
        // the list); one whose last owner has already let go is on its way out anyway.
        if (auto alive = victim->weak_from_this().lock()) return alive;
    }
}

namespace {

// Answers without delay, notices a phone that vanished within about a minute and a half, and
// writes no further ahead of the peer than Limits::unsent_low_water.
void tune_connection(int fd, const Limits& limits) {
    const int one = 1, idle = 60, interval = 10, count = 3;
    const int low_water = static_cast<int>(limits.unsent_low_water);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water, sizeof low_water);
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
// protocol serves the connection, and counts towards the head's limit there. Over HTTP/1.1 the
// bytes are the request's, and so progress; the HTTP/2 preface is not a request.
awaitable<Opening> opening(Connection& c) {
    c.stream.expires_after(c.site->limits.header_timeout);
    for (;;) {
        const auto data = c.buf.data();
        const std::string_view seen(static_cast<const char*>(data.data()), data.size());
        const std::size_t n = std::min(seen.size(), kH2Preface.size());
        if (seen.substr(0, n) != kH2Preface.substr(0, n)) {
            c.progressed();
            co_return Opening::Http1;
        }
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
    // Closes the connection that makes room for a newcomer from `peer` (Registry::make_room) on
    // its own strand: whatever it was doing fails at once. False when none may go.
    bool make_room(const std::string& peer) {
        auto victim = registry_->make_room(peer);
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
                        // Out of descriptors below the connection cap: the rest of the process
                        // holds more than the half the cap leaves it. Close the connection that
                        // would make room for a newcomer from a peer not yet seen, and try again
                        // after a moment instead of spinning; the client waits in the backlog.
                        const bool freed = make_room({});
                        net::steady_timer t(ex, std::chrono::milliseconds(freed ? 10 : 100));
                        co_await t.async_wait(use_tuple);
                    }
                    break;
                }
                const std::string client = address_of(ss, len);
                std::string peer = site_->peers->peer_of(reinterpret_cast<const sockaddr*>(&ss), len);
                if (registry_->size() >= site_->limits.max_connections && !make_room(peer)) {
                    ::close(fd);  // full, and no connection may give way to this client
                    continue;
                }
                tune_connection(fd, site_->limits);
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
                auto conn = std::make_shared<Connection>(std::move(s), client, std::move(peer), site_, registry_);
                // A failure inside one connection ends that connection only.
                net::co_spawn(strand, serve_connection(std::move(conn)), [](std::exception_ptr) {});
            }
        }
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<const Site> site_;
    std::shared_ptr<Registry> registry_ =
        std::make_shared<Registry>(site_->limits.max_connections, site_->limits.max_streams,
                                   site_->limits.max_streams_per_client, site_->limits.first_bytes, site_->peers);
    std::weak_ptr<AcceptLoop> self_;
};

}  // namespace

awaitable<void> serve_connection(std::shared_ptr<Connection> c) {
    Opening how;
    {
        PeerWait wait(*c, std::adopt_lock);  // since Registry::add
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
