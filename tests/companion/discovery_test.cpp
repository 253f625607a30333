// Local service discovery against real listeners on ephemeral 127.0.0.1 ports: one per kind of
// neighbour a development machine has (a page with a title, without one, one that never
// answers, redirects, a closed port), and the route over real HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "companion/discovery.h"
#include "http_test_support.h"
#include "support/programs.h"
#include "testlib/fake_programs.h"
#include "testlib/files.h"
#include "testlib/loopback.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::listen_loopback;
using test::port_of;

// Answers each request with the canned reply for its path (the raw bytes to send before closing).
class CannedServer {
public:
    // The thread starts last because its loop uses fd_, which must already be listening. It serves
    // one connection at a time, and the port is known as soon as the constructor returns.
    explicit CannedServer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
        fd_ = listen_loopback();
        port_ = port_of(fd_);
        thread_ = std::thread([this] {
            for (;;) {
                // Accepting fails once the destructor has shut the socket down, and that is how
                // the loop ends.
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                // Counted before anything is read, so a bare connect that sends no request is
                // counted too.
                ++accepted_;
                std::string req;
                char buf[4096];
                // A request may arrive in pieces, so reading goes on to the blank line that ends
                // its headers. A peer that connects and leaves again breaks out with whatever
                // came, perhaps nothing.
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, size_t(n));
                }
                // For "GET /home HTTP/1.1" the spaces are at 3 and 9, so 9 - 3 - 1 = 5 characters
                // from 4 on give "/home". With an empty request both searches give npos; sp + 1
                // wraps to 0 and the path comes out empty, which gets the 404 unless a reply is
                // set for it.
                const auto sp = req.find(' ');
                const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
                std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
                {
                    // The reply is copied under the lock and sent after its release, so a slow
                    // peer can't hold up set().
                    std::lock_guard lock(mu_);
                    if (auto it = replies_.find(path); it != replies_.end()) reply = it->second;
                }
                ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~CannedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown before this wakes a blocked accept. The descriptor is closed after the
        // join, or its number could be reused while the thread still accepts on it.
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }
    // A reply that names the server's own port.
    void set(const std::string& path, std::string reply) {
        // The serving thread is already running and may be looking up a reply at this moment.
        std::lock_guard lock(mu_);
        replies_[path] = std::move(reply);
    }

private:
    // Guards replies_, which the test changes through set() while the thread reads it; the counter
    // is atomic instead.
    std::mutex mu_;
    std::map<std::string, std::string> replies_;
    std::atomic<int> accepted_ = 0;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace

// Defined outside the unnamed namespace so that GoogleTest finds it by argument-dependent lookup
// and prints a service as JSON when a comparison fails.
void PrintTo(const DiscoveredService& s, std::ostream* os) { *os << discovered_json(s).dump(); }

namespace {

// The length counts bytes, not characters, so a Latin-1 body with "\xe9" is declared correctly.
std::string page(const std::string& body, const std::string& type = "text/html") {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string redirect(const std::string& to) {
    return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// An empty title and no title are different results: a closed tag with nothing but white space
// inside gives "", while a missing or unclosed one gives nullopt. Tag names match in any case,
// attributes are skipped, and the text is trimmed but otherwise kept raw, with its entities and
// inner tags.
TEST(Discovery, TitleExtraction) {
    struct Case {
        std::string html;
        std::optional<std::string> title;
    };
    const std::vector<Case> cases = {
        {"<html><head><title>Vite App</title></head>", "Vite App"},
        {"<TITLE lang=\"en\">\n  Dev Server \t</TiTlE>", "Dev Server"},
        {"<title>A &amp; <b>B</b></title>", "A &amp; <b>B</b>"},
        {"<titlebar>x</title>", "x"},  // a longer tag name that begins alike matches too
        {"<title>   </title>", ""},
        {"<title></title>", ""},
        {"<title>never closed", std::nullopt},
        {"<title", std::nullopt},
        {"no title here", std::nullopt},
        {"\u00e9\u00e9<title>\u00fcber \u65e5\u672c</title>", "\u00fcber \u65e5\u672c"},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_title(c.html), c.title) << c.html;
}

// The result is UTF-8: Latin-1 0xE9 becomes C3 A9, with the charset's name in any case, quoted or
// not. Under a missing or unknown charset the body is read as UTF-8, where a lone 0xE9 is invalid
// and turns into U+FFFD, the bytes EF BF BD.
TEST(Discovery, BodyDecodedByItsCharset) {
    EXPECT_EQ(decode_body("caf\xe9", "text/html; charset=ISO-8859-1"), "caf\xc3\xa9");
    EXPECT_EQ(decode_body("caf\xe9", "text/html;charset=\"iso-8859-1\""), "caf\xc3\xa9");
    EXPECT_EQ(decode_body("caf\xc3\xa9", "text/html"), "caf\xc3\xa9");
    EXPECT_EQ(decode_body("caf\xe9", "text/html; charset=no-such-charset"), "caf\xef\xbf\xbd");
    EXPECT_EQ(decode_body("caf\xe9", ""), "caf\xef\xbf\xbd");
}

TEST(Discovery, ProbesAllPortsAtOnceAndReportsInTableOrder) {
    CannedServer titled({{"/", page("<html><head><TITLE lang=en>  Dev Server  </title></head></html>")}});
    CannedServer untitled({{"/", page("<html><body>no title</body></html>")}});
    CannedServer not_found(std::map<std::string, std::string>{});
    CannedServer redirected({{"/", redirect("/home")}, {"/home", page("<title>Home</title>")}});
    CannedServer looping({{"/", redirect("/")}});
    CannedServer latin1({{"/", page("<title>Caf\xe9</title>", "text/html; charset=iso-8859-1")}});
    CannedServer not_http({{"/", std::string("hello, this is not HTTP\n")}});
    // Three that accept connections and never answer: probed one after another they would take
    // three seconds at least.
    const int silent_fds[3] = {listen_loopback(), listen_loopback(), listen_loopback()};
    // The kernel completes connections to a listening socket from its backlog, so these ports look
    // open although nothing ever accepts or answers.
    const std::uint16_t silent[3] = {port_of(silent_fds[0]), port_of(silent_fds[1]), port_of(silent_fds[2])};
    // Listening and closing again yields a port number that was free a moment ago, so a connect to
    // it should be refused.
    const int closed_fd = listen_loopback();
    const std::uint16_t closed = port_of(closed_fd);
    ::close(closed_fd);

    const std::vector<std::uint16_t> ports = {
        closed,         silent[0],     titled.port(),   untitled.port(), not_found.port(), redirected.port(),
        looping.port(), latin1.port(), not_http.port(), silent[1],       silent[2],
    };
    const auto started = std::chrono::steady_clock::now();
    // The first argument is a port to leave out, here the untitled server's. Without it and the
    // closed port, nine of the eleven ports remain, in the order given.
    const std::vector<DiscoveredService> found = discover_services(untitled.port(), ports);
    const auto took = std::chrono::steady_clock::now() - started;
    for (int fd : silent_fds) ::close(fd);

    // An open port is reported even if no title can be had from it: silence, a 404, an endless
    // redirect and a reply that isn't HTTP all give nullopt.
    const std::vector<DiscoveredService> expected = {
        {silent[0], std::nullopt},       {titled.port(), "Dev Server"},  {not_found.port(), std::nullopt},
        {redirected.port(), "Home"},     {looping.port(), std::nullopt}, {latin1.port(), "Caf\xc3\xa9"},
        {not_http.port(), std::nullopt}, {silent[1], std::nullopt},      {silent[2], std::nullopt},
    };
    EXPECT_EQ(found, expected);
    // Bounded by one probe (connect time-out plus the title's deadline), not by their sum.
    EXPECT_LT(took, 2500ms);
    // A missing title is written as null, so the key is present either way.
    EXPECT_EQ(discovered_json(found[0]).dump(), R"({"port":)" + std::to_string(silent[0]) + R"(,"title":null})");
}

// A redirect is followed while it stays on the probed port, whether given as a path or a full URL.
// Another port is refused at the first hop and also after a permitted one, as with leaves_midway,
// which goes through /a first.
TEST(Discovery, TitleFetchStaysOnTheProbedPort) {
    CannedServer elsewhere({{"/", page("<title>Elsewhere</title>")}});
    const std::string other = std::to_string(elsewhere.port()) + "/";
    CannedServer to_other_port({{"/", redirect("http://127.0.0.1:" + other)}});
    CannedServer to_other_name({{"/", redirect("http://localhost:" + other)}});
    CannedServer leaves_midway({{"/", redirect("/a")}, {"/a", redirect("http://127.0.0.1:" + other)}});
    CannedServer stays({{"/a", page("<title>Here</title>")}});
    // This target holds the server's own port, which is known only after construction, so the
    // reply is added afterwards.
    stays.set("/", redirect("http://127.0.0.1:" + std::to_string(stays.port()) + "/a"));
    EXPECT_EQ(fetch_title(to_other_port.port()), std::nullopt);
    EXPECT_EQ(fetch_title(to_other_name.port()), std::nullopt);
    EXPECT_EQ(fetch_title(leaves_midway.port()), std::nullopt);
    EXPECT_EQ(fetch_title(stays.port()), "Here");
    // Connections are counted on accept, so zero rules out a bare connect as well as a request.
    EXPECT_EQ(elsewhere.accepted(), 0) << "the other port was never asked";
}

TEST(Discovery, NothingListeningGivesNothing) {
    const int fd = listen_loopback();
    const std::uint16_t port = port_of(fd);
    ::close(fd);
    EXPECT_TRUE(discover_services(0, std::vector<std::uint16_t>{port}).empty());
}

TEST(Discovery, RouteAnswersServicesAndZeroTierAddresses) {
    test::FakePrograms dir;
    // Points the program table at the fake, whose listing comes from the file written next.
    dir.link(programs().zerotier_cli, "zerotier-cli");
    test::write_file(dir.path() / "zerotier.json",
                     R"([{"status":"OK","name":"home","assignedAddresses":["10.147.17.5/24"]}])");
    {
        const std::string token(64, 'd');
        test::RunningServer server(CompanionState::create_for_test(token));
        test::HttpResponse r = test::fetch(server.port(), "GET", "/discover", {"Authorization: Bearer " + token});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("content-type"), "application/json");
        const json body = r.json();
        ASSERT_TRUE(body.is_object());
        ASSERT_EQ(body.size(), 2u);
        // Which development servers this machine runs is not the test's business; their shape is.
        ASSERT_TRUE(body["services"].is_array());
        for (const json& s : body["services"]) {
            EXPECT_TRUE(s["port"].is_number_unsigned());
            EXPECT_TRUE(s["title"].is_string() || s["title"].is_null());
        }
        EXPECT_EQ(body["zerotier"], json::parse(R"([{"ip":"10.147.17.5","network":"home"}])"));
        EXPECT_EQ(test::fetch(server.port(), "GET", "/discover").status, 401);
    }
}

TEST(Discovery, ABurstOfDiscoveriesLeavesThePoolToTheOtherRoutes) {
    test::FakePrograms dir;
    dir.link(programs().zerotier_cli, "zerotier-cli");
    test::write_file(dir.path() / "zerotier.json", "[]");
    test::write_file(dir.path() / "zerotier.delay", "2");
    const std::string token(64, 'e');
    ServerOptions opts;
    // Fewer threads than the four discoveries below. If a waiting discovery held a pool thread,
    // the status request would have to queue behind them for about two seconds.
    opts.pool_threads = 2;
    test::RunningServer server(CompanionState::create_for_test(token), opts);
    std::vector<std::future<test::HttpResponse>> discoveries;
    for (int i = 0; i < 4; ++i)
        discoveries.push_back(std::async(std::launch::async, [&] {
            return test::fetch(server.port(), "GET", "/discover", {"Authorization: Bearer " + token});
        }));
    // Each discovery waits 2 s for the ZeroTier listing once its probes are done.
    std::this_thread::sleep_for(500ms);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(test::fetch(server.port(), "GET", "/webcam/status").status, 200);
    const auto took = std::chrono::steady_clock::now() - asked;
    // All four must still be pending here. Otherwise the quick status answer could have come after
    // the discoveries were over and would prove nothing about the pool.
    for (auto& d : discoveries) EXPECT_EQ(d.wait_for(0s), std::future_status::timeout);
    EXPECT_LT(took, 1s);
    for (auto& d : discoveries) EXPECT_EQ(d.get().status, 200);
}

}  // namespace
}  // namespace quor::companion
