#include "companion/http/engine.h"

#include <boost/asio/post.hpp>

namespace quor::companion::http {

void ConnectionRef::post(std::function<void(Connection&)> fn) const noexcept {
    try {
        net::post(ex_, [conn = conn_, fn = std::move(fn)] {
            if (auto c = conn.lock()) fn(*c);
        });
    } catch (...) {
        // Out of memory: the mark or cut is lost, and the connection's own deadlines still hold.
    }
}

std::function<std::shared_ptr<void>()> waiting_mark(const std::shared_ptr<Connection>& c) {
    return [ref = ConnectionRef(c)]() -> std::shared_ptr<void> {
        ref.post([](Connection& conn) { conn.registry->wait(&conn); });
        return std::shared_ptr<void>(
            nullptr, [ref](void*) { ref.post([](Connection& conn) { conn.registry->stop_waiting(&conn); }); });
    };
}

awaitable<void> linger_close(Connection& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    char sink[16384];
    while (drained < 64 * 1024 * 1024) {
        auto [rec, n] = co_await c.stream.async_read_some(net::buffer(sink), use_tuple);
        if (rec) break;
        drained += n;
    }
    c.stream.socket().close(ec);
}

}  // namespace quor::companion::http
