#pragma once
// What the engine's stages share (listener, the two protocol sessions, the pipeline, the body
// reader): one open connection, the registry of all of them, and a request on its way. For the
// engine's own files only: it brings in Beast.
#include <array>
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
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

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

// Every open connection of a server and every open stream, per client address. Shared by the
// accept loop and the connections.
//
// A connection waits on its peer while the server owes it nothing: between requests, while a
// request's head or body is on its way, while an answer waits for the peer to take it (or, over
// HTTP/2, for window). It is at work while a handler runs for it or it holds a stream. The
// sessions say which through PeerWait alone.
//
// A full server makes room by closing a connection that waits on its peer. It takes one of the
// address that holds the most connections, so that a peer's flood pushes out its own connections
// before anyone else's: a newcomer may only push out a connection of its own address or of one
// that holds more. Of that address's connections it takes the one whose peer has gone longest
// without progress: one that never sent a byte first (past a moment for its first bytes), a
// download that is moving last.
class Registry : public std::enable_shared_from_this<Registry> {
public:
    Registry(std::size_t max_streams, std::size_t max_streams_per_client)
        : max_streams_(max_streams), max_per_client_(max_streams_per_client) {}
    // A new connection: it waits on its peer from the first (see serve_connection).
    void add(Connection* c);
    void remove(Connection* c);
    // The connection to close so that a newcomer from `client` finds room, marked evicted; null
    // when none may make room for it.
    std::shared_ptr<Connection> make_room(const std::string& client);
    std::size_t size() {
        std::lock_guard lock(mu_);
        return count_;
    }
    // A place for one more stream of `client`; null when the client, or the server, holds as
    // many as allowed.
    StreamPlace take_stream(const std::string& client);

private:
    friend class PeerWait;
    void wait(Connection* c);
    bool stop_waiting(Connection* c);
    void forget_if_unused(const std::string& client);

    struct Peer {
        std::size_t connections = 0, streams = 0;
        std::list<Connection*> waiting;
    };
    std::mutex mu_;
    std::size_t count_ = 0;
    std::uint64_t serial_ = 0;
    std::unordered_map<std::string, Peer> peers_;
    const std::size_t max_streams_, max_per_client_;
    std::size_t streams_ = 0;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Everything of one connection. It lives on the connection's strand: only code running there
// touches the stream, so a deadline, a stream delivery, an eviction and the request's own
// coroutine never use the socket at the same time.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, std::string peer, std::shared_ptr<const Site> site, std::shared_ptr<Registry> registry)
        : stream(std::move(s)), site(std::move(site)), registry(std::move(registry)), peer_ip(std::move(peer)) {
        this->registry->add(this);
    }
    ~Connection() { registry->remove(this); }
    // The peer moved: bytes came from it, or it took bytes (or gave window) for an answer.
    void progressed() { progress_at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    beast::tcp_stream stream;
    beast::flat_buffer buf{64 * 1024};
    std::shared_ptr<const Site> site;
    std::shared_ptr<Registry> registry;
    const std::string peer_ip;
    const Clock::time_point accepted = Clock::now();
    // When the peer last made progress; 0 until it sends its first byte. Set on the strand, read
    // by the registry when it looks for room.
    std::atomic<Clock::rep> progress_at{0};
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
    Exchange(Connection& c, BodySource& b, std::stop_token cancel = {}) : conn(c), source(b), cancel(cancel) {}
    Connection& conn;
    BodySource& source;
    // Set when the client gave up the request (an HTTP/2 reset, an HTTP/1.1 hang-up): work not yet
    // started is skipped.
    std::stop_token cancel;
    bool body_pending = false;  // bytes of the body are left unread: the connection must end
    std::size_t body_total = 0;
    std::optional<Clock::time_point> body_started;
    std::array<char, 16384> piece;
    StreamPlace stream_place;  // held while the answer is a stream
    // The connection's own answer budget (HTTP/2), and the answer's place in the budgets, held
    // until the answer has gone out.
    AnswerBudget* connection_answers = nullptr;
    AnswerHold answer_hold;
    const Site& site() const { return *conn.site; }
};

// Serves a newly accepted connection: tells HTTP/2 (the preface) from HTTP/1.1 by the client's
// first bytes and hands the connection to that protocol's session. Runs on its strand.
awaitable<void> serve_connection(std::shared_ptr<Connection> c);

// Ends a connection whose client may still be sending (a body nobody reads, frames after a
// GOAWAY): stops sending, swallows what still comes for a moment so that the client reads the
// last answer instead of a reset, then closes.
awaitable<void> linger_close(Connection& c);

}  // namespace quor::companion::http
