/*
 * Runs the HTTP client against canned replies from a small server on the loopback interface. The
 * server thread accepts a connection, reads the request headers, sends its fixed reply and closes.
 * The tests vary the fetch options and check whether the same reply comes back as a result or as
 * an error. The default options refuse plain http, so tests that use the server must start from
 * plain_http().
 */
#include "support/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testlib/loopback.h"

namespace {

using quor::test::listen_loopback;
using quor::test::port_of;

TEST(HttpFetch, RefusesAnythingButHttpsBeforeConnecting) {
    // Nothing listens on these; the refusal must come from the protocol rule, not the network.
    for (const char* url : {"http://127.0.0.1:9/install.sh", "ftp://127.0.0.1:9/install.sh", "file:///etc/hostname"}) {
        auto r = quor::http::fetch(url);
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_THAT(r.error(), ::testing::HasSubstr("Protocol")) << url;
    }
}

// Sends the same raw reply to every connection once its request has arrived, then closes it.
class OneReplyServer {
public:
    explicit OneReplyServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = listen_loopback();
        thread_ = std::thread([this] {
            // One connection is served at a time. The close sits in the loop's step, so it runs
            // after each reply, and a failing accept ends the thread.
            for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
                ++requests_;
                std::string req;
                char buf[4096];
                // Headers may arrive in several pieces, so reading goes on until the blank line
                // that ends them, or until the peer closes or an error occurs.
                for (ssize_t n; req.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
                    req.append(buf, static_cast<std::size_t>(n));
                ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
        });
    }
    ~OneReplyServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown makes the blocked accept fail, which ends the loop. The descriptor is
        // closed only after the join, so the thread cannot use a number that has been given out
        // again.
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_of(fd_)) + path;
    }
    int requests() const { return requests_; }

private:
    std::string reply_;
    int fd_ = -1;
    // Counted on the server thread and read from the test thread, hence atomic.
    std::atomic<int> requests_ = 0;
    std::thread thread_;
};

// Allows http, bypasses any proxy so that the request goes straight to the loopback server, and
// limits a stuck transfer to five seconds.
quor::http::FetchOptions plain_http() {
    quor::http::FetchOptions o;
    o.schemes = quor::http::Schemes::http;
    o.use_proxy = false;
    o.total_timeout = std::chrono::seconds(5);
    return o;
}

TEST(HttpClient, ALargeBodyIsCutOrRefusedAsAsked) {
    const std::string body(200 * 1024, 'x');
    OneReplyServer server("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    quor::http::FetchOptions opts = plain_http();
    opts.max_bytes = 1000;

    auto refused = quor::http::fetch(server.url(), opts);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "response larger than 1000 bytes");

    // Same limit, other outcome: the first 1000 bytes now come back as a success with capped set.
    opts.cap_body = true;
    quor::http::Client client;
    auto cut = client.get(server.url(), opts);
    ASSERT_TRUE(cut.ok()) << cut.error();
    EXPECT_EQ(cut->status, 200);
    EXPECT_TRUE(cut->capped);
    EXPECT_EQ(cut->body, body.substr(0, 1000));
    EXPECT_EQ(cut->content_type, "text/html; charset=iso-8859-1");
}

TEST(HttpClient, RedirectsAndErrorStatusesAreReportedWhenAskedTo) {
    OneReplyServer moved("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    OneReplyServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone");
    quor::http::FetchOptions opts = plain_http();
    opts.follow_redirects = false;
    opts.fail_on_error_status = false;
    quor::http::Client client;

    auto r = client.get(moved.url(), opts);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 302);
    // The relative Location is resolved against the requested address, so the caller gets a full
    // URL.
    EXPECT_EQ(r->redirect_url, moved.url("/next"));
    EXPECT_EQ(moved.requests(), 1) << "the redirect was left to the caller";

    // The same client and result variable are used again, so a redirect left over from the first
    // reply would show below.
    r = client.get(missing.url(), opts);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "gone");
    EXPECT_TRUE(r->redirect_url.empty());

    opts.fail_on_error_status = true;
    EXPECT_THAT(client.get(missing.url(), opts).error(), ::testing::HasSubstr("404"));
}

}  // namespace
