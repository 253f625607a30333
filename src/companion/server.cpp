/*
 * Runs the companion's HTTP server from port search to shutdown. start_server binds the first free
 * port, starts the advertisement and its monitor, then hands the listening socket to accept_loop
 * and blocks its own thread until a stop is requested. Each accepted socket gets a session
 * coroutine on its own strand, which parses one request after another and passes each through
 * serve (Host rule, CORS, activity log) and serve_inner (routing, token, body, handler). Blocking
 * handlers, upload storage and stream producers run on separate threads and come back to the
 * strand through on_blocking_thread. The sessions share one Context, and Exchange.body_pending
 * decides whether a connection can carry another request.
 */
#include "companion/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <future>
#include <mutex>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "support/runtime.h"
#include "support/runtime_asio.h"
#include "support/text.h"
#include "companion/http/access.h"
#include "companion/http/activity.h"
#include "companion/routes.h"

namespace quor::companion {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using http::Response;
using net::awaitable;
using net::ip::tcp;
// Awaiting with this token returns the error code as part of a tuple instead of throwing, so a
// dropped connection is an ordinary branch at each call.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

namespace {

// Built once by start_server and held by shared_ptr in the accept loop and in every session, so it
// outlives start_server for as long as a connection is open. Sessions read the router and the
// names without a lock, so both must be final before the accept loop starts.
struct Context {
    WebcamState state;
    http::Router router;
    ServerOptions opts;
    std::vector<std::string> names;
};

// ---- socket set-up -------------------------------------------------------------------------

// A listening socket on every address at `port`: IPv6 accepting IPv4 as well where the
// system has IPv6, else IPv4. SO_REUSEADDR only, so a port another process listens on (a
// second instance included) stays refused. Close-on-exec so no child inherits it.
int bind_listener(std::uint16_t port) {
    const int one = 1, zero = 0;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A missing IPv6 stack shows up either here, as a failed socket call, or below as an address
    // error from bind; both lead to the IPv4 attempt.
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
        // Saved before close, which may overwrite errno.
        const int e = errno;
        ::close(fd);
        // Only errors that mean "no IPv6 here" fall through to IPv4. A port already in use must
        // return -1 at once, so that the caller moves on to the next port instead of trying the
        // same one over IPv4.
        if (e != EAFNOSUPPORT && e != EADDRNOTAVAIL) return -1;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
    ::close(fd);
    return -1;
}

// Asks the kernel for the port the socket really has, which differs from the requested one when
// that was 0. Returns 0 when the socket can't be queried.
std::uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Answers without delay, and notices a phone that vanished within about a minute and a half.
void tune_connection(int fd) {
    // The first probe goes out after 60 idle seconds, then three probes 10 seconds apart must go
    // unanswered: 60 + 3 * 10 = 90 seconds until the connection is dropped.
    const int one = 1, idle = 60, interval = 10, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// ---- blocking work --------------------------------------------------------------------------

// Runs fn on a thread of its own and resumes the awaiting coroutine on its executor with the
// result. Deliberately not a coroutine itself: the function object travels in the initiation.
template <class T>
auto on_blocking_thread(std::function<T()> fn) {
    auto init = [](auto handler, std::function<T()> work) {
        using H = decltype(handler);
        // The coroutine's handler can only be moved, while the lambdas below may need to be
        // copyable; sharing it through a pointer allows both.
        auto h = std::make_shared<H>(std::move(handler));
        rt::spawn_blocking([h, work = std::move(work)]() mutable {
            std::optional<T> result;
            try {
                result.emplace(work());
            } catch (const std::exception& e) {
                // An exception must not leave the thread, and the coroutine must still be resumed.
                // A handler's exception becomes a 500 with its message; any other result type gets
                // its default value, which is false for the stream pump's bool.
                if constexpr (std::is_same_v<T, Response>) result.emplace(Response::error(500, e.what()));
                else result.emplace();
            }
            // Drops everything the function captured on this thread, before the coroutine can
            // resume and destroy objects the captures refer to.
            work = nullptr;
            auto ex = net::get_associated_executor(*h);
            auto r = std::make_shared<T>(std::move(*result));
            // Resumes through the handler's own executor, for a session its strand. Calling the
            // handler directly would continue the coroutine on this blocking thread, beside
            // whatever else the strand is running.
            net::post(ex, [h, r]() mutable { (*h)(std::move(*r)); });
        });
    };
    return net::async_initiate<decltype(net::use_awaitable), void(T)>(init, net::use_awaitable, std::move(fn));
}

// ---- one connection -------------------------------------------------------------------------

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// The state of one request on a connection. The references point into session's frame, so an
// Exchange must not outlive the loop turn that made it.
struct Exchange {
    beast::tcp_stream& stream;
    beast::flat_buffer& buf;
    Parser& parser;
    Context& ctx;
    bool body_pending = false;  // bytes of the body are left unread: the connection must end
    bool continue_sent = false;
};

// Done also covers a sink that asked to stop early; body_pending then tells whether bytes were
// left behind.
enum class BodyRead { Done, TooLarge, Failed };

// Chunked bodies count as present even if they turn out to be empty, since their size isn't known
// from the header.
bool has_body(const Parser& p) { return p.chunked() || (p.content_length() && *p.content_length() > 0); }

// Sends the interim answer a client may wait for before it transmits its body. It is called only
// when a body is about to be read, so a request refused earlier gets its final status without the
// client being invited to send. A failed write is not reported here; the read that follows meets
// the broken connection.
awaitable<void> send_continue(Exchange& x) {
    if (x.continue_sent) co_return;
    x.continue_sent = true;
    auto it = x.parser.get().find(bhttp::field::expect);
    if (it == x.parser.get().end()) co_return;
    // The version is major * 10 + minor, so 11 is HTTP/1.1; older clients don't know interim
    // answers.
    if (text::ascii_lower(it->value()) != "100-continue" || x.parser.get().version() < 11) co_return;
    x.stream.expires_after(x.ctx.opts.io_timeout);
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await net::async_write(x.stream, net::buffer(kContinue), use_tuple);
}

// Reads the body in pieces and hands them to `sink`, at most `limit` bytes in all; the piece
// that passes the limit is cut at it. A chunked body counts exactly like a sized one.
awaitable<BodyRead> read_body(Exchange& x, std::size_t limit, const std::function<bool(std::string_view)>& sink) {
    co_await send_continue(x);
    char piece[16384];
    std::size_t total = 0;
    // Each turn gives the parser the whole of piece again. The deadline is also renewed each turn,
    // so it limits the silence between pieces and not the length of the whole transfer.
    while (!x.parser.is_done()) {
        x.parser.get().body().data = piece;
        x.parser.get().body().size = sizeof piece;
        x.stream.expires_after(x.ctx.opts.io_timeout);
        auto [ec, n] = co_await bhttp::async_read(x.stream, x.buf, x.parser, use_tuple);
        // need_buffer only says that piece is full while more body follows, which is the normal
        // case for a large body.
        if (ec == bhttp::error::need_buffer) ec = {};
        // The parser lowers body().size to the space still free, so the difference is what this
        // read delivered.
        const std::size_t got = sizeof piece - x.parser.get().body().size;
        // total never exceeds limit, so the subtraction can't wrap, whereas total + got could.
        // With a limit of 20000 and two full pieces, the first leaves 3616 bytes; the second has
        // 16384, so the sink gets its first 3616 and the result is TooLarge.
        if (got > limit - total) {
            if (limit > total) sink(std::string_view(piece, limit - total));
            x.body_pending = true;
            co_return BodyRead::TooLarge;
        }
        total += got;
        // Bytes that arrived together with an error are still handed over before the error is
        // looked at below.
        if (got > 0 && !sink(std::string_view(piece, got))) {
            x.body_pending = !x.parser.is_done();
            co_return BodyRead::Done;
        }
        if (ec) {
            x.body_pending = true;
            co_return BodyRead::Failed;
        }
    }
    x.body_pending = false;
    co_return BodyRead::Done;
}

// Fills req.json and req.body, or returns the refusal to send. The order matters: the content type
// and a declared length are checked before read_body, so such requests are refused without reading
// any body. A chunked body declares no length and meets the limit inside read_body.
awaitable<Response> read_json(Exchange& x, http::Request& req, std::size_t limit) {
    if (!http::is_json_content_type(req.headers.first("content-type")))
        co_return Response::text(415, std::string(http::kJsonContentTypeText));
    if (x.parser.content_length() && *x.parser.content_length() > limit)
        co_return Response::text(413, std::string(http::kBodyTooLargeText));
    std::string body;
    BodyRead r = co_await read_body(x, limit, [&](std::string_view s) {
        body.append(s);
        return true;
    });
    if (r == BodyRead::TooLarge) co_return Response::text(413, std::string(http::kBodyTooLargeText));
    if (r == BodyRead::Failed)
        co_return Response::text(400, "Failed to buffer the request body: the body could not be read");
    auto parsed = http::parse_json_body(body);
    // The parse result holds either a finished refusal or the JSON value.
    if (auto* refusal = std::get_if<Response>(&parsed)) co_return std::move(*refusal);
    req.json = std::move(std::get<nlohmann::json>(parsed));
    req.body = std::move(body);
    co_return Response::empty(0);  // 0: go on to the handler
}

// Streams a multipart form through the parser, keeps the first part named rules.field in memory,
// then has rules.store save it on a blocking thread. phase records how far the wanted part got,
// and the answer follows from it: Seeking means the part never came, Collecting that it was cut
// off, Complete that it can be stored. rules.limit counts the bytes of the whole form, boundaries
// and part headers included.
awaitable<Response> read_upload(Exchange& x, http::Request& req, const http::UploadRules& rules) {
    auto boundary = http::multipart_boundary(req.headers.first("content-type"));
    if (!boundary) co_return Response::text(400, std::string(http::kBoundaryText));

    enum class Phase { Seeking, Collecting, Complete, Refused } phase = Phase::Seeking;
    std::optional<Response> refusal;
    http::MultipartParser::PartInfo part;
    std::string content;
    http::MultipartParser mp(*boundary, {
                                            [&](const http::MultipartParser::PartInfo& info) {
                                                // Returning true skips the part. Since phase leaves
                                                // Seeking at the first match, a second part with the
                                                // same field name is ignored as well.
                                                if (phase != Phase::Seeking || info.name != rules.field) return true;
                                                // The part is judged from its header alone, so a
                                                // refused file is turned down before its content is
                                                // collected.
                                                if (auto r = rules.check_part(info)) {
                                                    refusal = std::move(r);
                                                    phase = Phase::Refused;
                                                    return false;
                                                }
                                                part = info;
                                                phase = Phase::Collecting;
                                                return true;
                                            },
                                            [&](std::string_view data) {
                                                if (phase == Phase::Collecting) content.append(data);
                                                return true;
                                            },
                                            [&]() {
                                                if (phase != Phase::Collecting) return true;
                                                phase = Phase::Complete;
                                                return false;
                                            },
                                        });
    // After the part is complete the rest of the form is drained, so the connection can be
    // kept; anything else that stops the parser ends the reading.
    BodyRead r = co_await read_body(x, rules.limit, [&](std::string_view s) {
        mp.feed(s);
        return phase == Phase::Complete || (phase != Phase::Refused && !mp.failed() && !mp.done());
    });
    // The parser is told about the end only when the body was read to its end; after an early stop
    // or a failed read, the form has no real end to report.
    if (r == BodyRead::Done && !x.body_pending) mp.finish();
    // Decided by phase before r: once the part is Complete it is stored even if draining the rest
    // of the form hit the limit or failed. body_pending then makes the connection close after the
    // answer.
    switch (phase) {
        case Phase::Refused:
            co_return std::move(*refusal);
        case Phase::Seeking:
            co_return rules.missing();
        case Phase::Collecting:
            co_return r == BodyRead::TooLarge ? rules.too_large() : rules.read_error();
        case Phase::Complete:
            break;
    }
    auto store = rules.store;
    // Shared so that copying the std::function doesn't copy the file's bytes. The content is moved
    // out when the function runs, so it may run only once.
    auto shared_content = std::make_shared<std::string>(std::move(content));
    std::function<Response()> work = [store, req, part, shared_content]() {
        return store(req, part, std::move(*shared_content));
    };
    Response stored = co_await on_blocking_thread<Response>(std::move(work));
    co_return stored;
}

// Authentication, routing, body limits and the handler: everything inside the activity log.
awaitable<Response> serve_inner(Exchange& x, http::Request& req) {
    const auto m = x.ctx.router.match(req.method, req.path);
    // An unknown path is a 404 with or without a token; the token is checked next, before a wrong
    // method is reported or a body is read.
    if (!m.path_known) co_return Response::empty(404);
    // When the path is known but the method isn't, the access of the path decides, so the 405 and
    // its allow list for a protected path also need the token. Stream and Open routes pass here
    // without a check.
    const bool guarded = m.route
                             ? (m.route->access == http::Access::Protected || m.route->access == http::Access::Upload)
                             : (m.path_access == http::Access::Protected || m.path_access == http::Access::Upload);
    if (guarded && !http::check_token(req, x.ctx.state.token())) co_return Response::error(401, "Unauthorized");
    if (!m.route) {
        Response r = Response::empty(405);
        r.headers.set("allow", m.allow);
        co_return r;
    }
    const http::Route& route = *m.route;
    switch (route.body) {
        case http::BodyKind::None:
            break;
        case http::BodyKind::Json: {
            Response r = co_await read_json(x, req, route.body_limit);
            // Status 0 is read_json's signal to go on; every other status is an answer to send as
            // it is.
            if (r.status != 0) co_return r;
            break;
        }
        case http::BodyKind::Multipart:
            co_return co_await read_upload(x, req, *route.upload);
    }
    // Inline handlers run on the event-loop thread and must not block, or they hold up other
    // connections.
    if (route.exec == http::Exec::Inline) co_return route.handler(req);
    auto handler = route.handler;
    // The thread gets its own copy of the request, taken after the body was read so that it
    // includes req.json.
    auto shared_req = std::make_shared<http::Request>(req);
    std::function<Response()> work = [handler, shared_req]() { return handler(*shared_req); };
    Response handled = co_await on_blocking_thread<Response>(std::move(work));
    co_return handled;
}

Response preflight(const http::Request& req) {
    Response r = Response::empty(200);
    r.headers.set("access-control-allow-methods", "*");
    r.headers.set("access-control-allow-headers", "*");
    return r;
}

// Sets vary even when the origin is missing or not allowed, because the answer depends on that
// header either way and a cache must not reuse it for another origin.
void add_cors(const http::Request& req, Response& r) {
    r.headers.set("vary", "origin, access-control-request-method, access-control-request-headers");
    if (const std::string* origin = req.headers.first("origin"); origin && http::is_allowed_origin(*origin))
        r.headers.set("access-control-allow-origin", *origin);
}

// The layers, outside in: Host rule, CORS, activity log, then serve_inner.
awaitable<Response> serve(Exchange& x, http::Request& req) {
    if (!http::is_allowed_host(req, x.ctx.names)) co_return Response::error(403, "Forbidden");
    // A preflight is answered before routing and the token check, because browsers send it without
    // credentials. It doesn't reach the activity log either.
    if (req.method == "OPTIONS") {
        Response r = preflight(req);
        add_cors(req, r);
        co_return r;
    }
    // The note is taken before the handler runs and logged once the status is known. For a stream
    // this means the entry is written before the first piece is sent.
    const http::ActivityNote note = http::note_request(req, x.ctx.state.token());
    Response r = co_await serve_inner(x, req);
    http::log_activity(x.ctx.state, note, r.status);
    add_cors(req, r);
    co_return r;
}

// Splits the target at the first question mark: "/files?x=1" gives path "/files" and query "x=1",
// while "?x=1" gives an empty path that becomes "/". Without a question mark q is npos, and substr
// takes the whole target.
http::Request to_request(const Parser& p, const std::string& peer_ip) {
    const auto& msg = p.get();
    http::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    if (req.path.empty()) req.path = "/";
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer_ip = peer_ip;
    return req;
}

// Moves the body out of r, so r can't be sent a second time. The version has to be set before
// keep_alive, which chooses the Connection header by it.
bhttp::response<bhttp::string_body> to_beast(Response& r, unsigned version, bool head, bool keep_alive) {
    bhttp::response<bhttp::string_body> res;
    res.version(version);
    res.result(r.status);
    // insert keeps repeated headers apart, where set would leave only the last one.
    for (const auto& [k, v] : r.headers.all()) res.insert(k, v);
    const std::size_t size = r.body.size();
    if (!head) res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    // A HEAD answer states the length the body would have had but carries none, which is why size
    // was taken before the move.
    if (head) res.content_length(size);
    else res.prepare_payload();
    return res;
}

// After an answer that leaves body bytes unread: stop sending, swallow what the client still
// sends for a moment so it can read the answer instead of a reset, then close.
awaitable<void> linger_close(beast::tcp_stream& stream, beast::flat_buffer& buf) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(std::chrono::seconds(2));
    std::size_t drained = 0;
    char sink[16384];
    // The two-second deadline is set once for the whole drain, not renewed for each read, and the
    // byte cap ends it sooner for a fast sender.
    while (drained < 64 * 1024 * 1024) {
        auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), use_tuple);
        if (rec) break;
        drained += n;
    }
    stream.socket().close(ec);
}

