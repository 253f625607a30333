/*
 * The constructor opens a listening socket and starts a thread that loops over accept, parse,
 * record, handler, reply and close, so each connection carries a single request. The handler runs
 * on that thread, while the test's own thread reads copies of the recorded requests under a mutex.
 * Destruction shuts the listening socket down to end the loop, then waits for the thread.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: it records every request and
// answers each with what the test's handler returns, one connection at a time.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testlib/loopback.h"

namespace quor::test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class FakeService {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    explicit FakeService(Handler handler) : handler_(std::move(handler)) {
        fd_ = listen_loopback();
        port_ = port_of(fd_);
        // Started in the body, once every member is initialised, because serve() uses the mutex
        // and the list, which are declared after thread_.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeService() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown makes a blocked accept4 fail, which ends serve(). The descriptor is closed
        // only after the join, so the loop never accepts on a number that has been reused.
        thread_.join();
        ::close(fd_);
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<HttpRequest> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }

    // An origin where nothing listens: a port that was just free.
    static std::string unreachable_origin() {
        const int fd = listen_loopback();
        const std::uint16_t port = port_of(fd);
        ::close(fd);
        return "http://127.0.0.1:" + std::to_string(port);
    }

private:
    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<HttpRequest> requests_;

    void serve() {
        while (true) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            HttpRequest req;
            if (read_request(c, req)) {
                {
                    std::lock_guard lock(mu_);
                    requests_.push_back(req);
                }
                // Called without the lock, so a handler may itself call requests(); the request it
                // is answering is already in that list.
                write_reply(c, handler_(req));
            }
            ::close(c);
        }
    }

    static bool read_request(int c, HttpRequest& req) {
        std::string data;
        char buf[65536];
        size_t head_end;
        // The head can arrive over several reads, and the last of them may already hold the start
        // of the body.
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return false;
            data.append(buf, static_cast<size_t>(n));
        }
        size_t line_end = data.find("\r\n");
        const std::string first = data.substr(0, line_end);
        // For "GET /a?b=1 HTTP/1.1" s1 is 3 and s2 is 10, so the target is the 6 characters from
        // index 4, "/a?b=1".
        const size_t s1 = first.find(' '), s2 = first.rfind(' ');
        req.method = first.substr(0, s1);
        req.target = first.substr(s1 + 1, s2 - s1 - 1);
        size_t pos = line_end + 2;
        while (pos < head_end) {
            const size_t e = data.find("\r\n", pos);
            const std::string line = data.substr(pos, e - pos);
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // A header sent twice keeps its last value.
            req.headers[name] = value;
            pos = e + 2;
        }
        const auto cl = req.headers.find("content-length");
        // Without a Content-Length nothing more is read, and the body is whatever came along with
        // the head.
        const size_t want = cl == req.headers.end() ? 0 : std::stoul(cl->second);
        req.body = data.substr(head_end + 4);
        while (req.body.size() < want) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return false;
            req.body.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    static void write_reply(int c, const HttpReply& r) {
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\n";
        for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
        // A 204 reply has no body, so both the length and r.body are left out.
        if (r.status != 204) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (r.status != 204) out += r.body;
        size_t off = 0;
        while (off < out.size()) {
            // One send may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a
            // client that hung up into an error return instead of a SIGPIPE that would end the
            // test process.
            const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
};

}  // namespace quor::test
