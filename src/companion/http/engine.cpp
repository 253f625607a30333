/*
 * Marks a connection as waiting on its peer from any thread, and closes one gently.
 */
#include "companion/http/engine.h"

namespace quor::companion::http {

std::function<std::shared_ptr<void>()> waiting_mark(const std::shared_ptr<Connection>& c) {
    return waiting_mark<Connection>(StrandRef(c, c->stream.get_executor()), [](Connection& conn, int by) {
        if (by > 0) conn.registry->wait(&conn);
        else conn.registry->stop_waiting(&conn);
    });
}

awaitable<void> linger_close(Connection& c) {
    beast::error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once, so the two seconds bound the whole drain: a client that trickles bytes can't renew
    // them, and one that floods stops at 64 MiB.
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
