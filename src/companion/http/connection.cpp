#include "companion/http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "support/runtime_asio.h"
#include "support/text.h"
#include "companion/http/access.h"
#include "companion/http/activity.h"
#include "companion/http/body.h"
#include "companion/http/framing.h"
#include "companion/http/layers.h"

namespace quor::companion::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::awaitable;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

std::size_t connection_cap(std::uint64_t descriptor_limit) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 2, 16, 4096));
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

// ---- work off the event loop ------------------------------------------------------------------

// Runs fn on the pool and resumes the awaiting coroutine on its own executor with the result.
// The job gives up everything it holds before it hands the result back, so the coroutine (and
// with it the connection) is never destroyed on a pool thread.
template <class T>
auto on_pool(WorkPool& pool, std::function<T()> fn) {
    auto init = [&pool](auto handler, std::function<T()> work) {
        using H = decltype(handler);
        pool.post([h = std::make_shared<H>(std::move(handler)), work = std::move(work)]() mutable {
            std::optional<T> result;
            try {
                result.emplace(work());
            } catch (const std::exception& e) {
                if constexpr (std::is_same_v<T, Response>) result.emplace(Response::error(500, e.what()));
                else result.emplace();
            }
            work = nullptr;
            auto ex = net::get_associated_executor(*h);
            net::post(ex, [h = std::move(h), r = std::move(*result)]() mutable { (*h)(std::move(r)); });
        });
    };
    return net::async_initiate<decltype(net::use_awaitable), void(T)>(init, net::use_awaitable, std::move(fn));
}

// The answer of an Async route: completes the awaiting coroutine once, on its executor, from
// whichever thread replies; a reply dropped unanswered answers 500.
template <class Handler>
class ReplyState {
public:
    explicit ReplyState(Handler h) : handler_(std::move(h)) {}
    ~ReplyState() { complete(Response::error(500, "The route gave no answer")); }
    void complete(Response r) {
        if (done_.exchange(true)) return;
        auto ex = net::get_associated_executor(handler_);
        net::post(ex, [h = std::move(handler_), r = std::move(r)]() mutable { h(std::move(r)); });
    }

private:
    Handler handler_;
    std::atomic<bool> done_{false};
};

awaitable<Response> run_async(const AsyncHandler& handler, Request& req) {
    auto init = [&](auto h) {
        auto state = std::make_shared<ReplyState<decltype(h)>>(std::move(h));
        try {
            handler(req, [state](Response r) { state->complete(std::move(r)); });
        } catch (const std::exception& e) {
            state->complete(Response::error(500, e.what()));
        }
    };
    co_return co_await net::async_initiate<decltype(net::use_awaitable), void(Response)>(init, net::use_awaitable);
}

// ---- open connections ---------------------------------------------------------------------------

struct Connection;

