#include "companion/http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>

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

#include "support/runtime.h"
#include "support/runtime_asio.h"
#include "support/text.h"
#include "companion/http/access.h"
#include "companion/http/activity.h"
#include "companion/http/body.h"
#include "companion/http/layers.h"

namespace quor::companion::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::awaitable;
using net::ip::tcp;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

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

// ---- blocking work --------------------------------------------------------------------------

// Runs fn on a thread of its own and resumes the awaiting coroutine on its executor with the
// result. Deliberately not a coroutine itself: the function object travels in the initiation.
template <class T>
auto on_blocking_thread(std::function<T()> fn) {
    auto init = [](auto handler, std::function<T()> work) {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        rt::spawn_blocking([h, work = std::move(work)]() mutable {
            std::optional<T> result;
            try {
                result.emplace(work());
            } catch (const std::exception& e) {
                if constexpr (std::is_same_v<T, Response>) result.emplace(Response::error(500, e.what()));
                else result.emplace();
            }
            work = nullptr;
            auto ex = net::get_associated_executor(*h);
            auto r = std::make_shared<T>(std::move(*result));
            net::post(ex, [h, r]() mutable { (*h)(std::move(*r)); });
        });
    };
    return net::async_initiate<decltype(net::use_awaitable), void(T)>(init, net::use_awaitable, std::move(fn));
}

