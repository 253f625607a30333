#include "companion/http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "support/text.h"
#include "companion/http/framing.h"
#include "companion/http/pipeline.h"

namespace quor::companion::http {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Deadline = std::optional<Clock::time_point>;

// One request of the connection and its answer. Touched only on the connection's strand.
struct H2Stream : std::enable_shared_from_this<H2Stream> {
    H2Stream(std::int32_t id, const net::any_io_executor& ex) : id(id), wake(ex) {}
    const std::int32_t id;
    Request req;
    std::string authority;
    std::size_t head_size = 0;
    bool head_too_large = false;
    bool started = false;   // its head is complete and its request was handed on
    bool running = false;   // its handler runs
    bool closed = false;    // reset, finished both ways, or the connection ended
    bool answered = false;  // its answer is submitted
    bool sent_all = false;  // and has gone out whole
    bool stalled = false;   // reset for making no progress: the reset is on its way
    // Since when it has waited on the peer: for the rest of its head, or for the peer to take
    // its answer (each DATA frame sent counts as progress).
    Clock::time_point since = Clock::now();
    std::stop_source cancel;  // the peer gave the request up
    // The request body as it arrived and the route has not yet read it, in one buffer; the
    // stream's window, given back only as the route reads, bounds it.
    std::string body;
    std::size_t body_read = 0;
    bool body_ended = false;
    bool discarding = false;     // the route takes no body, or is done with it: DATA is dropped
    bool awaiting_peer = false;  // the request waits for DATA, or for the connection's answers to go out
    int on_others = 0;           // marks of waiting on a run another request holds (wait_on_others)
    net::steady_timer wake;      // a body read waiting for DATA; later, the linger after the answer
    // The answer: a whole body (counted in the answer budgets while `answer_hold` lives), or a
    // producer pulled one piece at a time as flow control allows.
    std::shared_ptr<const std::string> answer;
    AnswerHold answer_hold;
    Clock::time_point answered_at;
    std::size_t answer_sent = 0;
    std::shared_ptr<StreamBody> producer;
    std::optional<Piece> piece;
    std::size_t piece_sent = 0;
    bool pulling = false;
    bool produced_all = false;
    StreamPlace place;

    std::size_t unread() const { return body.size() - body_read; }
    void free_body() {
        std::string().swap(body);
        body_read = 0;
    }
};

// How long the rest of a request body is taken in, unread, once its answer is complete.
constexpr std::chrono::seconds kLinger{2};

// The library's own flood limits, set in code where the library lets us (the values are its
// documented defaults, which older releases lack): RST_STREAM frames from the peer (a bucket of
// 1000, refilled at 33 a second), and CONTINUATION frames after one HEADERS frame.
constexpr std::uint64_t kResetBurst = 1000, kResetRate = 33;
constexpr std::size_t kMaxContinuations = 8;

// Headers that belong to one HTTP/1.1 connection and have no place in HTTP/2.
bool connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
           name == "upgrade";
}

// Whether the route the request will meet reads a body; DATA for any other is dropped at once.
bool takes_body(const Router& router, const Request& req) {
    const auto m = router.match(req.method, req.path);
    return m.route && m.route->body != BodyKind::None;
}

class H2Connection : public std::enable_shared_from_this<H2Connection> {
public:
    explicit H2Connection(std::shared_ptr<Connection> c)
        : c_(std::move(c)),
          lim_(c_->site->limits),
          ex_(c_->stream.get_executor()),
          write_wake_(ex_),
          room_(ex_, Clock::time_point::max()),
          clock_(ex_),
          answers_(std::make_shared<AnswerBudget>(lim_.max_answer_bytes_per_connection, lim_.small_answer)) {}
    ~H2Connection() {
        if (ng_) nghttp2_session_del(ng_);
    }
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    awaitable<void> run();

