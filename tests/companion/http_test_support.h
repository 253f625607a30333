#pragma once
// A companion server on an ephemeral 127.0.0.1 port and a raw HTTP client for tests: raw, so
// that malformed requests can be sent byte for byte.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "companion/start.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"

namespace quor::test {

// Sanitizer builds run many times slower: tests that flood the server or measure memory do less
// under them, with wider deadlines, and leave the figures to the plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

class RunningServer {
public:
    explicit RunningServer(companion::CompanionState state, companion::ServerOptions opts = {}) {
        opts.first_port = 0;
        opts.last_port = 0;
        opts.advertise = false;
        opts.out = &out_;
        opts.err = &err_;
        std::promise<std::uint16_t> bound;
        auto fut = bound.get_future();
        opts.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
        thread_ = std::jthread([state, opts](std::stop_token st) mutable {
            opts.stop = st;
            companion::start_server(state, opts);
        });
        port_ = fut.get();
    }
    ~RunningServer() {
        thread_.request_stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    std::ostringstream out_, err_;
    std::jthread thread_;
    std::uint16_t port_ = 0;
};

// A server's state for a test: its own HOME, and an app that records what the page is sent.
class ServerStateTest : public ::testing::Test {
protected:
    explicit ServerStateTest(std::string token)
        : state(companion::CompanionState::create_for_test(std::move(token), {}, app)) {}

    TempHome home;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    companion::CompanionState state;
};

struct HttpResponse {
    int status = 0;                                   // 0: no answer
    std::string head;                                 // the status line and header lines as sent
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// A TCP socket connected to 127.0.0.1:`port` without delay; a `receive_buffer` above 0 makes a
// slow reader, and a `from` address of the loopback network (127.0.0.2, ...) another client.
inline int connect_loopback(std::uint16_t port, int receive_buffer, const char* from, bool& connected) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One client connection to 127.0.0.1; a `receive_buffer` above 0 makes a slow reader, and a
// `from` address of the loopback network (127.0.0.2, ...) another client machine.
class Conn {
public:
    explicit Conn(std::uint16_t port, int receive_buffer = 0, const char* from = nullptr) {
        fd_ = connect_loopback(port, receive_buffer, from, connected_);
    }
    // Takes over a socket connected elsewhere (from another network namespace, ...).
    Conn(std::adopt_lock_t, int connected_fd) : fd_(connected_fd), connected_(connected_fd >= 0) {}
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool connected() const { return connected_; }

    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
    }

    // Reads one response; status 0 when the connection ended (or nothing came) first.
    HttpResponse read(std::chrono::milliseconds timeout = std::chrono::seconds(20), bool head = false) {
        HttpResponse r;
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(timeout)) return r;
        r.head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        std::istringstream in(r.head);
        std::string line;
        std::getline(in, line);
        if (line.size() < 12) return r;
        r.status = std::stoi(line.substr(9, 3));
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace(name, value);
        }
        if (head || r.status == 100) return r;
        if (r.has("content-length")) {
            size_t len = std::stoul(r.header("content-length"));
            while (buf_.size() < len)
                if (!fill(timeout)) return HttpResponse{};
            r.body = buf_.substr(0, len);
            buf_.erase(0, len);
        } else if (r.header("transfer-encoding") == "chunked") {
            while (std::optional<std::string> piece = chunk(timeout)) {
                if (piece->empty()) break;
                r.body += *piece;
            }
        } else {
            while (fill(timeout)) {
            }
            r.body = std::move(buf_);
            buf_.clear();
        }
        return r;
    }

    // The next chunk of a chunked body whose head `read` took (empty for the last one); nullopt
    // when it did not come whole within the time or the connection ended first.
    std::optional<std::string> chunk(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
            if (!fill(timeout)) return std::nullopt;
        const size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2)
            if (!fill(timeout)) return std::nullopt;
        std::string piece = buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        return piece;
    }

    // True when the server ended the connection within the time; what arrives meanwhile is kept.
    bool ended_within(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!eof_ && std::chrono::steady_clock::now() < until) fill(std::chrono::milliseconds(50));
        return eof_;
    }

    // True when the server closed the connection (EOF or reset) within the time.
    bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char tmp[4096];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    // Hangs up with a reset instead of an orderly close.
    // Ends this side's sending; the answer can still be read.
    void half_close() { ::shutdown(fd_, SHUT_WR); }

    void reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }

    HttpResponse roundtrip(std::string_view request, bool head = false) {
        if (!send(request)) return {};
        return read(std::chrono::seconds(20), head);
    }

private:
    bool fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (eof_ || ::poll(&p, 1, int(timeout.count())) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, size_t(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

// Holds the requests of a route until it is opened, counting them.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0, most = 0, done = 0;
    companion::http::Response pass() {
        std::unique_lock lock(mu);
        most = std::max(most, ++running);
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --running;
        ++done;
        return companion::http::Response::text(200, "passed");
    }
    // Waits until `n` requests are held; false when they did not come within the time.
    bool holds(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return running >= n; });
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
};

// A request text with Host and Content-Length filled in.
inline std::string make_request(const std::string& method, const std::string& target,
                                const std::vector<std::string>& headers = {}, const std::string& body = "",
                                bool with_length = true) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    if (with_length && (!body.empty() || method == "POST"))
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    return r;
}

inline HttpResponse fetch(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::vector<std::string>& headers = {}, const std::string& body = "") {
    Conn c(port);
    return c.roundtrip(make_request(method, target, headers, body), method == "HEAD");
}

// An answer of `size` bytes, on the event loop.
inline companion::http::Route big_route(const std::string& path, std::size_t size) {
    namespace http = companion::http;
    return {"GET", path, http::Access::Open, http::Exec::Inline, http::BodyKind::None, [size](http::Request&) {
                return http::Response::text(200, std::string(size, 'b'));
            }};
}

// A streamed answer without end: 256 KiB pieces of one shared buffer, as fast as it is taken.
inline companion::http::Route flood_route(const std::string& path,
                                          companion::http::Access access = companion::http::Access::Open) {
    namespace http = companion::http;
    struct Flood : http::StreamBody {
        std::shared_ptr<const std::string> piece = std::make_shared<const std::string>(256 * 1024, 'f');
        void pull(Deliver deliver) override { deliver(http::Piece{"", piece, ""}); }
    };
    return {"GET", path, access, http::Exec::Inline, http::BodyKind::None, [](http::Request&) {
                http::Response res;
                res.stream = std::make_shared<Flood>();
                return res;
            }};
}

}  // namespace quor::test
