// The companion server over real HTTP on 127.0.0.1: port scan, layers, access, CORS, activity
// log, body handling and hostile input.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "http_test_support.h"
#include "support/programs.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;
using test::Conn;
using test::fetch;
using test::HttpResponse;
using test::make_request;
using test::RunningServer;

// Sixty-four characters that nothing else produces by chance, so the tests can search output,
// error bodies and event dumps for it and take a hit as a leak.
const std::string kToken = std::string(32, 'a') + std::string(32, '7');
const std::string kBearer = "Authorization: Bearer " + kToken;

// A listening socket on [::]:port the way another program would hold it; -1 when taken.
int hold_port(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With IPV6_V6ONLY off the socket covers IPv4 as well, so whichever family a server tries, the
    // port counts as taken.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    // A port of 0 makes the kernel pick a free one, which hold_run uses to find a starting point.
    // Binding alone isn't enough for this helper: the port is held only once the listen has worked
    // too.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `n` consecutive ports, all held by this test.
std::vector<int> hold_run(int n, std::uint16_t* first) {
    // Each attempt asks the kernel for a free port, gives it up and then tries to take it and its
    // n - 1 successors. Another process may hold or grab one of them in between, hence the many
    // attempts.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int probe = hold_port(0);
        sockaddr_in6 a{};
        socklen_t len = sizeof a;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(probe);
        std::uint16_t base = ntohs(a.sin6_port);
        // Leaves room above the base, so base + i stays within 16 bits for the short runs asked
        // for here.
        if (base > 65000) continue;
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            int fd = hold_port(std::uint16_t(base + i));
            if (fd < 0) break;
            fds.push_back(fd);
        }
        // Only a complete run counts. If n is 3 and the second port is taken, fds holds one
        // socket; it is closed below and the next attempt starts from a new base, so no
        // descriptors pile up.
        if (int(fds.size()) == n) {
            *first = base;
            return fds;
        }
        for (int fd : fds) ::close(fd);
    }
    // After 200 failed attempts the result is empty and *first is left as it was, so callers check
    // the size before they use either.
    return {};
}

// The options keep pointers to both streams, so the caller's streams must outlive the server that
// gets these options. Advertising is off, which leaves the port scan and its lines as the thing
// under test.
ServerOptions quiet_range(std::uint16_t first, std::uint16_t last, std::ostream& out, std::ostream& err) {
    ServerOptions o;
    o.first_port = first;
    o.last_port = last;
    o.advertise = false;
    o.out = &out;
    o.err = &err;
    return o;
}

TEST(ServerPorts, HeldPortsAreSkippedWithTheirLinesAndTheNextIsServed) {
    std::uint16_t first = 0;
    auto held = hold_run(3, &first);
    ASSERT_EQ(held.size(), 3u);
    ::close(held[2]);  // the third port is free for the server
    auto state = CompanionState::create_for_test(kToken);
    std::ostringstream out, err;
    std::promise<std::uint16_t> bound;
    std::stop_source stop;
    // The range ends at the one port just freed. With first = 40000, ports 40000 and 40001 are
    // held and 40002 is the only one the scan can bind, which gives two "in use" lines and then
    // the listening line.
    auto opts = quiet_range(first, std::uint16_t(first + 2), out, err);
    // start_server blocks while it serves, so it runs on a thread of its own, and the promise
    // carries the bound port back to the test. A value set before get_future is called isn't lost.
    opts.on_listening = [&](std::uint16_t p) { bound.set_value(p); };
    opts.stop = stop.get_token();
    std::thread t([&] { start_server(state, opts); });
    auto fut = bound.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    const std::uint16_t port = fut.get();
    EXPECT_EQ(port, first + 2);
    EXPECT_EQ(state.lock()->server_port, port);
    std::string expected = "[Webcam Server] Port " + std::to_string(first) + " in use, trying " +
                           std::to_string(first + 1) + "...\n[Webcam Server] Port " + std::to_string(first + 1) +
                           " in use, trying " + std::to_string(first + 2) +
                           "...\n[Webcam Server] Listening on [::]:" + std::to_string(port) + " (IPv4+IPv6)\n";
    // Only the beginning is compared, because more start-up lines follow the listening line. One
    // of them says that a token is set, and the check after it makes sure that the token itself is
    // never printed.
    EXPECT_EQ(out.str().substr(0, expected.size()), expected);
    EXPECT_NE(out.str().find("/stream (token set)\n"), std::string::npos);
    EXPECT_EQ(out.str().find(kToken), std::string::npos);
    EXPECT_EQ(fetch(port, "GET", "/auth/token").status, 200);

    // A second instance finds the port in use (no SO_REUSEPORT sharing) and ends without one.
    std::ostringstream out2, err2;
    auto state2 = CompanionState::create_for_test(kToken);
    // This call runs on the test's own thread with a range of one port and no stop token. It comes
    // back only because the bind fails; a server that shared the port would start serving and hang
    // the test here.
    start_server(state2, quiet_range(port, port, out2, err2));
    EXPECT_EQ(err2.str(), "[Webcam Server] Could not find an available port (" + std::to_string(port) + "-" +
                              std::to_string(port) + ")\n");
    stop.request_stop();
    t.join();
    // Only the first two are closed: held[2] was closed at the start, and its descriptor number
    // may belong to another socket by now.
    for (int i = 0; i < 2; ++i) ::close(held[i]);
}

