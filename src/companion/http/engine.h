#pragma once
// What the engine's stages share (listener, session, body reader): one open connection and
// the registry of all of them. For the engine's own files only: it brings in Beast.
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "companion/http/listener.h"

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

// Every open connection of a server, with the idle ones in the order they fell idle, so that a
// full server can close the one idle for longest; and the open streams, per client address.
// Shared by the accept loop and the connections.
class Registry : public std::enable_shared_from_this<Registry> {
public:
    Registry(std::size_t max_streams, std::size_t max_streams_per_client)
        : max_streams_(max_streams), max_per_client_(max_streams_per_client) {}
    void add(Connection* c);
    void remove(Connection* c);
    void idle(Connection* c);
    // False when the connection was picked for eviction while it waited.
    bool busy(Connection* c);
    // The connection idle for longest, marked evicted; null when none is idle.
    std::shared_ptr<Connection> evict_oldest_idle();
    std::size_t size() {
        std::lock_guard lock(mu_);
        return count_;
    }
    // A place for one more stream of `client`; null when the client, or the server, holds as
    // many as allowed.
    StreamPlace take_stream(const std::string& client);

private:
    std::mutex mu_;
    std::size_t count_ = 0;
    std::list<Connection*> idle_;
    const std::size_t max_streams_, max_per_client_;
    std::size_t streams_ = 0;
    std::unordered_map<std::string, std::size_t> streams_of_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Everything of one connection. It lives on the connection's strand: only code running there
// touches the stream, so a deadline, a stream delivery, an eviction and the request's own
// coroutine never use the socket at the same time.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, std::shared_ptr<const Site> site, std::shared_ptr<Registry> registry)
        : stream(std::move(s)), site(std::move(site)), registry(std::move(registry)) {
        this->registry->add(this);
    }
    ~Connection() { registry->remove(this); }
    beast::tcp_stream stream;
    beast::flat_buffer buf{64 * 1024};
    std::shared_ptr<const Site> site;
    std::shared_ptr<Registry> registry;
    std::string peer_ip;
    // Guarded by the registry's lock.
    bool is_idle = false;
    bool evicted = false;
    std::list<Connection*>::iterator idle_pos;
};

}  // namespace quor::companion::http
