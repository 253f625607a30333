#pragma once
// An HTTP/2 client that writes raw frames, so a test can behave as no library would let it: stop
// reading, never acknowledge, never open its window, reset at once, trickle one byte at a time.
// Header blocks are sent as literals (no compression state to keep); answers are decoded with
// libnghttp2's HPACK decoder.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_test_support.h"

namespace quor::test {

class H2Frames {
public:
    enum Type : std::uint8_t {
        DATA = 0,
        HEADERS = 1,
        RST_STREAM = 3,
        SETTINGS = 4,
        PING = 6,
        GOAWAY = 7,
        WINDOW_UPDATE = 8,
        CONTINUATION = 9
    };
    enum Flag : std::uint8_t { END_STREAM = 1, ACK = 1, END_HEADERS = 4 };
    static constexpr std::uint16_t kInitialWindowSize = 4;

    struct Frame {
        std::uint8_t type = 0, flags = 0;
        std::int32_t stream = 0;
        std::string payload;
    };
    using Fields = std::vector<std::pair<std::string, std::string>>;

    // Connects to 127.0.0.1 (a `receive_buffer` above 0 makes a slow reader), from `from` when
    // given (127.0.0.2, ...: another client machine).
    explicit H2Frames(std::uint16_t port, int receive_buffer = 0, const char* from = nullptr) {
        fd_ = connect_loopback(port, receive_buffer, from, connected_);
        nghttp2_hd_inflate_new(&inflater_);
    }
    // Takes over a socket connected elsewhere (from another network namespace, ...).
    H2Frames(std::adopt_lock_t, int connected_fd) : fd_(connected_fd), connected_(connected_fd >= 0) {
        nghttp2_hd_inflate_new(&inflater_);
    }
    ~H2Frames() {
        if (fd_ >= 0) ::close(fd_);
        nghttp2_hd_inflate_del(inflater_);
    }
    H2Frames(const H2Frames&) = delete;
    H2Frames& operator=(const H2Frames&) = delete;
    bool connected() const { return connected_; }

    // The connection preface and a SETTINGS frame with `settings` (id, value).
    bool preface(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values = {}) {
        return send_raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") && settings(values);
    }
    bool settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values) {
        std::string payload;
        for (auto [id, value] : values) {
            payload += char(id >> 8);
            payload += char(id);
            payload += be32(value);
        }
        return send_frame(SETTINGS, 0, 0, payload);
    }
    bool ack_settings() { return send_frame(SETTINGS, ACK, 0, ""); }

    // A request's header block: the pseudo-fields for `method` and `path` (and ":authority"
    // unless it is empty), then `more`.
    static std::string block(const std::string& method, const std::string& path,
                             const std::string& authority = "127.0.0.1", const Fields& more = {}) {
        std::string b;
        auto field = [&b](const std::string& name, const std::string& value) {
            b += '\0';  // a literal without indexing, with a new name
            integer(b, name.size());
            b += name;
            integer(b, value.size());
            b += value;
        };
        field(":method", method);
        field(":scheme", "http");
        field(":path", path);
        if (!authority.empty()) field(":authority", authority);
        for (const auto& [n, v] : more) field(n, v);
        return b;
    }
    bool headers(std::int32_t stream, const std::string& header_block, bool end_stream, bool end_headers = true) {
        return send_frame(HEADERS, std::uint8_t((end_stream ? END_STREAM : 0) | (end_headers ? END_HEADERS : 0)),
                          stream, header_block);
    }
    bool get(std::int32_t stream, const std::string& path, const Fields& more = {}) {
        return headers(stream, block("GET", path, "127.0.0.1", more), true);
    }
    bool data(std::int32_t stream, const std::string& bytes, bool end_stream = false) {
        return send_frame(DATA, end_stream ? END_STREAM : 0, stream, bytes);
    }
    bool rst(std::int32_t stream, std::uint32_t code = 8 /* CANCEL */) {
        return send_frame(RST_STREAM, 0, stream, be32(code));
    }
    bool window_update(std::int32_t stream, std::uint32_t increment) {
        return send_frame(WINDOW_UPDATE, 0, stream, be32(increment));
    }