TEST(ServerPorts, AllHeldGivesTheErrorLineAndNoServing) {
    std::uint16_t first = 0;
    auto held = hold_run(3, &first);
    ASSERT_EQ(held.size(), 3u);
    auto state = CompanionState::create_for_test(kToken);
    std::ostringstream out, err;
    auto opts = quiet_range(first, std::uint16_t(first + 2), out, err);
    bool listened = false;
    opts.on_listening = [&](std::uint16_t) { listened = true; };
    start_server(state, opts);  // returns: nothing to serve
    EXPECT_FALSE(listened);
    // Three held ports give just two "trying" lines, since the last port of the range has no next
    // one to name. The failure itself goes to the error stream.
    EXPECT_EQ(out.str(), "[Webcam Server] Port " + std::to_string(first) + " in use, trying " +
                             std::to_string(first + 1) + "...\n[Webcam Server] Port " + std::to_string(first + 1) +
                             " in use, trying " + std::to_string(first + 2) + "...\n");
    EXPECT_EQ(err.str(), "[Webcam Server] Could not find an available port (" + std::to_string(first) + "-" +
                             std::to_string(first + 2) + ")\n");
    // With nothing bound, the state still has kFirstPort as its port; the scan doesn't leave the
    // last port it tried behind.
    EXPECT_EQ(state.lock()->server_port, kFirstPort);
    for (int fd : held) ::close(fd);
}

class ServerTest : public test::ServerStateTest {
protected:
    ServerTest() : ServerStateTest(kToken) {}
};

TEST_F(ServerTest, AccessTable) {
    RunningServer srv(state);
    const auto port = srv.port();
    struct Case {
        std::string target;
        std::vector<std::string> headers;
        int status;
    };
    // The rows fix how a token is found. "Bearer " may be missing or repeated, but its case
    // counts. A readable Authorization header decides alone, so a wrong one isn't rescued by a
    // right query token, while a header with bytes outside ASCII is passed over and the query is
    // used. Of several token parameters the first decides, wherever it stands among the others.
    const std::vector<Case> cases = {
        {"/files", {kBearer}, 200},
        {"/files", {"Authorization: Bearer Bearer " + kToken}, 200},
        {"/files", {"Authorization: " + kToken}, 200},
        {"/files", {"Authorization: bearer " + kToken}, 401},
        {"/files?token=" + kToken, {}, 200},
        {"/files?a=1&token=" + kToken, {}, 200},
        {"/files?token=nope&token=" + kToken, {}, 401},
        {"/files?token=" + kToken, {"Authorization: Bearer wrong"}, 401},
        {"/files?token=" + kToken, {"Authorization: Bearer \xC3\xA9"}, 200},
        {"/files", {}, 401},
        {"/auth/token", {}, 200},
    };
    for (const auto& c : cases) {
        auto r = fetch(port, "GET", c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.target;
        // Each refusal has the same body, so the answer doesn't tell a missing token from a wrong
        // one.
        if (c.status == 401) {
            EXPECT_EQ(r.body, R"({"error":"Unauthorized"})");
            EXPECT_EQ(r.header("content-type"), "application/json");
        }
    }
    auto tok = fetch(port, "GET", "/auth/token");
    EXPECT_EQ(tok.body, R"({"token":")" + kToken + R"("})");

    // Sent with a valid token, so the 404 is about the path alone, and its body is empty.
    auto missing = fetch(port, "GET", "/no/such/path", {kBearer});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "");

    // 405 names the path's methods, and on guarded paths only after the token check.
    EXPECT_EQ(fetch(port, "GET", "/files/upload").status, 401);
    auto m405 = fetch(port, "GET", "/files/upload", {kBearer});
    EXPECT_EQ(m405.status, 405);
    EXPECT_EQ(m405.header("allow"), "POST");
    auto open405 = fetch(port, "POST", "/auth/token");
    EXPECT_EQ(open405.status, 405);
    EXPECT_EQ(open405.header("allow"), "GET,HEAD");
    // HEAD is listed wherever GET is, though no route names it here, and the methods of one path
    // are joined in one header.
    auto folders405 = fetch(port, "DELETE", "/folders", {kBearer});
    EXPECT_EQ(folders405.header("allow"), "GET,HEAD,POST");

    auto head = fetch(port, "HEAD", "/auth/token");
    EXPECT_EQ(head.status, 200);
    // HEAD has to announce the length GET would send, so it is compared with the token body
    // fetched above.
    EXPECT_EQ(head.header("content-length"), std::to_string(tok.body.size()));
}