    // For the body source of a stream.
    void consume(H2Stream& st, std::size_t n) {
        if (st.closed || n == 0) return;
        nghttp2_session_consume(ng_, st.id, n);
        wake_writer();
    }
    void review();

private:
    bool start();
    awaitable<void> read_loop();
    awaitable<void> write_loop();
    bool feed(const std::uint8_t* data, std::size_t n);
    void wake_writer() { write_wake_.cancel(); }
    void begin_request(const std::shared_ptr<H2Stream>& st);
    static awaitable<void> handle(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> st);
    void submit(H2Stream& st, Response r);
    void let_go(H2Stream& st);
    void drop_body(H2Stream& st);
    void pull(H2Stream& st);
    ssize_t read_answer(H2Stream& st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);
    Deadline deadline_of(const H2Stream& st) const;
    bool only_streamed() const { return producers_ > 0 && producers_ == streams_.size(); }
    // An answer cut to make room for a peer within its share (AnswerTaker::cut): its stream is
    // reset as a stalled one is, unless it has gone out meanwhile.
    void cut(H2Stream& st) {
        if (st.closed || !st.answer || st.stalled) return;
        st.stalled = true;
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
        wake_writer();
        review();
    }
    void arm(Clock::time_point t);
    void on_clock();
    void end_all();

    static H2Stream* stream_of(nghttp2_session* ng, std::int32_t id) {
        return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(ng, id));
    }
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                         std::size_t, std::uint8_t, void*);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
    static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
    static ssize_t on_read_answer(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                                  nghttp2_data_source*, void*);

    std::shared_ptr<Connection> c_;
    const Limits& lim_;
    net::any_io_executor ex_;
    nghttp2_session* ng_ = nullptr;
    net::steady_timer write_wake_;
    // Woken (cancelled, never expiring) whenever an answer is let go: requests that wait for the
    // connection's answers to go out look again.
    net::steady_timer room_;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    // Handlers still running for streams the peer has closed: their places are not free yet.
    std::size_t orphans_ = 0;
    std::size_t producers_ = 0;  // streams whose answer is a streamed body
    // Nothing open and nothing running: the connection is idle since `idle_since_`.
    bool idle_ = false;
    Clock::time_point idle_since_;
    // Held while the server owes the peer nothing (see review).
    std::optional<PeerWait> waiting_;
    // The one timer for every deadline of the connection, armed at the earliest.
    net::steady_timer clock_;
    Clock::time_point armed_ = Clock::time_point::max();
    std::optional<Clock::time_point> writing_since_;  // a write to the socket is under way
    std::shared_ptr<AnswerBudget> answers_;           // the answers this connection holds
    bool sent_data_ = false;                          // answer bytes are in the write under way
    bool reading_done_ = false;
    bool over_ = false;
    std::array<std::uint8_t, 16384> rbuf_{};
    std::string out_;
};

// The DATA frames of one stream, as the route reads them. Taking bytes gives the client the
// room to send more (the window is opened only as the route reads), so a client can't park
// more than a window's worth of body in the server.
class H2Body : public BodySource {
public:
    H2Body(H2Connection& h, H2Stream& s) : h_(h), s_(s) {}
    awaitable<Got> read_some(std::span<char> buf, Clock::time_point deadline) override {
        while (s_.unread() == 0 && !s_.body_ended && !s_.closed) {
            s_.awaiting_peer = true;
            h_.review();
            s_.wake.expires_at(deadline);
            auto [ec] = co_await s_.wake.async_wait(use_tuple);
            s_.awaiting_peer = false;
            h_.review();
            if (!ec && s_.unread() == 0 && !s_.body_ended && !s_.closed) co_return Got{Status::TimedOut, 0};
        }
        // A reset freed what was unread: the body is not whole, even if its end had arrived.
        if (s_.closed) co_return Got{Status::Failed, 0};
        if (s_.unread() == 0) co_return Got{Status::Ok, 0};
        const std::size_t n = std::min(s_.unread(), buf.size());
        std::memcpy(buf.data(), s_.body.data() + s_.body_read, n);
        s_.body_read += n;
        if (s_.body_read == s_.body.size()) {
            s_.body.clear();
            s_.body_read = 0;
        }
        h_.consume(s_, n);
        co_return Got{Status::Ok, n};
    }
    bool done() const override { return s_.body_ended && s_.unread() == 0 && !s_.closed; }
    std::optional<std::uint64_t> declared_length() const override {
        const std::string* v = s_.req.headers.first("content-length");
        std::uint64_t n = 0;
        if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc()) return std::nullopt;
        return n;
    }

private:
    H2Connection& h_;
    H2Stream& s_;
};

bool H2Connection::start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, on_frame_send);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
        nghttp2_session_callbacks_del(cb);
        return false;
    }
    // Windows open as the routes read, not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
#ifdef QUOR_NGHTTP2_RESET_RATE_LIMIT
    nghttp2_option_set_stream_reset_rate_limit(opt, kResetBurst, kResetRate);