// Sends a response whose length isn't known beforehand as chunks, until the producer ends, a write
// fails or a deadline passes. The connection is not reused afterwards.
awaitable<bool> write_stream(beast::tcp_stream& stream, Response& r, unsigned version, const Context& ctx) {
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(r.status);
    for (const auto& [k, v] : r.headers.all()) res.insert(k, v);
    res.keep_alive(false);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    stream.expires_after(ctx.opts.io_timeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    if (ec) {
        // The pump never starts in this case, so the producer has to be told here that nobody will
        // read from it.
        r.stream->cancel();
        co_return false;
    }
    // One thread per stream pulls the pieces and waits for each write, so a producer that
    // blocks (waiting for the next frame or log line) never holds an event-loop thread.
    auto body = r.stream;
    const auto timeout = ctx.opts.io_timeout;
    // Capturing stream by reference is sound only because the coroutine stays suspended, and its
    // caller's frame alive, until this function has returned.
    std::function<bool()> pump = [body, &stream, timeout]() {
        for (;;) {
            std::optional<std::string> next = body->next();
            if (next && next->empty()) continue;  // an empty chunk would end the body
            std::promise<bool> written;
            auto fut = written.get_future();
            // The write is started on the stream's strand, the only place the stream may be
            // touched. The lambda may refer to next and written because fut.get() below holds this
            // turn of the loop until the write has finished; make_chunk doesn't copy the bytes.
            net::post(stream.get_executor(), [&] {
                stream.expires_after(timeout);
                auto done = [&written](const beast::error_code& ec, std::size_t) { written.set_value(!ec); };
                if (next) net::async_write(stream, bhttp::make_chunk(net::buffer(*next)), done);
                else net::async_write(stream, bhttp::make_chunk_last(), done);
            });
            const bool ok = fut.get();
            // No next piece means the closing chunk was just written, so nothing is left to do
            // whether or not it arrived.
            if (!next) return true;
            if (!ok) {
                body->cancel();
                return false;
            }
        }
    };
    co_await on_blocking_thread<bool>(std::move(pump));
    co_return false;
}

// Serves one connection, request after request, until the client leaves, an error occurs or an
// answer requires closing. It holds ctx by shared_ptr because it may still run after start_server
// has returned.
awaitable<void> session(tcp::socket socket, std::shared_ptr<Context> ctx) {
    std::string peer_ip;
    {
        beast::error_code ec;
        auto ep = socket.remote_endpoint(ec);
        if (!ec) peer_ip = ep.address().to_string();
    }
    beast::tcp_stream stream(std::move(socket));
    // Outlives the single request on purpose: a read may take in the start of the next request,
    // and those bytes must be there for the next parser. The parser itself serves one message and
    // is made anew each turn.
    beast::flat_buffer buf(64 * 1024);
    for (;;) {
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(ctx->opts.header_limit));
        parser.body_limit(boost::none);  // the routes count body bytes themselves
        // This deadline also limits how long a kept connection may sit idle between two requests.
        stream.expires_after(ctx->opts.header_timeout);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, use_tuple);
        if (ec) {
            // A client that went away or fell silent gets no answer; a malformed request does.
            if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
                ec == net::error::connection_reset || ec == net::error::operation_aborted ||
                ec == bhttp::error::partial_message)
                break;
            Response r = ec == bhttp::error::header_limit ? Response::text(431, "Request header fields too large")
                                                          : Response::text(400, "Bad request");
            auto res = to_beast(r, 11, false, false);
            stream.expires_after(ctx->opts.io_timeout);
            co_await bhttp::async_write(stream, res, use_tuple);
            co_await linger_close(stream, buf);
            co_return;
        }
        http::Request req = to_request(parser, peer_ip);
        Exchange x{stream, buf, parser, *ctx};
        Response r = co_await serve(x, req);
        const unsigned version = parser.get().version();
        const bool head = req.method == "HEAD";
        // Catches bodies nobody read, such as a POST with Content-Length 500 answered by 401. Left
        // in place, those 500 bytes would be parsed as the next request, so the connection is
        // closed instead.
        if (!x.body_pending && has_body(parser) && !parser.is_done()) x.body_pending = true;
        if (r.stream && !head) {
            co_await write_stream(stream, r, version, *ctx);
            break;
        }
        const bool keep = parser.get().keep_alive() && !x.body_pending && !r.close;
        auto res = to_beast(r, version, head, keep);
        stream.expires_after(ctx->opts.io_timeout);
        auto [wec, wn] = co_await bhttp::async_write(stream, res, use_tuple);
        if (wec) break;
        if (!keep) {
            // Closing with unread input can make the system send a reset that destroys the answer
            // before the client reads it, hence the drain first.
            if (x.body_pending) co_await linger_close(stream, buf);
            break;
        }
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
}