TEST_F(ServerTest, CorsEchoesOnlyAcceptedOriginsAndAnswersPreflightUnlogged) {
    RunningServer srv(state);
    const auto port = srv.port();
    // The refused names begin like private addresses, "10." and "192.168.", so a check by prefix
    // would let them in: the whole host has to be an address. The scheme counts too, as https on
    // an accepted address is refused, while the port may be any or none.
    const std::vector<std::pair<std::string, bool>> origins = {
        {"http://192.168.1.7:8081", true},     {"http://10.0.0.2", true},
        {"http://localhost:19006", true},      {"quor://localhost", true},
        {"http://10.attacker.example", false}, {"http://192.168.evil.com", false},
        {"https://192.168.1.7", false},        {"http://example.com", false},
    };
    for (const auto& [origin, ok] : origins) {
        auto r = fetch(port, "GET", "/auth/token", {"Origin: " + origin});
        EXPECT_EQ(r.status, 200) << origin;  // served either way
        EXPECT_EQ(r.has("access-control-allow-origin"), ok) << origin;
        if (ok) {
            EXPECT_EQ(r.header("access-control-allow-origin"), origin);
        }
        // Expected for refused origins as well. The answer depends on the request's Origin, so a
        // shared cache without this header could hand one origin's answer to another.
        EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
    }

    // Browsers send no Authorization header with a preflight, so it has to be answered before any
    // token check; this one carries no token and still gets 200.
    auto pre = fetch(port, "OPTIONS", "/webcam/start",
                     {"Origin: http://192.168.4.20:8081", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("access-control-allow-origin"), "http://192.168.4.20:8081");
    EXPECT_EQ(pre.header("access-control-allow-methods"), "*");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "*");
    // A refused origin shows only in the missing allow header, not in the status. This request
    // also lacks Access-Control-Request-Method and is answered like a preflight all the same.
    auto pre_bad = fetch(port, "OPTIONS", "/files", {"Origin: http://10.attacker.example"});
    EXPECT_EQ(pre_bad.status, 200);
    EXPECT_FALSE(pre_bad.has("access-control-allow-origin"));
    // Events without a method fall back to an empty string here, so start-up lines in the log
    // don't disturb the check.
    for (const auto& e : app->events()) EXPECT_NE(e.payload.value("method", ""), "OPTIONS");
}