#endif
#ifdef QUOR_NGHTTP2_MAX_CONTINUATIONS
    nghttp2_option_set_max_continuations(opt, kMaxContinuations);
#endif
    const int rv = nghttp2_session_server_new2(&ng_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return false;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(lim_.h2_max_streams)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(lim_.header_limit)},
    };
    if (nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    // Room for bodies on several streams at once; each stream keeps the 64 KiB default.
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, 1 << 20);
    return true;
}

awaitable<void> H2Connection::run() {
    if (!start()) co_return;
    // The preface and what came with it were read while the protocol was being told apart.
    const auto first = c_->buf.data();
    const bool fed = feed(static_cast<const std::uint8_t*>(first.data()), first.size());
    c_->buf.consume(first.size());
    if (!fed) reading_done_ = true;
    co_await (read_loop() && write_loop());
    end_all();
    co_await linger_close(*c_);
}

bool H2Connection::feed(const std::uint8_t* data, std::size_t n) {
    const ssize_t rv = nghttp2_session_mem_recv(ng_, data, n);
    wake_writer();  // settings, acknowledgements, window updates or a GOAWAY to send
    review();
    return rv >= 0;
}

// Reads straight from the socket, without the stream's own deadline: the connection's clock
// (review) holds every deadline of reading, and ends the connection by closing the socket.
awaitable<void> H2Connection::read_loop() {
    while (!reading_done_ && nghttp2_session_want_read(ng_)) {
        auto [ec, n] = co_await c_->stream.socket().async_read_some(net::buffer(rbuf_), use_tuple);
        if (ec) break;
        if (!feed(rbuf_.data(), n)) break;
    }
    reading_done_ = true;
    wake_writer();
}

awaitable<void> H2Connection::write_loop() {
    for (;;) {
        out_.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(ng_, &data);
            if (n <= 0) break;
            out_.append(reinterpret_cast<const char*>(data), std::size_t(n));
            if (out_.size() >= lim_.h2_write_batch) break;
        }
        if (!out_.empty()) {
            // Straight to the socket, as the reads: the clock holds the write's deadline (review).
            writing_since_ = Clock::now();
            review();
            auto [ec, n] = co_await net::async_write(c_->stream.socket(), net::buffer(out_), use_tuple);
            writing_since_.reset();
            if (ec) break;
            if (std::exchange(sent_data_, false)) c_->progressed();
            review();  // answers went out: their deadlines move on
            continue;
        }
        if (reading_done_ || (!nghttp2_session_want_write(ng_) && !nghttp2_session_want_read(ng_))) break;
        write_wake_.expires_at(net::steady_timer::time_point::max());
        co_await write_wake_.async_wait(use_tuple);
    }
    // Ends the reader too, whatever it waits for; the connection then lingers (run).
    beast::error_code ec;
    c_->stream.socket().cancel(ec);
}

// ---- the connection's deadlines ---------------------------------------------------------------

// The deadline of a stream that waits on the peer: for the rest of its head, or for the peer to
// take its answer, which must make progress within the I/O deadline and, after its grace period,
// keep the minimum rate. A streamed answer (a camera viewer, a log reader) has none, as over
// HTTP/1.1; a body the route waits for has the body reader's own.
Deadline H2Connection::deadline_of(const H2Stream& st) const {
    if (st.producer || st.stalled) return std::nullopt;
    if (!st.started) return st.since + lim_.header_timeout;
    if (!st.answered || st.sent_all) return std::nullopt;
    return std::min(st.since + lim_.io_timeout,
                    rate_deadline(st.answered_at, st.answer_sent, lim_.min_answer_rate, lim_.answer_grace));
}

// After anything that changes what the connection waits for: tells the registry whether the
// server owes the peer work, and arms the clock at the earliest deadline. A write to the socket
// that the peer does not take has the I/O deadline, unless every stream is a streamed answer:
// the exemption of a viewer that reads slowly covers its own stream, not the others'.
void H2Connection::review() {
    if (over_) return;
    bool owed = orphans_ > 0;
    Clock::time_point next = Clock::time_point::max();
    bool answering = false;
    for (const auto& [id, st] : streams_) {
        if (st->producer || (st->running && !st->awaiting_peer && st->on_others == 0)) owed = true;
        if (st->answer) answering = true;
        if (const Deadline d = deadline_of(*st)) next = std::min(next, *d);
    }
    c_->answering.store(answering, std::memory_order_relaxed);
    if (writing_since_ && !only_streamed()) next = std::min(next, *writing_since_ + lim_.io_timeout);
    const bool idle = streams_.empty() && orphans_ == 0;
    if (idle && !idle_) idle_since_ = Clock::now();
    idle_ = idle;
    if (idle) next = idle_since_ + lim_.header_timeout;
    if (owed) waiting_.reset();  // an eviction meanwhile has closed the socket
    else if (!waiting_) waiting_.emplace(*c_);
    arm(next);
}