    bool send_frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, const std::string& payload) {
        return send_raw(frame(type, flags, stream, payload));
    }
    // A frame's bytes, for sending several in one write.
    static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, const std::string& payload) {
        std::string f;
        f += char(payload.size() >> 16);
        f += char(payload.size() >> 8);
        f += char(payload.size());
        f += char(type);
        f += char(flags);
        f += be32(std::uint32_t(stream));
        return f + payload;
    }
    static std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
    bool send_raw(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // The next frame, or nothing when none came whole within the time or the connection ended.
    // Header blocks are decoded as they come, so `status` knows every answer seen so far.
    std::optional<Frame> next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        while (buf_.size() < 9 || buf_.size() < 9 + length())
            if (!fill(timeout)) return std::nullopt;
        Frame f;
        const std::size_t n = length();
        f.type = std::uint8_t(buf_[3]);
        f.flags = std::uint8_t(buf_[4]);
        f.stream = std::int32_t(u32(buf_.substr(5, 4)) & 0x7fffffff);
        f.payload = buf_.substr(9, n);
        buf_.erase(0, 9 + n);
        if (f.type == HEADERS || f.type == CONTINUATION) inflate(f);
        if (f.type == GOAWAY) goaway_ = f.payload.size() >= 8 ? u32(f.payload.substr(4, 4)) : 0;
        if (f.type == RST_STREAM && f.payload.size() == 4) resets_[f.stream] = u32(f.payload);
        return f;
    }

    // Reads frames until the answer head of `stream` came (its ":status"), the stream was reset
    // (-1) or nothing more came (0).
    int status(std::int32_t stream, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        for (;;) {
            if (auto it = statuses_.find(stream); it != statuses_.end()) return it->second;
            if (resets_.count(stream)) return -1;
            if (!next(timeout)) return 0;
        }
    }
    // Reads frames until the stream ended (its answer's END_STREAM or a reset), gathering its body.
    std::optional<std::string> body(std::int32_t stream, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::string got;
        for (;;) {
            auto f = next(timeout);
            if (!f) return std::nullopt;
            if (f->stream != stream) continue;
            if (f->type == RST_STREAM) return std::nullopt;
            if (f->type == DATA) got += f->payload;
            if ((f->type == DATA || f->type == HEADERS) && (f->flags & END_STREAM)) return got;
        }
    }

    // Reads the frames that have arrived, without waiting; true once a GOAWAY came or the
    // connection ended.
    bool drain() {
        while (next(std::chrono::milliseconds(0))) {
        }
        return goaway_ || eof_;
    }

    std::optional<std::uint32_t> goaway() const { return goaway_; }
    std::optional<std::uint32_t> reset_code(std::int32_t stream) const {
        auto it = resets_.find(stream);
        return it == resets_.end() ? std::nullopt : std::optional(it->second);
    }
    // True when the server ended the connection within the time; frames read meanwhile count.
    bool ended_within(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!eof_ && std::chrono::steady_clock::now() < until) next(std::chrono::milliseconds(50));
        return eof_;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    static void integer(std::string& out, std::size_t v) {  // HPACK's integer with a 7-bit prefix
        if (v < 127) {
            out += char(v);
            return;
        }
        out += char(127);
        v -= 127;
        while (v >= 128) {
            out += char((v & 0x7f) | 0x80);
            v >>= 7;
        }
        out += char(v);
    }
    static std::uint32_t u32(std::string_view s) {
        return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
               std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
    }
    std::size_t length() const {
        return std::size_t(std::uint8_t(buf_[0])) << 16 | std::size_t(std::uint8_t(buf_[1])) << 8 |
               std::size_t(std::uint8_t(buf_[2]));
    }
    void inflate(const Frame& f) {
        auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
        std::size_t left = f.payload.size();
        const bool final = f.flags & END_HEADERS;
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, final);
            if (used < 0) return;
            in += used;
            left -= std::size_t(used);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                const std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                if (name == ":status")
                    statuses_[f.stream] = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return;
            }
            if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return;
        }
    }
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (eof_ || fd_ < 0 || ::poll(&p, 1, int(timeout.count())) <= 0) return false;
        char tmp[65536];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, std::size_t(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::map<std::int32_t, int> statuses_;
    std::map<std::int32_t, std::uint32_t> resets_;
    std::optional<std::uint32_t> goaway_;
};

}  // namespace quor::test