// A foreign name is refused (DNS rebinding); a host in doubt, named twice or not at all on
// HTTP/1.1, is a bad request: whichever Host a check reads, the other can't slip past it.
TEST_F(ServerTest, TheHostMustBeNamedOnceAndBeThisMachine) {
    RunningServer srv(state);
    const std::string port = std::to_string(srv.port());
    struct Case {
        std::string head;
        int status;
    };
    // The host is checked in both places it can stand: a full URL in the request line is refused
    // for a foreign name even when the Host header is good. HTTP/1.0 may leave Host out, but may
    // not give two. Two equal Host lines are refused like two different ones, so nothing depends
    // on comparing them.
    const std::vector<Case> cases = {
        {"GET /auth/token HTTP/1.1\r\nHost: localhost:" + port, 200},
        {"GET /auth/token HTTP/1.0", 200},
        {"GET http://127.0.0.1:" + port + "/auth/token HTTP/1.1\r\nHost: 127.0.0.1", 200},
        {"GET /auth/token HTTP/1.1\r\nHost: rebind.attacker.example:" + port, 403},
        {"GET http://rebind.attacker.example/auth/token HTTP/1.1\r\nHost: 127.0.0.1", 403},
        {"GET /auth/token HTTP/1.1", 400},
        {"GET /auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebind.attacker.example", 400},
        {"GET /auth/token HTTP/1.1\r\nHost: rebind.attacker.example\r\nHost: 127.0.0.1", 400},
        {"GET /auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1", 400},
        {"GET /auth/token HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: rebind.attacker.example", 400},
        {"GET /auth/token HTTP/1.1\r\nHost: 127.0.0.1:" + port + ":x", 400},
        {"GET /auth/token HTTP/1.1\r\nHost: 127.0.0.1 rebind.attacker.example", 400},
    };
    for (const Case& c : cases) {
        Conn conn(srv.port());
        // The table's heads stop without a line end; the first CRLF added here closes the last
        // line and the second ends the header block.
        const HttpResponse r = conn.roundtrip(c.head + "\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.head;
        // The route asked for is the one that hands out the token without a check, so a refusal
        // must not carry its normal body.
        if (r.status != 200) {
            EXPECT_EQ(r.body.find(kToken), std::string::npos) << c.head;
        }
    }
}

TEST_F(ServerTest, ActivityEventsCarryThePathWithoutQueryAndNeverTheToken) {
    RunningServer srv(state);
    const auto port = srv.port();
    fetch(port, "GET", "/files?token=" + kToken, {"User-Agent: QuorPhone/2.1 (iOS)"});
    // No token, so this is the 401 among the entries. Its user agent has bytes outside ASCII and
    // is expected in the log as an empty string.
    fetch(port, "GET", "/folders", {"User-Agent: caf\xC3\xA9"});
    fetch(port, "GET", "/auth/token", {});
    fetch(port, "GET", "/webcam/status?x=1", {});
    fetch(port, "GET", "/webcam/status/", {});
    {
        Conn viewer(port);  // the stream never ends by itself: its head is enough
        viewer.send(make_request("GET", "/stream?token=" + kToken));
        viewer.read(std::chrono::seconds(20), /*head=*/true);
    }

    // The start-up line joins the log after a delay, which a loaded machine may have passed.
    auto logs = app->events_named("debug-log");
    // Without the system lines the entries stand in the order of the six requests above, which the
    // indexes below rely on.
    std::erase_if(logs, [](const auto& e) { return e.payload.value("type", "") == "system"; });
    auto acts = app->events_named("mobile-activity");
    ASSERT_EQ(logs.size(), 6u);
    const auto& first = logs[0].payload;
    EXPECT_EQ(first["path"], "/files");
    EXPECT_EQ(first["auth_ok"], true);
    EXPECT_EQ(first["status"], 200);
    EXPECT_EQ(first["method"], "GET");
    EXPECT_EQ(first["type"], "request");
    EXPECT_EQ(first["user_agent"], "QuorPhone/2.1 (iOS)");
    // The server listens on one socket for both families, where an IPv4 client may show up in its
    // IPv4-mapped IPv6 form.
    const std::string ip = first["source_ip"];
    EXPECT_TRUE(ip == "::ffff:127.0.0.1" || ip == "127.0.0.1") << ip;
    EXPECT_TRUE(first["timestamp"].is_number_unsigned());
    // The eight fields are those checked one by one above; a ninth, such as a raw query, would
    // fail here.
    EXPECT_EQ(first.size(), 8u);
    EXPECT_EQ(logs[1].payload["status"], 401);
    EXPECT_EQ(logs[1].payload["auth_ok"], false);
    EXPECT_EQ(logs[1].payload["user_agent"], "");
    // auth_ok tells whether the request brought a valid token, not whether it was served:
    // /auth/token is open to all, and this request had none.
    EXPECT_EQ(logs[2].payload["auth_ok"], false);
    EXPECT_EQ(logs[3].payload["path"], "/webcam/status");
    EXPECT_EQ(logs[4].payload["path"], "/webcam/status/");
    EXPECT_EQ(logs[5].payload["path"], "/stream");

    // The polled and stream paths give no activity entry; everything else does.
    ASSERT_EQ(acts.size(), 4u);
    // Of the six requests, /webcam/status and /stream are left out, which leaves /files, /folders,
    // /auth/token and /webcam/status/. The match is on the exact path, so the form with a trailing
    // slash still gives an entry. The timestamp is the one of the log entry for the same request.
    EXPECT_EQ(acts[0].payload, (nlohmann::json{{"detail", nullptr},
                                               {"method", "GET"},
                                               {"path", "/files"},
                                               {"status", 200},
                                               {"timestamp", first["timestamp"]}}));
    EXPECT_EQ(acts[3].payload["path"], "/webcam/status/");
    // Searching the dumped payload covers every field, nested ones included, of every event the
    // requests caused.
    for (const auto& e : app->events()) EXPECT_EQ(e.payload.dump().find(kToken), std::string::npos) << e.name;
}

TEST_F(ServerTest, StartupLinesReachTheDebugPanelAfterTheDelay) {
    ServerOptions o;
    o.report_delay = 50ms;
    RunningServer srv(state, o);
    ASSERT_TRUE(app->wait_for_event("debug-log"));
    auto e = app->events_named("debug-log").at(0).payload;
    EXPECT_EQ(e["type"], "system");
    EXPECT_EQ(e["message"], "Server started on 0.0.0.0:" + std::to_string(srv.port()));
}

TEST_F(ServerTest, BodiesCountAgainstTheLimitAndUnreadBodiesEndTheConnection) {
    RunningServer srv(state);
    const auto port = srv.port();
    const std::string json_ct = "Content-Type: application/json";

    // Chunked: the same limit as a sized body.
    {
        Conn c(port);
        c.send("POST /folders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer + "\r\n" + json_ct +
               "\r\nTransfer-Encoding: chunked\r\n\r\n");
        const std::string piece(64 * 1024, ' ');
        char size_line[32];
        // The chunk size is written in hexadecimal: 65536 bytes become "10000". Forty such chunks
        // are 2,621,440 bytes, which is over the limit, and no closing chunk is sent, so the
        // refusal has to come from counting while the body arrives. A failed send means the server
        // has already closed.
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        for (int i = 0; i < 40; ++i)
            if (!c.send(size_line + piece + "\r\n")) break;
        auto r = c.read();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    }
    {
        Conn c(port);
        auto r =
            c.roundtrip(make_request("POST", "/folders", {kBearer, json_ct, "Content-Length: 3000000"}, "", false));
        EXPECT_EQ(r.status, 413);
        // Not one body byte is sent here: the declared 3,000,000 are enough for the refusal. The
        // connection has to end, because the server can't tell where a next request would begin.
        EXPECT_TRUE(c.closed_by_peer());
    }
    // Neither length nor chunked: an empty body, answered at once.
    {
        Conn c(port);
        auto r = c.roundtrip("POST /folders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer + "\r\n" + json_ct + "\r\n\r\n");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON", 0), 0u);
        EXPECT_EQ(c.roundtrip(make_request("GET", "/auth/token")).status, 200) << "kept alive";
    }
    // A body the route never reads closes the connection after the answer.
    {
        Conn c(port);
        auto r = c.roundtrip(make_request("GET", "/files", {kBearer}, "0123456789"));
        EXPECT_EQ(r.status, 200);
        // The ten unread bytes would otherwise be taken for the start of the next request on this
        // connection.
        EXPECT_EQ(r.header("connection"), "close");
        EXPECT_TRUE(c.closed_by_peer());
    }
    {
        Conn c(port);
        // No token is sent, so the 401 is decided from the headers, and the 100,000 bytes of body
        // are not waited for.
        auto r = c.roundtrip(make_request("POST", "/files/upload", {"Content-Type: multipart/form-data; boundary=x"},
                                          std::string(100000, 'z')));
        EXPECT_EQ(r.status, 401);
        EXPECT_TRUE(c.closed_by_peer());
    }
    // 415 for a body without a JSON type; duplicate keys refused.
    EXPECT_EQ(fetch(port, "POST", "/folders", {kBearer, "Content-Type: text/plain"}, R"({"name":"x"})").status, 415);
    auto dup = fetch(port, "POST", "/folders", {kBearer, json_ct}, R"({"name":"a","name":"b"})");
    EXPECT_EQ(dup.status, 422);
    // None of the requests above, the refused ones with valid names included, may have created
    // anything in the home directory.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Quorvantis"));
}