// accept4 with SOCK_CLOEXEC, so a child started between accept and a later fcntl can't
// inherit a client socket.
awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Context> ctx) {
    auto ex = co_await net::this_coro::executor;
    const int lfd = acceptor->native_handle();
    for (;;) {
        auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, use_tuple);
        if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
        // One readiness event can stand for several waiting connections, so this accepts until
        // accept4 fails. The listener is non-blocking: an empty queue gives EAGAIN, which reaches
        // the break and goes back to waiting.
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // These concern one interrupted call or one client that gave up, not the listener,
                // so the next connection is tried at once.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: wait a little instead of spinning.
                    net::steady_timer t(ex, std::chrono::milliseconds(100));
                    co_await t.async_wait(use_tuple);
                }
                break;
            }
            tune_connection(fd);
            // Each connection lives on a strand of its own: its coroutine, its deadline timer and
            // any write posted from a streaming thread run one at a time, so nothing closes or
            // deregisters the socket while another thread is using it.
            tcp::socket s(net::make_strand(ex));
            beast::error_code aec;
            s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
            // A failed assign leaves the descriptor with this function, so it has to be closed
            // here; after success the socket owns it.
            if (aec) {
                ::close(fd);
                continue;
            }
            // Taken in a statement of its own because the order in which call arguments are
            // evaluated is unspecified, and s may already be moved from.
            auto strand = s.get_executor();
            net::co_spawn(strand, session(std::move(s), ctx), net::detached);
        }
    }
}