// Every open connection of a server, with the idle ones in the order they fell idle, so that a
// full server can close the one idle for longest. Shared by the accept loop and the connections.
class Registry {
public:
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

private:
    std::mutex mu_;
    std::size_t count_ = 0;
    std::list<Connection*> idle_;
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

void Registry::add(Connection*) {
    std::lock_guard lock(mu_);
    ++count_;
}

void Registry::remove(Connection* c) {
    std::lock_guard lock(mu_);
    --count_;
    if (c->is_idle) idle_.erase(c->idle_pos);
    c->is_idle = false;
}

void Registry::idle(Connection* c) {
    std::lock_guard lock(mu_);
    if (c->is_idle || c->evicted) return;
    c->is_idle = true;
    c->idle_pos = idle_.insert(idle_.end(), c);
}

bool Registry::busy(Connection* c) {
    std::lock_guard lock(mu_);
    if (c->is_idle) idle_.erase(c->idle_pos);
    c->is_idle = false;
    return !c->evicted;
}

std::shared_ptr<Connection> Registry::evict_oldest_idle() {
    std::lock_guard lock(mu_);
    while (!idle_.empty()) {
        Connection* c = idle_.front();
        idle_.pop_front();
        c->is_idle = false;
        c->evicted = true;
        // The memory is valid while this lock is held (a dying connection waits for it to leave
        // the list); one whose last owner has already let go is on its way out anyway.
        if (auto alive = c->weak_from_this().lock()) return alive;
    }
    return nullptr;
}

// ---- one request ------------------------------------------------------------------------------

enum class BodyRead { Piece, End, TooLarge, Failed, TooSlow };

struct Exchange {
    Exchange(Connection& c, Parser& p) : conn(c), parser(p) {}
    Connection& conn;
    Parser& parser;
    bool body_pending = false;  // bytes of the body are left unread: the connection must end
    bool continue_sent = false;
    std::size_t body_total = 0;
    std::optional<Clock::time_point> body_started;
    std::array<char, 16384> piece;
    const Site& site() const { return *conn.site; }
};

bool has_body(const Parser& p) { return p.chunked() || (p.content_length() && *p.content_length() > 0); }

awaitable<void> send_continue(Exchange& x) {
    if (x.continue_sent) co_return;
    x.continue_sent = true;
    auto it = x.parser.get().find(bhttp::field::expect);
    if (it == x.parser.get().end()) co_return;
    if (text::ascii_lower(it->value()) != "100-continue" || x.parser.get().version() < 11) co_return;
    x.conn.stream.expires_after(x.site().limits.io_timeout);
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await net::async_write(x.conn.stream, net::buffer(kContinue), use_tuple);
}

// The next piece of the body into `out`, counting at most `limit` bytes over the whole body:
// the piece that passes the limit is cut at it and answered as TooLarge. Each read has the
// I/O deadline, and after the grace period also the deadline by which the body's average rate
// would fall below the minimum (a deadline closes the socket).
awaitable<BodyRead> next_piece(Exchange& x, std::size_t limit, std::string_view& out) {
    out = {};
    co_await send_continue(x);
    const Limits& lim = x.site().limits;
    if (!x.body_started) x.body_started = Clock::now();
    while (!x.parser.is_done()) {
        auto deadline = Clock::now() + lim.io_timeout;
        bool rate_bound = false;
        if (lim.min_body_rate > 0) {
            const auto owed = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(double(x.body_total) / double(lim.min_body_rate)));
            const auto by_rate = *x.body_started + std::max<Clock::duration>(lim.body_grace, owed);
            if (by_rate <= Clock::now()) {
                x.body_pending = true;
                co_return BodyRead::TooSlow;
            }
            if (by_rate < deadline) deadline = by_rate, rate_bound = true;
        }
        x.parser.get().body().data = x.piece.data();
        x.parser.get().body().size = x.piece.size();
        x.conn.stream.expires_at(deadline);
        // Whatever has arrived, not a full buffer: a client may stop before its stated length.
        auto [ec, n] = co_await bhttp::async_read_some(x.conn.stream, x.conn.buf, x.parser, use_tuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t got = x.piece.size() - x.parser.get().body().size;
        if (got > limit - x.body_total) {
            out = std::string_view(x.piece.data(), limit - x.body_total);
            x.body_total = limit;
            x.body_pending = true;
            co_return BodyRead::TooLarge;
        }
        x.body_total += got;
        if (ec) {
            x.body_pending = true;
            const bool too_slow = ec == beast::error::timeout && rate_bound;
            co_return too_slow ? BodyRead::TooSlow : BodyRead::Failed;
        }
        if (got > 0) {
            out = std::string_view(x.piece.data(), got);
            co_return BodyRead::Piece;
        }
    }
    x.body_pending = false;
    co_return BodyRead::End;
}

// Reads a JSON body into req.json and req.body, or answers with the refusal.
awaitable<EarlyAnswer> read_json(Exchange& x, Request& req, std::size_t limit) {
    if (!is_json_content_type(req.headers.first("content-type")))
        co_return Response::text(415, std::string(kJsonContentTypeText));
    if (x.parser.content_length() && *x.parser.content_length() > limit)
        co_return Response::text(413, std::string(kBodyTooLargeText));
    std::string body;
    for (;;) {
        std::string_view piece;
        const BodyRead r = co_await next_piece(x, limit, piece);
        if (r == BodyRead::End) break;
        if (r == BodyRead::TooLarge) co_return Response::text(413, std::string(kBodyTooLargeText));
        if (r != BodyRead::Piece)
            co_return Response::text(400, "Failed to buffer the request body: the body could not be read");
        body.append(piece);
    }
    if (auto refusal = parse_json_body(body, req.json)) co_return refusal;
    req.body = std::move(body);
    co_return std::nullopt;
}

// Content gathered in memory goes to the spool in pieces of this size, on the pool.
constexpr std::size_t kSpoolBatch = 64 * 1024;

awaitable<Response> read_upload(Exchange& x, Request& req, const UploadRules& rules) {
    auto boundary = multipart_boundary(req.headers.first("content-type"));
    if (!boundary) co_return Response::text(400, std::string(kBoundaryText));

    enum class Phase { Seeking, Collecting, Complete, Refused } phase = Phase::Seeking;
    EarlyAnswer refusal;
    MultipartParser::PartInfo part;
    std::string pending;     // content not yet handed to the spool
    bool next_part = false;  // a part began after the file part; it is never read
    MultipartParser mp(*boundary, {
                                      [&](const MultipartParser::PartInfo& info) {
                                          if (phase == Phase::Complete) {
                                              next_part = true;
                                              return false;
                                          }
                                          if (phase != Phase::Seeking || info.name != rules.field) return true;
                                          if ((refusal = rules.check_part(info))) {
                                              phase = Phase::Refused;
                                              return false;
                                          }
                                          part = info;
                                          phase = Phase::Collecting;
                                          return true;
                                      },
                                      [&](std::string_view data) {
                                          if (phase == Phase::Collecting) pending.append(data);
                                          return true;
                                      },
                                      [&]() {
                                          if (phase == Phase::Collecting) phase = Phase::Complete;
                                          return true;
                                      },
                                  });
    WorkPool& pool = *x.site().pool;
    auto spool_dir = rules.spool_dir;
    std::shared_ptr<Spool> spool;
    // Hands `pending` to the spool (made on first use), on the pool; 0 or the errno.
    auto flush = [&]() -> awaitable<int> {
        auto batch = std::make_shared<std::string>(std::move(pending));
        pending.clear();
        std::function<std::pair<std::shared_ptr<Spool>, int>()> job = [s = spool, batch, spool_dir]() mutable {
            if (!s) s = std::make_shared<Spool>(spool_dir());
            const int e = s->write(*batch);
            return std::pair{std::move(s), e};
        };
        auto [made, e] = co_await on_pool(pool, std::move(job));
        if (!made) co_return ENOMEM;
        spool = std::move(made);
        co_return e;
    };

    // Reads until the "file" part has ended and the form's closing delimiter (or another part)
    // has come, so the answer never waits for body bytes a client announced but never sends.
    BodyRead r = BodyRead::Piece;
    bool finished = false;  // the form was read as far as the answer needs
    while (!finished) {
        std::string_view piece;
        r = co_await next_piece(x, rules.limit, piece);
        mp.feed(piece);
        if (r == BodyRead::End) mp.finish();
        if (phase == Phase::Refused) co_return std::move(*refusal);
        if (pending.size() >= kSpoolBatch || (phase == Phase::Complete && !pending.empty())) {
            if (int e = co_await flush()) {
                x.body_pending = !x.parser.is_done();
                co_return rules.spool_error(e);
            }
        }
        if (phase == Phase::Complete && (mp.done() || next_part || mp.failed() || r == BodyRead::End)) finished = true;
        else if (mp.failed() || r != BodyRead::Piece) break;
    }
    x.body_pending = !x.parser.is_done();
    // A client cut off, too slow or too large after its part was whole gets nothing stored:
    // it would never see the answer, and would send the same photo again.
    if (phase == Phase::Complete && !finished && r != BodyRead::TooLarge) phase = Phase::Collecting;
    switch (phase) {
        case Phase::Refused:
            co_return std::move(*refusal);
        case Phase::Seeking:
            co_return rules.missing();
        case Phase::Collecting:
            if (r == BodyRead::TooLarge) co_return rules.too_large();
            co_return rules.read_error();
        case Phase::Complete:
            break;
    }
    if (!spool) {
        if (int e = co_await flush()) co_return rules.spool_error(e);
    }
    auto store = rules.store;
    std::function<Response()> work = [store, req, part, spool]() { return store(req, part, *spool); };
    co_return co_await on_pool(pool, std::move(work));
}

// Routing, access, the body and the handler: everything inside the activity log.
awaitable<Response> serve_route(Exchange& x, Request& req) {
    const auto m = x.site().router.match(req.method, req.path);
    if (auto early = route_layer(m, req, x.site().state.token())) co_return std::move(*early);
    const Route& route = *m.route;
    switch (route.body) {
        case BodyKind::None:
            break;
        case BodyKind::Json:
            if (auto refusal = co_await read_json(x, req, route.body_limit)) co_return std::move(*refusal);
            break;
        case BodyKind::Multipart:
            co_return co_await read_upload(x, req, *route.upload);
    }
    switch (route.exec) {
        case Exec::Inline:
            co_return route.handler(req);
        case Exec::Async:
            co_return co_await run_async(route.async_handler, req);
        case Exec::Blocking:
            break;
    }
    auto handler = route.handler;
    auto shared_req = std::make_shared<Request>(req);
    std::function<Response()> work = [handler, shared_req]() { return handler(*shared_req); };
    co_return co_await on_pool(*x.site().pool, std::move(work));
}

// The layers, outside in: Host rule, CORS, activity log, then the route.
awaitable<Response> serve_request(Exchange& x, Request& req) {
    if (auto early = host_layer(req, x.site().host_names)) co_return std::move(*early);
    if (auto early = cors_preflight(req)) co_return std::move(*early);
    const ActivityNote note = note_request(req, x.site().state.token());
    Response r;
    try {
        r = co_await serve_route(x, req);
    } catch (const std::exception& e) {
        r = Response::error(500, e.what());
    }
    log_activity(x.site().state, note, r.status);
    add_cors(req, r);
    co_return r;
}

Request to_request(const Parser& p, const std::string& peer_ip) {
    const auto& msg = p.get();
    Request req;
    req.method = std::string(msg.method_string());
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    set_target(req, std::string(msg.target()));
    req.peer_ip = peer_ip;
    return req;
}

bhttp::response<bhttp::string_body> to_beast(Response& r, unsigned version, bool head, bool keep_alive) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(r.status);
    for (const auto& [k, v] : r.headers.all()) res.insert(k, v);
    const std::size_t size = r.body.size();
    if (!head) res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    if (head) res.content_length(size);
    else res.prepare_payload();
    return res;
}