TEST_F(ServerTest, HostileInputGetsAnErrorOrACloseAndServingGoesOn) {
    // The default deadlines: a loaded machine must not turn a slow answer into a failure.
    RunningServer srv(state);
    const auto port = srv.port();
    const std::string post_folders = "POST /folders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer +
                                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each entry is sent as it stands on a connection of its own. They cover broken request lines,
    // an oversized header, bytes that aren't UTF-8, and lengths that are negative, contradictory
    // or beyond 64 bits. The two entries with a NUL byte give their length, 40 and 8, since
    // building the string from a plain literal would stop at the NUL.
    const std::vector<std::string> corpus = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        "GET /files HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(64 * 1024, 'x') + "\r\n\r\n",
        "GET /\xFF\xFE\x80?token=" + kToken + " HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /files HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n",
        std::string("GET /files HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 40),
        "POST /folders HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
        "POST /folders HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "POST /folders HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef",
        post_folders + "-5\r\nabcde\r\n0\r\n\r\n",
        post_folders + "fffffffffffffffffffffff\r\nabc\r\n0\r\n\r\n",
        post_folders + "zz\r\nabc\r\n0\r\n\r\n",
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
        std::string("\0\0\0\0\r\n\r\n", 8),
    };
    for (const auto& raw : corpus) {
        Conn c(port);
        ASSERT_TRUE(c.connected());
        c.send(raw);
        auto r = c.read(20s);
        // Either outcome will do: a 4xx answer, or a close with or without an answer before it.
        // Status 0 stands for no answer at all. A 5xx on a connection left open fails.
        const bool error = r.status >= 400 && r.status < 500;
        const bool closed = r.status == 0 || c.closed_by_peer(5s);
        EXPECT_TRUE(error || closed) << raw.substr(0, 60) << " -> " << r.status;
        EXPECT_EQ(fetch(port, "GET", "/auth/token").status, 200) << "after " << raw.substr(0, 60);
    }
    // Slowloris: a header that trickles in is cut off by the header deadline (short here, so
    // the test does not wait out the real one).
    ServerOptions o;
    // The limit is on the whole header, not on the gap between two lines. The loop below sends a
    // line at least every 200 ms or so, so a timeout that started afresh with each line would
    // never fire.
    o.limits.header_timeout = 1500ms;
    RunningServer slow(state, o);
    {
        Conn c(slow.port());
        c.send("GET /auth/token HTTP/1.1\r\nHost: a\r\n");
        bool closed = false;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            // The close can show up in two ways, as a failed send or as the end of the connection
            // seen while waiting; the wait also paces the lines.
            if (!c.send("X-A: b\r\n")) {
                closed = true;
                break;
            }
            if (c.closed_by_peer(200ms)) {
                closed = true;
                break;
            }
        }
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(fetch(slow.port(), "GET", "/auth/token").status, 200);
}

