#pragma once
// What the engine's stages share (listener, the two protocol sessions, the pipeline, the body
// reader): one open connection, the registry of all of them, and a request on its way. For the
// engine's own files only: it brings in Beast.
#include <array>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "companion/http/peer.h"
#include "companion/http/site.h"

namespace quor::companion::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::awaitable;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

struct Connection;

// A place among a server's open streams, held while the stream runs; given back on release.
using StreamPlace = std::shared_ptr<void>;

// Every open connection of a server and every open stream, per peer (peer.h). Shared by the
// accept loop and the connections.
//
// A connection waits on its peer while the server owes it nothing: between requests, while a
// request's head or body is on its way, while an answer waits for the peer to take it (or, over
// HTTP/2, for window), while its request waits on a run another request holds. It is at work
// while a handler runs for it or it holds a stream. The sessions say which through PeerWait.
//
// A full server makes room by closing a connection that waits on its peer. The places are
// shared among the peers that ask (PeerTable::asking, the newcomer's among them): a peer over
// its share gives up its own connections first, the one whose peer has gone longest without
// progress first, an answer in progress among them. A newcomer over its share may push out only
// a connection of its own peer or of one that holds more. Below that, the connection that has
// gone longest without progress goes first, one that never sent a byte before any other (past a
// moment for its first bytes), and an answer in progress never goes: its own deadlines bound it.
class Registry : public std::enable_shared_from_this<Registry> {
public:
    Registry(std::size_t max_connections, std::size_t max_streams, std::size_t max_streams_per_client,
             Clock::duration first_bytes, std::shared_ptr<const PeerTable> peers)
        : peers_table_(std::move(peers)),
          max_connections_(max_connections),
          max_streams_(max_streams),
          max_per_client_(max_streams_per_client),
          first_bytes_(first_bytes) {}
    // A new connection: it waits on its peer from the first (see serve_connection).
    void add(Connection* c);
    void remove(Connection* c);
    // The connection to close so that a newcomer from `peer` finds room, marked evicted; null
    // when none may make room for it.
    std::shared_ptr<Connection> make_room(const std::string& peer);
    std::size_t size() {
        std::lock_guard lock(mu_);
        return count_;
    }
    // A place for one more stream of `peer`; null when the peer, or the server, holds as many as
    // allowed.
    StreamPlace take_stream(const std::string& peer);

    // Marks `c` as waiting on its peer, marks nesting; false from stop_waiting when the
    // connection was picked to make room meanwhile. The sessions mark through PeerWait.
    void wait(Connection* c);
    bool stop_waiting(Connection* c);

private:
    void forget_if_unused(const std::string& peer);

    struct Peer {
        std::size_t connections = 0, streams = 0;
        std::list<Connection*> waiting;
    };
    std::mutex mu_;
    std::size_t count_ = 0;
    std::uint64_t serial_ = 0;
    std::unordered_map<std::string, Peer> peers_;
    const std::shared_ptr<const PeerTable> peers_table_;
    const std::size_t max_connections_, max_streams_, max_per_client_;
    const Clock::duration first_bytes_;
    std::size_t streams_ = 0;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Everything of one connection. It lives on the connection's strand: only code running there
// touches the stream, so a deadline, a stream delivery, an eviction and the request's own
// coroutine never use the socket at the same time.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, std::string ip, std::string peer, std::shared_ptr<const Site> site,
               std::shared_ptr<Registry> registry)
        : stream(std::move(s)),
          site(std::move(site)),
          registry(std::move(registry)),
          peer_ip(std::move(ip)),
          peer(std::move(peer)) {
        this->registry->add(this);
    }
    ~Connection() { registry->remove(this); }
    // The peer moved a request or an answer: request bytes came, or it took answer bytes (or
    // gave the window that lets an answer go). Nothing else counts: a ping, settings, window
    // for streams with nothing to send.
    void progressed() { progress_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    beast::tcp_stream stream;
    beast::flat_buffer buf{64 * 1024};
    std::shared_ptr<const Site> site;
    std::shared_ptr<Registry> registry;
    const std::string peer_ip;
    const std::string peer;  // whose share it counts in: PeerTable::peer_of when it was accepted
    const Clock::time_point accepted = Clock::now();
    // When the peer last made progress; 0 until it first did. Set on the strand, read by the
    // registry when it looks for room.
    std::atomic<Clock::rep> progress_at{0};
    // An answer is in progress: its connection is never closed to make room while its peer is
    // within its share. Set on the strand, read by the registry.
    std::atomic<bool> answering{false};
    // Guarded by the registry's lock.
    std::uint64_t serial = 0;  // order of arrival
    unsigned waits = 0;
    bool evicted = false;                          // picked to make room: counted out, its socket being closed
    std::list<Connection*>::iterator waiting_pos;  // while waits > 0 and not evicted
};