// ---- one connection -------------------------------------------------------------------------

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Everything of one connection. It lives on the connection's strand: only code running there
// touches the stream, so a deadline, a stream delivery and the request's own coroutine never
// use the socket at the same time.
struct Connection {
    Connection(tcp::socket s, std::shared_ptr<const Site> site) : stream(std::move(s)), site(std::move(site)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buf{64 * 1024};
    std::shared_ptr<const Site> site;
    std::string peer_ip;
};

struct Exchange {
    Connection& conn;
    Parser& parser;
    bool body_pending = false;  // bytes of the body are left unread: the connection must end
    bool continue_sent = false;
    const Site& site() const { return *conn.site; }
};

enum class BodyRead { Done, TooLarge, Failed };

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

// Reads the body in pieces and hands them to `sink`, at most `limit` bytes in all; the piece
// that passes the limit is cut at it. A chunked body counts exactly like a sized one.
awaitable<BodyRead> read_body(Exchange& x, std::size_t limit, const std::function<bool(std::string_view)>& sink) {
    co_await send_continue(x);
    char piece[16384];
    std::size_t total = 0;
    while (!x.parser.is_done()) {
        x.parser.get().body().data = piece;
        x.parser.get().body().size = sizeof piece;
        x.conn.stream.expires_after(x.site().limits.io_timeout);
        auto [ec, n] = co_await bhttp::async_read(x.conn.stream, x.conn.buf, x.parser, use_tuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        const std::size_t got = sizeof piece - x.parser.get().body().size;
        if (got > limit - total) {
            if (limit > total) sink(std::string_view(piece, limit - total));
            x.body_pending = true;
            co_return BodyRead::TooLarge;
        }
        total += got;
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

// Reads a JSON body into req.json and req.body, or answers with the refusal.
awaitable<EarlyAnswer> read_json(Exchange& x, Request& req, std::size_t limit) {
    if (!is_json_content_type(req.headers.first("content-type")))
        co_return Response::text(415, std::string(kJsonContentTypeText));
    if (x.parser.content_length() && *x.parser.content_length() > limit)
        co_return Response::text(413, std::string(kBodyTooLargeText));
    std::string body;
    BodyRead r = co_await read_body(x, limit, [&](std::string_view s) {
        body.append(s);
        return true;
    });
    if (r == BodyRead::TooLarge) co_return Response::text(413, std::string(kBodyTooLargeText));
    if (r == BodyRead::Failed)
        co_return Response::text(400, "Failed to buffer the request body: the body could not be read");
    if (auto refusal = parse_json_body(body, req.json)) co_return refusal;
    req.body = std::move(body);
    co_return std::nullopt;
}

awaitable<Response> read_upload(Exchange& x, Request& req, const UploadRules& rules) {
    auto boundary = multipart_boundary(req.headers.first("content-type"));
    if (!boundary) co_return Response::text(400, std::string(kBoundaryText));

    enum class Phase { Seeking, Collecting, Complete, Refused } phase = Phase::Seeking;
    EarlyAnswer refusal;
    MultipartParser::PartInfo part;
    std::string content;
    MultipartParser mp(*boundary, {
                                      [&](const MultipartParser::PartInfo& info) {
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
    if (r == BodyRead::Done && !x.body_pending) mp.finish();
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
    auto shared_content = std::make_shared<std::string>(std::move(content));
    std::function<Response()> work = [store, req, part, shared_content]() {
        return store(req, part, std::move(*shared_content));
    };
    Response stored = co_await on_blocking_thread<Response>(std::move(work));
    co_return stored;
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
    if (route.exec == Exec::Inline) co_return route.handler(req);
    auto handler = route.handler;
    auto shared_req = std::make_shared<Request>(req);
    std::function<Response()> work = [handler, shared_req]() { return handler(*shared_req); };
    Response handled = co_await on_blocking_thread<Response>(std::move(work));
    co_return handled;
}

// The layers, outside in: Host rule, CORS, activity log, then the route.
awaitable<Response> serve_request(Exchange& x, Request& req) {
    if (auto early = host_layer(req, x.site().host_names)) co_return std::move(*early);
    if (auto early = cors_preflight(req)) co_return std::move(*early);
    const ActivityNote note = note_request(req, x.site().state.token());
    Response r = co_await serve_route(x, req);
    log_activity(x.site().state, note, r.status);
    add_cors(req, r);
    co_return r;
}

Request to_request(const Parser& p, const std::string& peer_ip) {
    const auto& msg = p.get();
    Request req;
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

// Writes the head, then pulls and writes pieces as chunks until the body ends or the client
// goes. The connection ends afterwards.
awaitable<void> write_stream(std::shared_ptr<Connection> c, Response& r, unsigned version) {
    auto body = std::move(r.stream);
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(r.status);
    for (const auto& [k, v] : r.headers.all()) res.insert(k, v);
    // The connection ends with the body; a Connection header the route set is still sent as set.
    if (!r.headers.first("connection")) res.keep_alive(false);
    res.chunked(true);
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
            co_await net::async_write(c->stream, bhttp::make_chunk_last(), use_tuple);
            break;
        }
        const std::size_t shared_size = piece->shared ? piece->shared->size() : 0;
        if (piece->head.size() + shared_size + piece->tail.size() == 0) continue;  // would end the body
        std::array<net::const_buffer, 3> parts{net::buffer(piece->head),
                                               piece->shared ? net::buffer(*piece->shared) : net::const_buffer(),
                                               net::buffer(piece->tail)};
        if (auto [ec, n] = co_await net::async_write(c->stream, bhttp::make_chunk(parts), use_tuple); ec) {
            ok = false;
            break;
        }
    }
    if (!ok) body->cancel();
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
        c->stream.expires_after(limits.header_timeout);
        auto [ec, n] = co_await bhttp::async_read_header(c->stream, c->buf, parser, use_tuple);
        if (ec) {
            // A client that went away or fell silent gets no answer; a malformed request does.
            if (ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
                ec == net::error::connection_reset || ec == net::error::operation_aborted ||
                ec == bhttp::error::partial_message)
                break;
            Response r = ec == bhttp::error::header_limit ? Response::text(431, "Request header fields too large")
                                                          : Response::text(400, "Bad request");
            auto res = to_beast(r, 11, false, false);
            c->stream.expires_after(limits.io_timeout);
            co_await bhttp::async_write(c->stream, res, use_tuple);
            co_await linger_close(*c);
            co_return;
        }
        Request req = to_request(parser, c->peer_ip);
        Exchange x{*c, parser};
        Response r = co_await serve_request(x, req);
        const unsigned version = parser.get().version();
        const bool head = req.method == "HEAD";
        if (!x.body_pending && has_body(parser) && !parser.is_done()) x.body_pending = true;
        if (r.stream && !head) {
            co_await write_stream(c, r, version);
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
                        // Out of descriptors: wait a little instead of spinning.
                        net::steady_timer t(ex, std::chrono::milliseconds(100));
                        co_await t.async_wait(use_tuple);
                    }
                    break;
                }
                tune_connection(fd);
                // Each connection lives on a strand of its own: its coroutine, its deadline timer
                // and its stream's deliveries run one at a time, so nothing closes or deregisters
                // the socket while another thread is using it.
                tcp::socket s(net::make_strand(ex));
                beast::error_code aec;
                s.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
                if (aec) {
                    ::close(fd);
                    continue;
                }
                auto strand = s.get_executor();
                auto conn = std::make_shared<Connection>(std::move(s), site_);
                net::co_spawn(strand, session(std::move(conn)), net::detached);
            }
        }
    }

    tcp::acceptor acceptor_;
    std::shared_ptr<const Site> site_;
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