// After an answer that leaves body bytes unread: stop sending, swallow what the client still
// sends for a moment so it can read the answer instead of a reset, then close.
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

// ---- streamed bodies ------------------------------------------------------------------------

// Where a stream's delivery meets the connection. Touched only on the connection's strand:
// `deliver` posts there.
struct StreamSlot {
    explicit StreamSlot(const net::any_io_executor& ex) : wake(ex) {}
    net::steady_timer wake;
    std::optional<std::optional<Piece>> got;  // the delivery of the current pull
    bool client_gone = false;
};

// Reads (and ignores) whatever the client sends while its stream runs; the read ends when the
// client hangs up or the connection is closed, and then wakes the stream. It uses the socket
// directly, without the stream's deadline: a viewer may stay idle for hours.
awaitable<void> watch_client(std::shared_ptr<Connection> c, std::shared_ptr<StreamSlot> slot) {
    char sink[512];
    for (;;) {
        auto [ec, n] = co_await c->stream.socket().async_read_some(net::buffer(sink), use_tuple);
        if (ec) break;
    }
    slot->client_gone = true;
    slot->wake.cancel();
}

// Writes the head, then pulls and writes pieces until the body ends or the client goes. The
// connection ends afterwards (a stream's body ends only when the server stops).
// An HTTP/1.1 client that did not ask to close gets the pieces as chunks and the Connection
// header the route set. Chunks are not HTTP/1.0, so such a client gets the bare pieces with
// "Connection: close", as does one that asked to close: the body then ends with the connection.
awaitable<void> write_stream(std::shared_ptr<Connection> c, Response& r, unsigned version, bool client_keep_alive) {
    auto body = std::move(r.stream);
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(r.status);
    for (const auto& [k, v] : r.headers.all()) res.insert(k, v);
    const bool chunked = version >= 11;
    if (!chunked || !client_keep_alive || !r.headers.first("connection")) res.set(bhttp::field::connection, "close");
    res.chunked(chunked);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    const auto io_timeout = c->site->limits.io_timeout;
    c->stream.expires_after(io_timeout);
    if (auto [ec, n] = co_await bhttp::async_write_header(c->stream, sr, use_tuple); ec) {
        body->cancel();
        co_return;
    }
    const auto ex = c->stream.get_executor();
    auto slot = std::make_shared<StreamSlot>(ex);
    net::co_spawn(ex, watch_client(c, slot), net::detached);
    bool ok = true;
    for (;;) {
        slot->got.reset();
        body->pull([slot, ex](std::optional<Piece> p) {
            net::post(ex, [slot, p = std::move(p)]() mutable {
                if (slot->got) return;
                slot->got.emplace(std::move(p));
                slot->wake.cancel();
            });
        });
        while (!slot->got && !slot->client_gone) {
            slot->wake.expires_at(net::steady_timer::time_point::max());
            co_await slot->wake.async_wait(use_tuple);
        }
        if (slot->client_gone) {
            ok = false;
            break;
        }
        std::optional<Piece> piece = std::move(*slot->got);
        // No deadline on a piece either: a viewer that stops reading for a while holds back one
        // piece and lets its producer skip, and is never dropped for it. One that hung up is
        // seen by watch_client, one that vanished by TCP.
        c->stream.expires_never();
        if (!piece) {
            if (chunked) co_await net::async_write(c->stream, bhttp::make_chunk_last(), use_tuple);
            break;
        }
        const std::size_t shared_size = piece->shared ? piece->shared->size() : 0;
        if (piece->head.size() + shared_size + piece->tail.size() == 0) continue;  // would end the body
        std::array<net::const_buffer, 3> parts{net::buffer(piece->head),
                                               piece->shared ? net::buffer(*piece->shared) : net::const_buffer(),
                                               net::buffer(piece->tail)};
        beast::error_code ec;
        if (chunked)
            std::tie(ec, std::ignore) = co_await net::async_write(c->stream, bhttp::make_chunk(parts), use_tuple);
        else std::tie(ec, std::ignore) = co_await net::async_write(c->stream, parts, use_tuple);
        if (ec) {
            ok = false;
            break;
        }
    }
    if (!ok) body->cancel();
}

