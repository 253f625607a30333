#pragma once
// Reading a request's body as its route asks: whole JSON within a limit, or a multipart upload
// streamed to a spool; piece by piece, under the I/O deadline and the minimum body rate.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "companion/http/engine.h"

namespace quor::companion::http {

enum class BodyRead { Piece, End, TooLarge, Failed, TooSlow };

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

// The body of an HTTP/1.1 request, read through its parser; answers "100 Continue" when the
// client expects it, before the first read.
class ParserBody : public BodySource {
public:
    ParserBody(Connection& c, Parser& p) : conn_(c), parser_(p) {}
    awaitable<Got> read_some(std::span<char> buf, Clock::time_point deadline) override;
    bool done() const override { return parser_.is_done(); }
    std::optional<std::uint64_t> declared_length() const override {
        if (auto n = parser_.content_length()) return *n;
        return std::nullopt;
    }

private:
    Connection& conn_;
    Parser& parser_;
    bool continue_sent_ = false;
};

struct Exchange {
    Exchange(Connection& c, BodySource& b) : conn(c), source(b) {}
    Connection& conn;
    BodySource& source;
    bool body_pending = false;  // bytes of the body are left unread: the connection must end
    std::size_t body_total = 0;
    std::optional<Clock::time_point> body_started;
    std::array<char, 16384> piece;
    StreamPlace stream_place;  // held while the answer is a stream
    const Site& site() const { return *conn.site; }
};

bool has_body(const Parser& p);

// The next piece of the body into `out`, counting at most `limit` bytes over the whole body:
// the piece that passes the limit is cut at it and answered as TooLarge. Each read has the
// I/O deadline, and after the grace period also the deadline by which the body's average rate
// would fall below the minimum (a deadline closes the socket).
awaitable<BodyRead> next_piece(Exchange& x, std::size_t limit, std::string_view& out);

// Reads a JSON body into req.json and req.body, or answers with the refusal.
awaitable<EarlyAnswer> read_json(Exchange& x, Request& req, std::size_t limit);

// Reads the upload's file part to a spool and stores it through its route's rules.
awaitable<Response> read_upload(Exchange& x, Request& req, const UploadRules& rules);

}  // namespace quor::companion::http