TEST_F(ServerTest, TwoHundredConcurrentConnectionsAreServed) {
    RunningServer srv(state);
    std::vector<std::unique_ptr<Conn>> conns;
    // All connections are opened before the first request is sent, and all requests are sent
    // before the first answer is read, so the server really has 200 open at once.
    for (int i = 0; i < 200; ++i) {
        conns.push_back(std::make_unique<Conn>(srv.port()));
        ASSERT_TRUE(conns.back()->connected());
    }
    for (auto& c : conns) ASSERT_TRUE(c->send(make_request("GET", "/files", {kBearer})));
    int ok = 0;
    for (auto& c : conns) ok += c->read().status == 200;
    EXPECT_EQ(ok, 200);
    // and each stays usable (keep-alive)
    int again = 0;
    for (auto& c : conns) again += c->roundtrip(make_request("GET", "/auth/token")).status == 200;
    EXPECT_EQ(again, 200);
}

// Reads what a fake program noted about its runs. An "arg=" line is kept without its prefix and a
// "pid=" line whole, so "pid=7", "arg=-R", "end" gives one run of {"pid=7", "-R"}.
std::vector<std::vector<std::string>> recorded_runs(const std::filesystem::path& file) {
    std::vector<std::vector<std::string>> runs(1);
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line == "end") runs.emplace_back();
        else if (line.rfind("arg=", 0) == 0) runs.back().push_back(line.substr(4));
        else if (line.rfind("pid=", 0) == 0) runs.back().push_back(line);
    }
    // Each "end" opens a new run, so the last one is empty or still being written. Dropping it
    // means that only finished records are returned, and a file that isn't there yet gives an
    // empty list.
    runs.pop_back();
    return runs;
}

TEST_F(ServerTest, AdvertisesAfterBindingAndReportsItsStartUp) {
    test::TempDir tools;
    // programs() is shared by the whole process, so the paths are copied before they are changed
    // and put back by Joiner.
    const Programs saved = programs();
    for (const char* name : {"dns-sd", "pkill", "zerotier-cli"})
        std::filesystem::create_symlink(std::filesystem::path(QUOR_FAKES_DIR) / name, tools.path() / name);
    programs().dns_sd = (tools.path() / "dns-sd").string();
    programs().pkill = (tools.path() / "pkill").string();
    programs().zerotier_cli = (tools.path() / "zerotier-cli").string();
    // One IPv6 and one IPv4 address, both with a prefix length. The checks below expect only the
    // IPv4 one, without its "/24".
    std::ofstream(tools.path() / "zerotier.json")
        << R"([{"status":"OK","name":"lab","assignedAddresses":["fd00::1/88","10.147.17.5/24"]}])";

    std::ostringstream out, err;
    std::promise<std::uint16_t> bound;
    std::stop_source stop;
    ServerOptions o;
    o.first_port = 0;
    o.last_port = 0;
    o.out = &out;
    o.err = &err;
    o.report_delay = std::chrono::milliseconds(50);
    o.health_interval = std::chrono::milliseconds(200);
    o.on_listening = [&](std::uint16_t p) { bound.set_value(p); };
    o.stop = stop.get_token();
    std::thread t([&] { start_server(state, o); });
    // A failed ASSERT returns from the test early, so the clean-up sits in a destructor. The order
    // in it matters: the server thread is stopped and joined before the program paths go back, as
    // it may still use them. Being declared last, it is destroyed first, while the streams and the
    // promise the thread uses still exist.
    struct Joiner {
        std::stop_source& stop;
        std::thread& t;
        const Programs& saved;
        ~Joiner() {
            stop.request_stop();
            t.join();
            programs() = saved;
        }
    } joiner{stop, t, saved};
    const std::uint16_t port = bound.get_future().get();
    const std::string p = std::to_string(port);

    ASSERT_TRUE(app->wait_until([](const auto& evs) { return evs.size() >= 3; }));
    auto logs = app->events_named("debug-log");
    const std::string ip = logs.size() >= 3 ? logs[2].payload.value("message", "") : "";
    EXPECT_EQ(logs.at(0).payload["message"], "Server started on 0.0.0.0:" + p);
    EXPECT_EQ(logs.at(1).payload["message"], "ZeroTier IPs detected: 10.147.17.5");
    // The address depends on the machine's network, so only the text before it and the port after
    // it are checked.
    EXPECT_EQ(ip.rfind("Bonjour advertising _quor-cam._tcp on ", 0), 0u) << ip;
    EXPECT_TRUE(ip.ends_with(":" + p)) << ip;

    // Exactly one run is expected, with a pattern that matches the whole command line (-f), so
    // only dns-sd processes registering this service type are hit.
    EXPECT_EQ(recorded_runs(tools.path() / "pkill.calls"),
              (std::vector<std::vector<std::string>>{{"-f", "dns-sd -R.*_quor-cam._tcp"}}));
    // The fake writes its record once it runs, which may be after start_bonjour returned.
    std::vector<std::vector<std::string>> ads;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((ads = recorded_runs(tools.path() / "dns-sd.calls")).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ads.size(), 1u);
    // The first entry is the "pid=" line, from which the process to kill is read: "pid=1234"
    // without its first four characters is 1234.
    const auto& args = ads[0];
    EXPECT_EQ(args.back(), "ztIPs=10.147.17.5");
    EXPECT_NE(std::find(args.begin(), args.end(), "apiPort=" + p), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "token=" + kToken), args.end());

    // The advertiser dies; the monitor (with its injected interval) starts another.
    const int pid = std::stoi(args.front().substr(4));
    ::kill(pid, SIGKILL);
    // Other events may come in between, so any message that starts this way counts, wherever it
    // stands in the list.
    EXPECT_TRUE(app->wait_until([](const auto& evs) {
        for (const auto& e : evs)
            if (e.payload.value("message", "").rfind("Bonjour auto-recovered on ", 0) == 0) return true;
        return false;
    }));
    EXPECT_EQ(test::fetch(port, "GET", "/auth/token").status, 200);
}

}  // namespace
}  // namespace quor::companion