std::ostream& out_of(const ServerOptions& o) { return o.out ? *o.out : std::cout; }
std::ostream& err_of(const ServerOptions& o) { return o.err ? *o.err : std::cerr; }

}  // namespace

// Blocks its thread for the life of the server, so it needs a thread that isn't an event-loop one.
// It returns early when no port binds or the acceptor can't take over the socket.
void start_server(WebcamState state, ServerOptions opts) {
    // 1-2: the first port of the range that binds.
    int fd = -1;
    std::uint16_t port = opts.first_port;
    for (std::uint32_t p = opts.first_port;; ++p) {
        fd = bind_listener(static_cast<std::uint16_t>(p));
        if (fd >= 0) {
            port = bound_port(fd);
            break;
        }
        // Tested after the attempt, so last_port itself is tried: a range of 9000 to 9002 makes
        // three attempts before giving up.
        if (p >= opts.last_port) {
            err_of(opts) << "[Webcam Server] Could not find an available port (" << opts.first_port << "-"
                         << opts.last_port << ")\n"
                         << std::flush;
            return;
        }
        out_of(opts) << "[Webcam Server] Port " << p << " in use, trying " << p + 1 << "...\n" << std::flush;
    }
    // 3
    state.lock()->server_port = port;
    // 4-5
    const std::string local_ip = opts.advertise ? get_local_ip() : std::string("127.0.0.1");
    out_of(opts) << "[Webcam Server] Listening on [::]:" << port << " (IPv4+IPv6)\n"
                 << "[Webcam Server] MJPEG: http://" << local_ip << ":" << port << "/stream (token set)\n"
                 << std::flush;
    // 6-8
    std::vector<ZeroTierIp> zt;
    bool advertised = false;
    if (opts.advertise) {
        cleanup_stale_bonjour();
        zt = get_zerotier_ips();
        // The handle is stored in the shared state because dropping it would kill the child; there
        // the health monitor finds it and can replace it.
        if (auto child = start_bonjour(port, local_ip, state.token(), zt)) {
            state.lock()->bonjour_child = std::move(*child);
            advertised = true;
        }
    }
    // 9: the start-up lines reach the desktop a little later, once its page listens.
    if (const AppHandlePtr& app = state.app()) {
        std::vector<std::string> lines{"Server started on 0.0.0.0:" + std::to_string(port)};
        if (!zt.empty()) {
            std::string ips;
            for (const auto& z : zt) ips += (ips.empty() ? "" : ", ") + z.ip;
            lines.push_back("ZeroTier IPs detected: " + ips);
        }
        if (advertised)
            lines.push_back("Bonjour advertising _quor-cam._tcp on " + local_ip + ":" + std::to_string(port));
        auto timer = std::make_shared<net::steady_timer>(rt::io(), opts.report_delay);
        // The handler holds the timer's own pointer, since destroying the timer when this block
        // ends would cancel the wait.
        timer->async_wait([timer, app, lines](const beast::error_code&) {
            for (const auto& l : lines) emit_debug_system(app, l);
        });
    }
    // 10
    if (opts.advertise) {
        // Copied for the monitor's thread, which may still be running when this function returns
        // and opts is gone.
        auto stop = opts.stop;
        auto interval = opts.health_interval;
        rt::spawn_blocking([state, stop, interval] { bonjour_health_monitor(state, stop, interval); });
    }
    // 11-12
    auto ctx = std::make_shared<Context>(Context{state, create_router(state), opts, opts.own_names});
    if (ctx->names.empty()) ctx->names = http::machine_names();
    // Extra routes go in before the accept loop exists, as sessions read the router without a
    // lock.
    if (opts.extra_routes) opts.extra_routes(ctx->router);
    auto acceptor = std::make_shared<tcp::acceptor>(rt::io());
    beast::error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // The acceptor must be told the socket's family, which depends on whether bind_listener ended
    // up with IPv6 or IPv4.
    acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        err_of(opts) << "[Webcam Server] Webcam server error: " << ec.message() << "\n" << std::flush;
        return;
    }
    // The socket has been listening since bind_listener, so a client that connects from this
    // callback waits in the backlog until the loop below accepts it.
    if (opts.on_listening) opts.on_listening(port);
    net::co_spawn(rt::io(), accept_loop(acceptor, ctx), net::detached);

    // The task lasts as long as the server: for the process, or until asked to stop.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv and the predicate is constantly false, so only a stop request ends the
    // wait; with a token that can't be stopped it lasts as long as the process.
    cv.wait(lock, opts.stop, [] { return false; });
    // Closing the acceptor aborts its pending wait, which ends accept_loop. Sessions already open
    // are not touched and finish on their own.
    net::post(rt::io(), [acceptor] {
        beast::error_code cec;
        acceptor->close(cec);
    });
}

}  // namespace quor::companion