// While it lives, its connection waits on its peer (see Registry). The sessions mark every wait
// on the peer with one, and nothing else: a connection is at work whenever none is alive, so no
// path can leave a busy connection open to eviction.
class PeerWait {
public:
    explicit PeerWait(Connection& c) : c_(&c) { c.registry->wait(c_); }
    // Takes over a wait begun elsewhere: a new connection's, begun by Registry::add.
    PeerWait(Connection& c, std::adopt_lock_t) : c_(&c) {}
    ~PeerWait() { end(); }
    PeerWait(const PeerWait&) = delete;
    PeerWait& operator=(const PeerWait&) = delete;
    // Ends the wait; false when the connection was picked to make room meanwhile (its socket is
    // being closed), so what it read must not be served.
    bool end() {
        if (c_) kept_ = c_->registry->stop_waiting(std::exchange(c_, nullptr));
        return kept_;
    }

private:
    Connection* c_;
    bool kept_ = true;
};

// Where a request's body comes from: the HTTP/1.1 parser on the socket, or the DATA frames of
// an HTTP/2 stream.
class BodySource {
public:
    enum class Status { Ok, TimedOut, Failed };
    struct Got {
        Status status = Status::Ok;
        std::size_t size = 0;  // bytes placed at the start of the buffer
    };
    virtual ~BodySource() = default;
    // Whatever has arrived, up to `buf.size()` bytes, waiting until `deadline` at most for some.
    virtual awaitable<Got> read_some(std::span<char> buf, Clock::time_point deadline) = 0;
    // The whole body has been read.
    virtual bool done() const = 0;
    // The length the client announced, when it did.
    virtual std::optional<std::uint64_t> declared_length() const = 0;
};

// One request on its way through the pipeline, whichever protocol brought it.
struct Exchange {
    Exchange(Connection& c, BodySource& b, std::stop_token cancel = {})
        : conn(c), source(b), cancel(cancel), asking(c.site->peers->ask(c.peer)) {}
    Connection& conn;
    BodySource& source;
    // Set when the client gave up the request (an HTTP/2 reset, an HTTP/1.1 hang-up): work not yet
    // started is skipped.
    std::stop_token cancel;
    // Its peer asks while the request is in flight (PeerTable).
    PeerTable::Asking asking;
    bool body_pending = false;  // bytes of the body are left unread: the connection must end
    std::size_t body_total = 0;
    std::optional<Clock::time_point> body_started;
    std::array<char, 16384> piece;
    StreamPlace stream_place;  // held while the answer is a stream
    // The connection's own answer budget (HTTP/2), and the answer's place in the budgets, held
    // until the answer has gone out; `cut_answer` ends the answer early (AnswerTaker::cut).
    AnswerBudget* connection_answers = nullptr;
    AnswerHold answer_hold;
    std::function<void()> cut_answer;
    // Request::wait_on_others for this request.
    std::function<std::shared_ptr<void>()> wait_on_others;
    const Site& site() const { return *conn.site; }
};

// What lives on a strand (a connection, an HTTP/2 session) as other threads reach it: what they
// do with it runs on its strand, and only while it lives.
template <class T>
class StrandRef {
public:
    StrandRef(const std::shared_ptr<T>& t, net::any_io_executor ex) : t_(t), ex_(std::move(ex)) {}
    // Never throws: it is called where answers and marks are let go.
    void post(std::function<void(T&)> fn) const noexcept {
        try {
            net::post(ex_, [t = t_, fn = std::move(fn)] {
                if (auto live = t.lock()) fn(*live);
            });
        } catch (...) {
            // Out of memory: the mark or cut is lost, and the connection's own deadlines still hold.
        }
    }

private:
    std::weak_ptr<T> t_;
    net::any_io_executor ex_;
};

// Request::wait_on_others through `ref`: `mark(t, +1)` runs on its strand when a hold is made,
// `mark(t, -1)` once that hold is let go.
template <class T>
std::function<std::shared_ptr<void>()> waiting_mark(StrandRef<T> ref, std::function<void(T&, int)> mark) {
    return [ref = std::move(ref), mark = std::move(mark)]() -> std::shared_ptr<void> {
        // Made before the mark: a hold that can't be made leaves nothing marked.
        auto hold = std::shared_ptr<void>(nullptr, [ref, mark](void*) { ref.post([mark](T& t) { mark(t, -1); }); });
        ref.post([mark](T& t) { mark(t, +1); });
        return hold;
    };
}

// Request::wait_on_others for a request of `c`: while a hold lives, `c` waits on its peer.
std::function<std::shared_ptr<void>()> waiting_mark(const std::shared_ptr<Connection>& c);

// Serves a newly accepted connection: tells HTTP/2 (the preface) from HTTP/1.1 by the client's
// first bytes and hands the connection to that protocol's session. Runs on its strand.
awaitable<void> serve_connection(std::shared_ptr<Connection> c);

// Ends a connection whose client may still be sending (a body nobody reads, frames after a
// GOAWAY): stops sending, swallows what still comes for a moment so that the client reads the
// last answer instead of a reset, then closes.
awaitable<void> linger_close(Connection& c);

}  // namespace quor::companion::http