void H2Connection::arm(Clock::time_point t) {
    if (t >= armed_) return;
    armed_ = t;
    clock_.expires_at(t);
    clock_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->over_) return;
        self->armed_ = Clock::time_point::max();
        self->on_clock();
    });
}

// An idle connection past the head deadline is closed (with a GOAWAY it may read); a stream
// stalled past its deadline is reset, and a connection whose every stream is stalled, or whose
// write the peer has not taken in time, is closed.
void H2Connection::on_clock() {
    const auto now = Clock::now();
    if (writing_since_ && !only_streamed() && *writing_since_ + lim_.io_timeout <= now) {
        beast::error_code ec;
        c_->stream.socket().close(ec);
        return;
    }
    if (idle_ && idle_since_ + lim_.header_timeout <= now) {
        nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
        reading_done_ = true;
        wake_writer();
        return;
    }
    std::vector<std::int32_t> stalled;
    bool all = orphans_ == 0 && !streams_.empty();
    for (const auto& [id, st] : streams_) {
        const Deadline d = deadline_of(*st);
        if (d && *d <= now) stalled.push_back(id);
        else all = false;
    }
    if (all) {
        // It reads nothing: a GOAWAY would only wait in its window too.
        beast::error_code ec;
        c_->stream.socket().close(ec);
        return;
    }
    for (const std::int32_t id : stalled) {
        streams_[id]->stalled = true;
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    wake_writer();
    review();
}

void H2Connection::end_all() {
    over_ = true;
    clock_.cancel();
    for (auto& [id, st] : streams_) {
        st->closed = true;
        st->cancel.request_stop();
        st->wake.cancel();
        st->free_body();
        if (st->producer) st->producer->cancel();
        st->producer.reset();
        st->place.reset();
        let_go(*st);
    }
    streams_.clear();
}

// ---- requests and answers ---------------------------------------------------------------------

void H2Connection::begin_request(const std::shared_ptr<H2Stream>& st) {
    st->started = st->running = true;
    if (st->head_too_large || !takes_body(c_->site->router, st->req)) st->discarding = true;
    net::co_spawn(ex_, handle(shared_from_this(), st), [](std::exception_ptr) {});
}

awaitable<void> H2Connection::handle(std::shared_ptr<H2Connection> self, std::shared_ptr<H2Stream> st) {
    Request& req = st->req;
    Response r;
    if (st->head_too_large) {
        r = Response::text(431, "Request header fields too large");
    } else if (auto refusal = take_authority(req, st->authority)) {
        r = std::move(*refusal);
    } else {
        // Its answer is not made while the connection holds its budget's worth of answers: it
        // waits for the peer to take them (or for their deadlines to free them).
        while (self->answers_->full() && !st->closed && !self->over_) {
            st->awaiting_peer = true;
            self->review();
            co_await self->room_.async_wait(use_tuple);
            st->awaiting_peer = false;
            self->review();
        }
        H2Body body(*self, *st);
        Exchange x(*self->c_, body, st->cancel.get_token());
        x.connection_answers = self->answers_.get();
        const StrandRef ref(self, self->ex_);
        x.cut_answer = [ref, stream = std::weak_ptr(st)] {
            ref.post([stream](H2Connection& h) {
                if (auto st = stream.lock(); st && !h.over_) h.cut(*st);
            });
        };
        x.wait_on_others = waiting_mark<H2Connection>(ref, [stream = std::weak_ptr(st)](H2Connection& h, int by) {
            if (h.over_) return;
            if (auto st = stream.lock()) st->on_others += by;
            h.review();
        });
        if (!st->closed && !self->over_) r = co_await serve_request(x, req);
        st->place = std::move(x.stream_place);
        st->answer_hold = std::move(x.answer_hold);
    }
    st->running = false;
    if (st->closed || self->over_) {
        if (st->closed && !self->over_) --self->orphans_;  // its place is free only now
        if (r.stream) r.stream->cancel();
        st->place.reset();
        self->let_go(*st);
        self->review();
        co_return;
    }
    self->drop_body(*st);
    self->submit(*st, std::move(r));
    self->wake_writer();
    self->review();
}

// The route is done with the body: what arrived unread and what still comes only opens the
// windows again.
void H2Connection::drop_body(H2Stream& st) {
    st.discarding = true;
    const std::size_t unread = st.unread();
    st.free_body();
    consume(st, unread);
}

void H2Connection::submit(H2Stream& st, Response r) {
    const bool head = st.req.method == "HEAD";
    if (r.stream && head) {
        r.stream->cancel();
        r.stream.reset();
    }
    if (!r.stream) st.place.reset();
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(r.status));
    for (const auto& [k, v] : r.headers.all()) {
        std::string name = text::ascii_lower(k);
        if (!connection_specific(name)) fields.emplace_back(std::move(name), v);
    }
    if (!r.stream && !r.headers.first("content-length"))
        fields.emplace_back("content-length", std::to_string(r.content().size()));
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (auto& [k, v] : fields)
        nv.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                      v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = on_read_answer;
    const bool has_data = !head && (r.stream || !r.content().empty());
    if (r.stream) {
        st.producer = std::move(r.stream);
        ++producers_;
    } else if (has_data) {
        st.answer = r.shared_body ? std::move(r.shared_body) : std::make_shared<const std::string>(std::move(r.body));
    }
    if (!has_data) let_go(st);
    st.answered = true;
    st.since = st.answered_at = Clock::now();
    if (nghttp2_submit_response(ng_, st.id, nv.data(), nv.size(), has_data ? &provider : nullptr) != 0)
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);
}