// Writes a refusal of a head that can't be served and ends the connection.
awaitable<void> refuse_head(Connection& c, Response r) {
    auto res = to_beast(r, 11, false, false);
    c.stream.expires_after(c.site->limits.io_timeout);
    co_await bhttp::async_write(c.stream, res, use_tuple);
    co_await linger_close(c);
}

awaitable<void> session(std::shared_ptr<Connection> c) {
    {
        beast::error_code ec;
        auto ep = c->stream.socket().remote_endpoint(ec);
        if (!ec) c->peer_ip = ep.address().to_string();
    }
    const Limits& limits = c->site->limits;
    for (;;) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
        parser.body_limit(boost::none);  // the routes count body bytes themselves
        c->registry->idle(c.get());
        c->stream.expires_after(limits.header_timeout);
        auto [ec, n] = co_await bhttp::async_read_header(c->stream, c->buf, parser, use_tuple);
        if (!c->registry->busy(c.get())) break;  // closed to make room for a newer client
        if (ec) {
            // A client that went away or fell silent gets no answer; a malformed request does.
            if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
                ec == net::error::connection_reset || ec == net::error::operation_aborted ||
                ec == bhttp::error::partial_message)
                break;
            // Made before the co_await: GCC 12 mishandles a conditional temporary inside one.
            Response refusal = bad_request();
            if (ec == bhttp::error::header_limit) refusal = Response::text(431, "Request header fields too large");
            co_await refuse_head(*c, std::move(refusal));
            break;
        }
        Request req = to_request(parser, c->peer_ip);
        const unsigned version = parser.get().version();
        if (auto refusal = framing_refusal(req, version)) {
            co_await refuse_head(*c, std::move(*refusal));
            break;
        }
        Exchange x(*c, parser);
        Response r = co_await serve_request(x, req);
        const bool head = req.method == "HEAD";
        if (!x.body_pending && has_body(parser) && !parser.is_done()) x.body_pending = true;
        if (r.stream && !head) {
            co_await write_stream(c, r, version, parser.get().keep_alive());
            break;
        }
        if (r.stream) r.stream->cancel();
        const bool keep = parser.get().keep_alive() && !x.body_pending && !r.close;
        auto res = to_beast(r, version, head, keep);
        c->stream.expires_after(limits.io_timeout);
        auto [wec, wn] = co_await bhttp::async_write(c->stream, res, use_tuple);
        if (wec) break;
        if (!keep) {
            if (x.body_pending) co_await linger_close(*c);
            break;
        }
    }
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.socket().close(ec);
}