namespace quor::companion {
namespace {

// Pieces every few milliseconds, delivered from a thread of its own, until `limit` or until
// the client goes away; counts its cancellation.
struct Ticker : http::StreamBody {
    // Atomic because the test reads these fields on its own thread while the server calls pull and
    // cancel.
    std::atomic<int> sent{0};
    std::atomic<bool> cancelled{false};
    // A negative limit means that the body never ends by itself.
    int limit;
    explicit Ticker(int n) : limit(n) {}
    void pull(Deliver deliver) override {
        // With a limit of 3, the calls find sent at 0, 1 and 2 and give tick0, tick1 and tick2;
        // the fourth finds 3 and delivers nullopt, which ends the stream.
        if (limit >= 0 && sent >= limit) return deliver(std::nullopt);
        const int n = sent++;
        // The first piece is delivered from within pull itself and the later ones from another
        // thread, so the server has to cope with both.
        if (n == 0) return deliver(http::Piece{"tick0;", nullptr, ""});
        // The thread takes copies of the number and the callback and never touches the Ticker,
        // which may be gone by the time the detached thread wakes.
        std::thread([n, deliver = std::move(deliver)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            deliver(http::Piece{"tick", std::make_shared<const std::string>(std::to_string(n)), ";"});
        }).detach();
    }
    void cancel() override { cancelled = true; }
};

// Never has anything to send: a viewer of a capture that is stopped.
struct Silent : http::StreamBody {
    std::atomic<bool> cancelled{false};
    void pull(Deliver) override {}
    void cancel() override { cancelled = true; }
};

// Cancelling happens on the server's side some time after the client leaves, so the flag is polled
// for up to 20 seconds; false means it was never seen set.
bool becomes_true(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return flag;
}

TEST_F(ServerTest, StreamedBodiesAreChunkedAndStopWhenTheClientLeaves) {
    auto finite = std::make_shared<Ticker>(3);
    auto endless = std::make_shared<Ticker>(-1);
    auto silent = std::make_shared<Silent>();
    ServerOptions o;
    o.limits.io_timeout = 500ms;  // an idle stream must outlive every deadline
    o.extra_routes = [&](http::Router& r) {
        for (auto [path, body] : std::vector<std::pair<const char*, std::shared_ptr<http::StreamBody>>>{
                 {"/finite", finite}, {"/endless", endless}, {"/silent", silent}}) {
            // The handler hands out this one shared object, so the test can watch its flags from
            // outside. It also means that a path can be asked only once: a second /finite would
            // find its pieces used up.
            std::shared_ptr<http::StreamBody> b = body;
            r.add({"GET", path, http::Access::Stream, http::Exec::Blocking, http::BodyKind::None, [b](http::Request&) {
                       http::Response res;
                       res.headers.set("content-type", "text/event-stream");
                       res.stream = b;
                       return res;
                   }});
        }
    };
    RunningServer srv(state, o);
    auto r = fetch(srv.port(), "GET", "/finite");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.header("content-type"), "text/event-stream");
    EXPECT_EQ(r.body, "tick0;tick1;tick2;");
    ASSERT_TRUE(app->wait_for_event("debug-log"));
    EXPECT_EQ(app->events_named("debug-log").at(0).payload["path"], "/finite");
    {
        Conn c(srv.port());
        c.send(make_request("GET", "/endless"));
        auto head = c.read(std::chrono::seconds(20), /*head=*/true);
        EXPECT_EQ(head.status, 200);
    }
    // The connection was closed at the end of the block above, which is what has to lead to the
    // cancel.
    EXPECT_TRUE(becomes_true(endless->cancelled));
    {
        Conn c(srv.port());
        c.send(make_request("GET", "/silent"));
        EXPECT_EQ(c.read(std::chrono::seconds(20), /*head=*/true).status, 200);
        // The wait is three times the 500 ms I/O timeout set above, so a deadline wrongly applied
        // to the quiet stream would show.
        EXPECT_FALSE(c.closed_by_peer(1500ms)) << "idle, but open past the deadlines";
        EXPECT_FALSE(silent->cancelled);
    }
    EXPECT_TRUE(becomes_true(silent->cancelled)) << "noticed when the viewer hangs up, with nothing sent";
    EXPECT_EQ(fetch(srv.port(), "GET", "/auth/token").status, 200);
}

// The route's "Connection: keep-alive" reaches an HTTP/1.1 client that may keep the connection;
// an HTTP/1.0 client can't take chunks, so it gets the bare body, ended by the close.
TEST_F(ServerTest, StreamedBodiesKeepTheRoutesConnectionHeaderWhereTheClientCanHaveIt) {
    ServerOptions o;
    o.extra_routes = [](http::Router& r) {
        for (bool keep : {true, false})
            r.add({"GET", keep ? "/keep" : "/plain", http::Access::Stream, http::Exec::Blocking, http::BodyKind::None,
                   [keep](http::Request&) {
                       http::Response res;
                       res.headers.set("Content-Type", "text/event-stream");
                       if (keep) res.headers.set("Connection", "keep-alive");
                       // A new body for each request, as /keep is asked four times and a Ticker
                       // runs out after its three pieces.
                       res.stream = std::make_shared<Ticker>(3);
                       return res;
                   }});
    };
    RunningServer srv(state, o);
    struct Case {
        std::string request;
        std::string connection;
        bool chunked;
    };
    // The route's keep-alive shows only in the first row. A client's own "Connection: close"
    // overrides it, HTTP/1.0 gets "close" even when it asks for keep-alive, and a stream whose
    // route sets no Connection header is answered with "close".
    const std::vector<Case> cases = {
        {"GET /keep HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "keep-alive", true},
        {"GET /keep HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "close", true},
        {"GET /keep HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", "close", false},
        {"GET /keep HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n", "close", false},
        {"GET /plain HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "close", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        Conn conn(srv.port());
        auto r = conn.roundtrip(c.request);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("connection"), c.connection);
        EXPECT_EQ(r.has("transfer-encoding"), c.chunked);
        EXPECT_EQ(r.body, "tick0;tick1;tick2;");
        // Holds for the keep-alive row too: the header is passed on, but the connection ends once
        // the stream is over.
        EXPECT_TRUE(conn.closed_by_peer(5s));
    }
}

}  // namespace
}  // namespace quor::companion

namespace quor::companion {
namespace {

// A failed call gives -1, which is neither of the values expected below, 0 and 1, so it fails the
// check instead of passing for an option that is off.
int sockopt(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return ::getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
}

// The server's own sockets, found among this process's descriptors by their local port.
TEST_F(ServerTest, SocketsAreCloseOnExecTunedAndNeverSharePorts) {
    RunningServer srv(state);
    Conn c(srv.port());
    // The completed exchange makes sure that the server has accepted the connection before the
    // descriptors are listed; c stays open so that its server end is still there.
    ASSERT_EQ(c.roundtrip(make_request("GET", "/auth/token")).status, 200);
    int listeners = 0, accepted = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // Files, pipes and the like fail here and are skipped.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
        if (ss.ss_family != AF_INET6 && ss.ss_family != AF_INET) continue;
        const auto port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        // The client's end of c lives in this process too, but its local port is another one; the
        // server's port is only its remote side, so it drops out.
        if (port != srv.port()) continue;
        // The server starts helper programs such as dns-sd. A socket they inherited would keep the
        // port taken after the server has ended.
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        // A listening socket has no peer, so a failing getpeername tells the listener from the
        // accepted connection.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
            ++listeners;
            EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_REUSEADDR), 1);
            // With SO_REUSEPORT a second instance could bind the same port; without it the bind
            // fails, and the scan moves on to the next port.
            EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_REUSEPORT), 0);
        } else {
            ++accepted;
            EXPECT_EQ(sockopt(fd, IPPROTO_TCP, TCP_NODELAY), 1);
            EXPECT_EQ(sockopt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        }
    }
    EXPECT_EQ(listeners, 1);
    EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace quor::companion
