#include "companion/http/session.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "support/text.h"
#include "companion/http/body_reader.h"
#include "companion/http/framing.h"
#include "companion/http/pipeline.h"

namespace quor::companion::http {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

bool has_body(const Parser& p) { return p.chunked() || (p.content_length() && *p.content_length() > 0); }

// The client's side of a request the server works on. Once the body is done nothing else reads
// the socket until the answer is ready, so the socket is watched meanwhile: a client that hangs
// up (resets, or its connection is closed to make room) cancels the request (Exchange::cancel).
// One that half-closes has only ended its sending: it waits for its answers, to this request and
// to every one it pipelined behind it, after which the connection ends. What a pipelining client
// sends meanwhile stays in the connection's buffer for its next request.
class HangupWatch {
public:
    explicit HangupWatch(Connection& c) : c_(c), wake_(c.stream.get_executor()) {}
    std::stop_token token() const { return cancel_.get_token(); }
    bool hung_up() const { return cancel_.stop_requested(); }
    bool half_closed() const { return half_closed_; }
    // The body is done: watching may begin.
    void body_done() {
        body_done_ = true;
        wake_.cancel();
    }
    // Runs beside the request until `answered`.
    awaitable<void> watch();
    // The answer is ready: the watch ends (and with it the read it waits on).
    void answered() {
        answered_ = true;
        wake_.cancel();
        beast::error_code ec;
        c_.stream.socket().cancel(ec);
    }

private:
    awaitable<void> sleep() {
        wake_.expires_at(net::steady_timer::time_point::max());
        co_await wake_.async_wait(use_tuple);
    }
    Connection& c_;
    std::stop_source cancel_;
    net::steady_timer wake_;
    bool body_done_ = false, answered_ = false, half_closed_ = false;
};

awaitable<void> HangupWatch::watch() {
    while (!body_done_ && !answered_) co_await sleep();
    // Up to what the buffer holds: a client that pipelines more waits with the rest.
    while (!answered_ && c_.buf.size() < c_.buf.max_size()) {
        const std::size_t room = std::min<std::size_t>(c_.buf.max_size() - c_.buf.size(), 4096);
        auto [ec, n] = co_await c_.stream.socket().async_read_some(c_.buf.prepare(room), use_tuple);
        c_.buf.commit(n);
        if (n > 0) c_.progressed();
        if (ec) {
            // The end of its sending is no hang-up; anything else but the answer's own ending
            // of the read (a reset, the socket closed to make room) is.
            if (ec == net::error::eof) half_closed_ = true;
            else if (!answered_) cancel_.request_stop();
            break;
        }
    }
    while (!answered_) co_await sleep();
}

// The body of a request, read through its parser; answers "100 Continue" when the client
// expects it, before the first read. While it waits for the client, the connection waits on
// its peer.
class ParserBody : public BodySource {
public:
    ParserBody(Connection& c, Parser& p, HangupWatch& w) : conn_(c), parser_(p), watch_(w) {}
    awaitable<Got> read_some(std::span<char> buf, Clock::time_point deadline) override;
    bool done() const override { return parser_.is_done(); }
    std::optional<std::uint64_t> declared_length() const override {
        if (auto n = parser_.content_length()) return *n;
        return std::nullopt;
    }

private:
    Connection& conn_;
    Parser& parser_;
    HangupWatch& watch_;
    bool continue_sent_ = false;
};

auto ParserBody::read_some(std::span<char> buf, Clock::time_point deadline) -> awaitable<Got> {
    PeerWait wait(conn_);
    if (!continue_sent_) {
        continue_sent_ = true;
        auto it = parser_.get().find(bhttp::field::expect);
        if (it != parser_.get().end() && text::ascii_lower(it->value()) == "100-continue" &&
            parser_.get().version() >= 11) {
            conn_.stream.expires_after(conn_.site->limits.io_timeout);
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            co_await net::async_write(conn_.stream, net::buffer(kContinue), use_tuple);
        }
    }
    parser_.get().body().data = buf.data();
    parser_.get().body().size = buf.size();
    conn_.stream.expires_at(deadline);
    // Whatever has arrived, not a full buffer: a client may stop before its stated length.
    auto [ec, n] = co_await bhttp::async_read_some(conn_.stream, conn_.buf, parser_, use_tuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (n > 0) conn_.progressed();
    if (parser_.is_done()) watch_.body_done();
    Got got;
    got.size = buf.size() - parser_.get().body().size;
    if (!wait.end()) got.status = Status::Failed;  // closed to make room
    else if (ec) got.status = ec == beast::error::timeout ? Status::TimedOut : Status::Failed;
    co_return got;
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

// The body goes out from `r` itself, which outlives the write, so a shared body is not copied.
bhttp::response<bhttp::span_body<const char>> to_beast(const Response& r, unsigned version, bool head,
                                                       bool keep_alive) {
    bhttp::response<bhttp::span_body<const char>> res;
    res.version(version);
    res.result(r.status);
    for (const auto& [k, v] : r.headers.all()) res.insert(k, v);
    const std::string_view body = r.content();
    if (!head) res.body() = {body.data(), body.size()};
    res.keep_alive(keep_alive);
    if (head) res.content_length(body.size());
    else res.prepare_payload();
    return res;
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

// Reads a request head into the parser, refusing one over `limit` however it arrives. Beast's
// own limit applies to what one read leaves unparsed, so a head that comes in large writes
// would pass it: here the limit covers every byte the head consumed.
awaitable<beast::error_code> read_head(Connection& c, Parser& parser, std::size_t limit) {
    std::size_t consumed = 0;
    while (!parser.is_header_done()) {
        if (consumed >= limit) co_return bhttp::error::header_limit;
        parser.header_limit(static_cast<std::uint32_t>(limit - consumed));
        auto [ec, n] = co_await bhttp::async_read_some(c.stream, c.buf, parser, use_tuple);
        consumed += n;
        if (n > 0) c.progressed();
        if (ec) co_return ec;
    }
    co_return consumed > limit ? beast::error_code(bhttp::error::header_limit) : beast::error_code();
}

// Writes an answer a piece at a time, each as the client makes room for it: every piece it takes
// is progress. Each piece has the I/O deadline, and after its grace period the answer must keep
// the minimum rate, so a client that takes a byte now and then can't hold it for hours.
awaitable<beast::error_code> write_answer(Connection& c, bhttp::response<bhttp::span_body<const char>>& res) {
    const Limits& lim = c.site->limits;
    const auto began = Clock::now();
    std::size_t sent = 0;
    bhttp::response_serializer<bhttp::span_body<const char>> sr(res);
    while (!sr.is_done()) {
        c.stream.expires_at(
            std::min(Clock::now() + lim.io_timeout, rate_deadline(began, sent, lim.min_answer_rate, lim.answer_grace)));
        auto [ec, n] = co_await bhttp::async_write_some(c.stream, sr, use_tuple);
        if (ec) co_return ec;
        sent += n;
        c.progressed();
    }
    co_return beast::error_code();
}

// The request's way through the pipeline, with the socket watched for a hang-up meanwhile.
awaitable<Response> serve_watched(Exchange& x, Request& req, HangupWatch& watch) {
    Response r = co_await serve_request(x, req);
    watch.answered();
    co_return r;
}

// Writes a refusal of a head that can't be served and ends the connection.
awaitable<void> refuse_head(Connection& c, Response r) {
    auto res = to_beast(r, 11, false, false);
    c.stream.expires_after(c.site->limits.io_timeout);
    co_await bhttp::async_write(c.stream, res, use_tuple);
    co_await linger_close(c);
}

}  // namespace

awaitable<void> serve_h1(std::shared_ptr<Connection> c) {
    const Limits& limits = c->site->limits;
    bool sent_all = false;  // the client has half-closed: all it sends is in the buffer
    for (;;) {
        Parser parser;
        parser.body_limit(boost::none);  // the routes count body bytes themselves
        beast::error_code ec;
        {
            PeerWait wait(*c);
            c->stream.expires_after(limits.header_timeout);
            ec = co_await read_head(*c, parser, limits.header_limit);
            if (!wait.end()) break;  // closed to make room for a newer client
        }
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
        HangupWatch watch(*c);
        if (parser.is_done()) watch.body_done();
        ParserBody body(*c, parser, watch);
        Exchange x(*c, body, watch.token());
        x.wait_on_others = waiting_mark(c);
        // Cuts this answer only (AnswerTaker::cut): one that has gone out meanwhile is left alone.
        auto answer_live = std::make_shared<char>();
        x.cut_answer = [ref = StrandRef(c, c->stream.get_executor()), live = std::weak_ptr(answer_live)] {
            ref.post([live](Connection& conn) {
                if (live.expired()) return;
                beast::error_code ec;
                conn.stream.socket().close(ec);
            });
        };
        Response r = co_await (serve_watched(x, req, watch) && watch.watch());
        const bool head = req.method == "HEAD";
        if (!x.body_pending && has_body(parser) && !parser.is_done()) x.body_pending = true;
        if (r.stream && !head) {
            co_await write_stream(c, r, version, parser.get().keep_alive());
            break;
        }
        if (r.stream) r.stream->cancel();
        // A client that has half-closed is still owed an answer to each request it sent before:
        // the connection ends with the last of them.
        if (watch.half_closed()) sent_all = true;
        const bool keep = parser.get().keep_alive() && !x.body_pending && !r.close && !watch.hung_up() &&
                          !(sent_all && c->buf.size() == 0);
        auto res = to_beast(r, version, head, keep);
        {
            PeerWait wait(*c);  // the answer is the client's to take now
            c->answering = true;
            const beast::error_code wec = co_await write_answer(*c, res);
            c->answering = false;
            answer_live.reset();
            if (!wait.end() || wec) break;
        }
        if (!keep) {
            if (x.body_pending) co_await linger_close(*c);
            break;
        }
    }
    beast::error_code ec;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    c->stream.socket().close(ec);
}

}  // namespace quor::companion::http