class AcceptLoop : public Listener {
public:
    AcceptLoop(int fd, std::shared_ptr<const Site> site) : acceptor_(rt::io()), site_(std::move(site)) {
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
    // Closes the connection idle for longest, on its own strand. False when none is idle.
    bool evict_one() {
        auto victim = registry_->evict_oldest_idle();
        if (!victim) return false;
        auto ex = victim->stream.get_executor();
        net::post(ex, [victim = std::move(victim)] { victim->stream.cancel(); });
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
                        // free one if a connection idles, and wait a little instead of spinning.
                        const bool freed = evict_one();
                        net::steady_timer t(ex, std::chrono::milliseconds(freed ? 10 : 100));
                        co_await t.async_wait(use_tuple);
                    }
                    break;
                }
                if (registry_->size() >= site_->limits.max_connections && !evict_one()) {
                    ::close(fd);  // full, and every connection is at work
                    continue;
                }
                tune_connection(fd);
                // Each connection lives on a strand of its own: its coroutine, its deadline timer,
                // its stream's deliveries and its eviction run one at a time, so nothing closes or
                // deregisters the socket while another thread is using it.
                tcp::socket s(net::make_strand(ex));
                beast::error_code aec;
                s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
                if (aec) {
                    ::close(fd);
                    continue;
                }
                auto strand = s.get_executor();
                auto conn = std::make_shared<Connection>(std::move(s), site_, registry_);
                // A failure inside one connection ends that connection only.
                net::co_spawn(strand, session(std::move(conn)), [](std::exception_ptr) {});
            }
        }
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<const Site> site_;
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
    std::weak_ptr<AcceptLoop> self_;
};

}  // namespace

std::shared_ptr<Listener> serve(int listen_fd, std::shared_ptr<const Site> site) {
    auto loop = std::make_shared<AcceptLoop>(listen_fd, std::move(site));
    if (!loop->ok()) return nullptr;
    AcceptLoop::start(loop);
    return loop;
}

}  // namespace quor::companion::http
