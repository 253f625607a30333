#pragma once
// A legitimate client that downloads slowly, over HTTP/1.1 or HTTP/2, and a peer that floods the
// server with connections that never say a word: what a full server must tell apart.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "h2_frames.h"
#include "http_test_support.h"

namespace quor::test {

struct Download {
    std::size_t got = 0;  // body bytes received
    bool whole = false;   // the body ended where its length said
    std::chrono::milliseconds took{0};
};

// Reads about `rate` bytes a second: after `n` bytes, the time they are worth.
inline void pace(std::size_t n, std::size_t rate) {
    std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / rate));
}

// GET `target` over HTTP/1.1 through a small receive buffer, read at `rate` bytes a second; the
// answer's body is `size` bytes.
inline Download slow_h1(std::uint16_t port, const std::string& target, const std::string& header, std::size_t size,
                        std::size_t rate) {
    const auto start = std::chrono::steady_clock::now();
    Download d;
    bool connected = false;
    const int fd = connect_loopback(port, 16 * 1024, nullptr, connected);
    const std::string request =
        make_request("GET", target, header.empty() ? std::vector<std::string>{} : std::vector{header});
    if (connected && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        std::string head;
        std::size_t body_at = std::string::npos;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (body_at == std::string::npos) {
                head.append(buf, std::size_t(n));
                if ((body_at = head.find("\r\n\r\n")) != std::string::npos) d.got = head.size() - body_at - 4;
            } else {
                d.got += std::size_t(n);
            }
            if (d.got >= size) break;
            pace(std::size_t(n), rate);
        }
        d.whole = d.got == size;
    }
    ::close(fd);
    d.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return d;
}

// The same over HTTP/2: the window it gives back as it reads holds the server to `rate`.
inline Download slow_h2(std::uint16_t port, const std::string& target, const std::string& bearer, std::size_t size,
                        std::size_t rate) {
    const auto start = std::chrono::steady_clock::now();
    Download d;
    H2Frames c(port, 16 * 1024);
    c.preface();
    c.ack_settings();
    c.get(1, target, bearer.empty() ? H2Frames::Fields{} : H2Frames::Fields{{"authorization", bearer}});
    while (auto f = c.next()) {
        if (f->stream != 1) continue;
        if (f->type == H2Frames::RST_STREAM) break;
        if (f->type != H2Frames::DATA) continue;
        const std::size_t n = f->payload.size();
        d.got += n;
        if (f->flags & H2Frames::END_STREAM) {
            d.whole = d.got == size;
            break;
        }
        pace(n, rate);
        c.window_update(0, std::uint32_t(n));
        c.window_update(1, std::uint32_t(n));
    }
    d.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return d;
}

// Opens a connection from `from` every `every` and says nothing on it, until `stop`. The oldest
// is let go on this side once `keep` are open (the server has long closed it).
inline void flood_empty(std::uint16_t port, const char* from, std::chrono::microseconds every,
                        const std::atomic<bool>& stop, std::size_t keep = 256) {
    std::deque<int> open;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
        bool connected = false;
        open.push_back(connect_loopback(port, 0, from, connected));
        if (open.size() > keep) {
            ::close(open.front());
            open.pop_front();
        }
        next += every;
        std::this_thread::sleep_until(next);
    }
    for (const int fd : open) ::close(fd);
}

}  // namespace quor::test