// The answer has gone out, or never will: its budgets get it back, and requests waiting for room
// look again.
void H2Connection::let_go(H2Stream& st) {
    st.answer.reset();
    st.answer_hold.reset();
    room_.cancel();
}

void H2Connection::pull(H2Stream& st) {
    st.pulling = true;
    st.producer->pull([weak = weak_from_this(), s = st.shared_from_this(), ex = ex_](std::optional<Piece> p) {
        net::post(ex, [weak, s, p = std::move(p)]() mutable {
            auto self = weak.lock();
            if (!self || s->closed || !s->pulling) return;
            s->pulling = false;
            if (p) s->piece = std::move(p);
            else s->produced_all = true;
            s->piece_sent = 0;
            nghttp2_session_resume_data(self->ng_, s->id);
            self->wake_writer();
        });
    });
}

ssize_t H2Connection::read_answer(H2Stream& st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
    if (!st.producer) {
        const std::string& answer = *st.answer;
        const std::size_t n = std::min(length, answer.size() - st.answer_sent);
        std::memcpy(buf, answer.data() + st.answer_sent, n);
        st.answer_sent += n;
        if (st.answer_sent == answer.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            let_go(st);
        }
        return ssize_t(n);
    }
    // A streamed body: the piece at hand, as far as the window lets it go, else the next one.
    if (!st.piece) {
        if (st.produced_all) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        if (!st.pulling) pull(st);
        return NGHTTP2_ERR_DEFERRED;
    }
    const Piece& p = *st.piece;
    const std::array<std::string_view, 3> parts{p.head, p.shared ? std::string_view(*p.shared) : std::string_view(),
                                                p.tail};
    std::size_t skip = st.piece_sent, copied = 0, total = 0;
    for (const auto part : parts) {
        total += part.size();
        if (skip >= part.size()) {
            skip -= part.size();
            continue;
        }
        const std::size_t n = std::min(part.size() - skip, length - copied);
        std::memcpy(buf + copied, part.data() + skip, n);
        copied += n;
        skip = 0;
        if (copied == length) break;
    }
    st.piece_sent += copied;
    if (st.piece_sent >= total) {
        st.piece.reset();
        st.piece_sent = 0;
        if (copied == 0) {  // an empty piece: the next one
            pull(st);
            return NGHTTP2_ERR_DEFERRED;
        }
    }
    return ssize_t(copied);
}

// ---- nghttp2's callbacks (inside mem_recv and mem_send, on the strand) -----------------------

// A stream over the connection's places (open streams, and handlers still running for streams
// the peer reset) is refused before anything of it is kept, so resetting streams never makes
// room for more work than the places allow.
int H2Connection::on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (self->streams_.size() + self->orphans_ >= self->lim_.h2_max_streams) {
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
    }
    auto st = std::make_shared<H2Stream>(frame->hd.stream_id, self->ex_);
    st->req.peer_ip = self->c_->peer_ip;
    nghttp2_session_set_stream_user_data(ng, st->id, st.get());
    self->streams_[st->id] = std::move(st);
    return 0;
}

int H2Connection::on_header(nghttp2_session* ng, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                            void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Stream* st = stream_of(ng, frame->hd.stream_id);
    if (!st || st->head_too_large) return 0;
    self->c_->progressed();
    // Counted as HTTP/2 counts a header list: each field with 32 bytes of overhead.
    st->head_size += namelen + valuelen + 32;
    if (st->head_size > self->lim_.header_limit) {
        st->head_too_large = true;
        return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") st->req.method = std::move(v);
    else if (n == ":path") set_target(st->req, std::move(v));
    else if (n == ":authority") st->authority = std::move(v);
    else if (!n.starts_with(':')) st->req.headers.add(std::string(n), std::move(v));
    return 0;
}

// Progress is what moves a request (its head, its body) or an answer (window it can go out in);
// pings, settings, priorities and window for streams with nothing to send are not.
int H2Connection::on_frame_recv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    const auto sending = [](const H2Stream* st) { return st && (st->answer || st->producer) && !st->sent_all; };
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
        const bool moves = frame->hd.stream_id == 0
                               ? std::any_of(self->streams_.begin(), self->streams_.end(),
                                             [&](const auto& s) { return sending(s.second.get()); })
                               : sending(stream_of(ng, frame->hd.stream_id));
        if (moves) self->c_->progressed();
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Stream* st = stream_of(ng, frame->hd.stream_id);
    if (!st) return 0;
    self->c_->progressed();
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->body_ended = true;
        st->wake.cancel();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->started)
        self->begin_request(st->shared_from_this());
    return 0;
}

int H2Connection::on_data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                std::size_t len, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    H2Stream* st = stream_of(ng, id);
    if (st) self->c_->progressed();
    if (!st || st->discarding) {
        nghttp2_session_consume(ng, id, len);
        self->wake_writer();
        return 0;
    }
    st->body.append(reinterpret_cast<const char*>(data), len);
    st->wake.cancel();
    return 0;
}

int H2Connection::on_stream_close(nghttp2_session* ng, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    const std::shared_ptr<H2Stream> st = std::move(it->second);
    self->streams_.erase(it);
    nghttp2_session_set_stream_user_data(ng, id, nullptr);
    // Body bytes the route never read still count against the connection's window.
    if (const std::size_t unread = st->unread()) nghttp2_session_consume_connection(ng, unread);
    st->free_body();
    st->closed = true;
    st->cancel.request_stop();
    st->wake.cancel();
    if (st->running) ++self->orphans_;
    if (st->producer) {
        --self->producers_;
        st->producer->cancel();
        st->producer.reset();
    }
    st->place.reset();
    self->let_go(*st);
    return 0;
}

// Progress of an answer; and an answer that is complete while the client still sends its body:
// what it sends is dropped for a moment, so it reads the answer rather than a reset, and then
// the stream is reset.
int H2Connection::on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    const std::int32_t id = frame->hd.stream_id;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    H2Stream* st = stream_of(ng, id);
    const bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (st) {
        st->since = Clock::now();
        st->sent_all = ended;
    }
    if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0) self->sent_data_ = true;
    if (!ended || nghttp2_session_get_stream_remote_close(ng, id) != 0) return 0;
    if (!st) {
        nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
        return 0;
    }
    st->wake.expires_after(kLinger);
    st->wake.async_wait([weak = self->weak_from_this(), s = st->shared_from_this()](beast::error_code ec) {
        auto h = weak.lock();
        if (ec || !h || s->closed || h->over_) return;
        nghttp2_submit_rst_stream(h->ng_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
        h->wake_writer();
    });
    return 0;
}

ssize_t H2Connection::on_read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                     std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    return static_cast<H2Connection*>(user)->read_answer(*static_cast<H2Stream*>(source->ptr), buf, length, flags);
}

}  // namespace

awaitable<void> serve_h2(std::shared_ptr<Connection> c) {
    auto h = std::make_shared<H2Connection>(std::move(c));
    co_await h->run();
}

}  // namespace quor::companion::http
