// The companion server against clients that misbehave, over real HTTP on 127.0.0.1 with the
// server as the application runs it (the shared event loop and its threads): framing that
// leaves a body's length in doubt, trickled bodies, floods of connections cut by every
// deadline, a full descriptor table, and blocking routes that must not hold the event loop.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "flood_support.h"
#include "h2_frames.h"
#include "http_test_support.h"
#include "support/paths.h"
#include "support/process.h"
#include "testlib/eventually.h"
#include "testlib/recording_app.h"
#include "testlib/temp_home.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;
using test::big_route;
using test::Conn;
using test::fetch;
using test::make_request;
using test::RunningServer;

const std::string kToken = std::string(64, 'e');
const std::string kBearer = "Authorization: Bearer " + kToken;

class ServerLimitsTest : public test::ServerStateTest {
protected:
    ServerLimitsTest() : ServerStateTest(kToken) {}
};

TEST_F(ServerLimitsTest, BodiesOfDoubtfulLengthAreRefusedAndNothingBehindThemIsServed) {
    RunningServer srv(state);
    // Each head is followed by what would be a second request if the body were taken as empty.
    const std::string smuggled = "GET /auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::vector<std::string> encodings = {
        "Transfer-Encoding: gzip",
        "Transfer-Encoding: chunked, gzip",
        "Transfer-Encoding: identity",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
        "Transfer-Encoding: chunked\r\nContent-Length: " + std::to_string(smuggled.size()),
    };
    for (const auto& te : encodings) {
        Conn c(srv.port());
        c.send("POST /folders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer + "\r\nContent-Type: application/json\r\n" +
               te + "\r\n\r\n" + smuggled);
        auto r = c.read(20s);
        EXPECT_EQ(r.status, 400) << te;
        EXPECT_EQ(r.header("connection"), "close") << te;
        EXPECT_TRUE(c.closed_by_peer()) << te << ": nothing after the refusal";
    }
    {
        Conn c(srv.port());
        c.send("POST /folders HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
        EXPECT_EQ(c.read(20s).status, 400);
    }
    EXPECT_TRUE(app->events_named("debug-log").empty()) << "refused before any layer";
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Quorvantis"));
}

TEST_F(ServerLimitsTest, AbsoluteFormTargetsAreRoutedByTheirPath) {
    RunningServer srv(state);
    const std::string origin = "http://127.0.0.1:" + std::to_string(srv.port());
    struct Case {
        std::string target;
        int status;
    };
    const std::vector<Case> cases = {
        {origin + "/auth/token", 200},
        {"HTTP://localhost/files?token=" + kToken, 200},
        {origin + "/files", 401},
        {origin, 404},
        {"http://rebind.attacker.example/auth/token", 403},  // its authority is its Host
    };
    for (const auto& c : cases) {
        Conn conn(srv.port());
        auto r = conn.roundtrip("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(r.status, c.status) << c.target;
    }
    std::vector<test::Event> logged;
    for (const auto& e : app->events_named("debug-log"))
        if (e.payload.value("type", "") == "request") logged.push_back(e);
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0].payload["path"], "/auth/token");
    EXPECT_EQ(logged[1].payload["path"], "/files");
    EXPECT_EQ(logged[1].payload["auth_ok"], true);
}

TEST_F(ServerLimitsTest, ByteOrderMarkedJsonIsMalformedJson) {
    RunningServer srv(state);
    auto r = fetch(srv.port(), "POST", "/folders", {kBearer, "Content-Type: application/json"},
                   "\xEF\xBB\xBF{\"name\":\"Project\"}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON", 0), 0u) << r.body;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Quorvantis" / "Project"));
}

TEST_F(ServerLimitsTest, AChunkedBodySentAByteAtATimeIsReadWhole) {
    RunningServer srv(state);
    Conn c(srv.port());
    c.send("POST /folders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (char b : std::string("11\r\n{\"name\":\"Slowly\"}\r\n0\r\n\r\n")) {
        c.send(std::string(1, b));
        std::this_thread::sleep_for(2ms);
    }
    auto r = c.read(20s);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Quorvantis" / "Slowly"));
}

TEST_F(ServerLimitsTest, ATrickledBodyIsCutOnceItFallsBelowTheMinimumRate) {
    ServerOptions o;
    o.limits.body_grace = 500ms;
    o.limits.min_body_rate = 1000;  // bytes a second; the pause between pieces stays far inside io_timeout
    RunningServer srv(state, o);
    Conn c(srv.port());
    c.send("POST /folders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer +
           "\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n");
    bool cut = false;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!cut && std::chrono::steady_clock::now() < until) {
        if (!c.send(" ") || c.closed_by_peer(100ms)) cut = true;  // about 10 bytes a second
    }
    EXPECT_TRUE(cut);
    // A body at a healthy pace still goes through.
    auto ok = fetch(srv.port(), "POST", "/folders", {kBearer, "Content-Type: application/json"},
                    R"({"name":"Paced"})" + std::string(4000, ' '));
    EXPECT_EQ(ok.status, 200) << ok.body;
}

// A Blocking route that waits until released, counting how many run at once.
TEST_F(ServerLimitsTest, BlockingRoutesRunOnTheBoundedPoolAndNeverHoldTheEventLoop) {
    auto gate = std::make_shared<test::Gate>();
    ServerOptions o;
    o.pool_threads = 3;
    o.extra_routes = [gate](http::Router& r) {
        r.add({"GET", "/wait", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
               [gate](http::Request&) { return gate->pass(); }});
    };
    RunningServer srv(state, o);
    std::vector<std::unique_ptr<Conn>> waiting;
    for (int i = 0; i < 12; ++i) {
        waiting.push_back(std::make_unique<Conn>(srv.port()));
        ASSERT_TRUE(waiting.back()->send(make_request("GET", "/wait")));
    }
    {
        std::unique_lock lock(gate->mu);
        ASSERT_TRUE(gate->cv.wait_for(lock, 20s, [&] { return gate->running == 3; }));
    }
    // Twelve requests wait on blocking work; the event loop answers everyone else meanwhile.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(fetch(srv.port(), "GET", "/auth/token").status, 200);
    {
        std::lock_guard lock(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    for (auto& c : waiting) EXPECT_EQ(c->read(20s).body, "passed");
    EXPECT_EQ(gate->most, 3) << "no more at once than the pool has threads";
}

// Requests queued behind a held pool thread whose clients then go: their work never runs. A
// client that pipelines its next request meanwhile is still there, and keeps it.
// An answer the client takes a little at a time: once its grace is over and it falls below the
// minimum rate, the connection ends; one taken at the rate goes out whole.
TEST_F(ServerLimitsTest, AnAnswerTakenBelowTheMinimumRateIsCut) {
    constexpr std::size_t kAnswer = 1 << 20;
    ServerOptions o;
    o.limits.min_answer_rate = 64 * 1024;
    o.limits.answer_grace = 300ms;
    o.extra_routes = [](http::Router& r) { r.add(big_route("/big", kAnswer)); };
    RunningServer srv(state, o);
    const test::Download slow = test::slow_h1(srv.port(), "/big", "", kAnswer, 16 * 1024);
    EXPECT_FALSE(slow.whole);
    EXPECT_LT(slow.got, kAnswer / 4);
    const test::Download steady = test::slow_h1(srv.port(), "/big", "", kAnswer, 256 * 1024);
    EXPECT_TRUE(steady.whole) << steady.got << " bytes";
}

// A client that resets while its request waits gives it up: work that only reads is skipped and
// an Async route learns of it, while work that changes state runs once its request is whole. A
// client that half-closes or closes after its request has only ended its sending: its work runs
// (and a half-closed client reads its answer).
TEST_F(ServerLimitsTest, AClientThatResetsCancelsWhatOnlyReadsAndAHalfCloseIsNoHangUp) {
    auto gate = std::make_shared<test::Gate>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    // Async requests whose cancel tokens fired, answered then.
    struct Waiting {
        std::atomic<int> cancelled{0};
        std::mutex mu;
        std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> calls;
        void add(std::stop_token token, http::Reply reply) {
            std::function<void()> on_cancel = [this, reply = std::move(reply)] {
                ++cancelled;
                reply(http::Response::empty(499));
            };
            std::lock_guard lock(mu);
            calls.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(token, std::move(on_cancel)));
        }
    };
    auto waiting = std::make_shared<Waiting>();
    ServerOptions o;
    o.pool_threads = 1;
    o.extra_routes = [gate, ran, waiting](http::Router& r) {
        r.add({"GET", "/held", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
               [gate](http::Request&) { return gate->pass(); }});
        auto counted = [ran](http::Request&) {
            ++*ran;
            return http::Response::text(200, "counted");
        };
        r.add({"GET", "/counted", http::Access::Open, http::Exec::Blocking, http::BodyKind::None, counted});
        r.add({"POST", "/counted", http::Access::Open, http::Exec::Blocking, http::BodyKind::Json, counted});
        // Answers only once its client has given it up.
        r.add({"GET", "/awaits", http::Access::Open, http::BodyKind::None,
               [waiting](http::Request& req, http::Reply reply) { waiting->add(req.cancel, std::move(reply)); }});
    };
    RunningServer srv(state, o);
    Conn holder(srv.port());
    holder.send(make_request("GET", "/held"));
    ASSERT_TRUE(gate->holds(1));  // the pool's one thread
    const std::string get = make_request("GET", "/counted");
    const std::string post = make_request("POST", "/counted", {"Content-Type: application/json"}, "{}");
    const std::string awaits = make_request("GET", "/awaits");
    std::vector<std::unique_ptr<Conn>> half_closed;
    for (const std::string& request : {get, post, awaits}) {
        Conn(srv.port()).send(request);  // and closes
        Conn resets(srv.port());
        resets.send(request);
        std::this_thread::sleep_for(50ms);
        resets.reset();
        if (request == awaits) continue;
        half_closed.push_back(std::make_unique<Conn>(srv.port()));
        half_closed.back()->send(request);
        half_closed.back()->half_close();
    }
    Conn pipelining(srv.port());
    pipelining.send(get + make_request("GET", "/auth/token"));
    std::this_thread::sleep_for(300ms);  // the server sees the clients go
    gate->release();
    EXPECT_EQ(holder.read().status, 200);
    EXPECT_EQ(pipelining.read().body, "counted");
    EXPECT_EQ(pipelining.read().status, 200) << "the request sent behind the first was kept";
    for (auto& c : half_closed) EXPECT_EQ(c->read().body, "counted") << "a half-closed client gets its answer";
    // GET: closed, half-closed, pipelined; POST: closed, reset, half-closed.
    EXPECT_TRUE(test::eventually([&] { return ran->load() == 6; })) << ran->load();
    EXPECT_EQ(waiting->cancelled.load(), 1) << "an Async route learns that its client reset";
}

// A client may pipeline its requests and half-close at once: it is owed every answer, in order,
// the connection ending after the last. The requests follow one that waits, so that the server
// sees the half-close while it works on the first, or come alone.
TEST_F(ServerLimitsTest, EveryRequestPipelinedBeforeAHalfCloseIsAnsweredInOrder) {
    constexpr int kFolders = 20;
    for (const bool behind_held : {true, false}) {
        SCOPED_TRACE(behind_held ? "behind a request that waits" : "alone");
        auto gate = std::make_shared<test::Gate>();
        ServerOptions o;
        o.extra_routes = [gate](http::Router& r) {
            r.add({"GET", "/held", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
                   [gate](http::Request&) { return gate->pass(); }});
        };
        RunningServer srv(state, o);
        const std::string prefix = behind_held ? "Behind " : "Alone ";
        std::string requests = behind_held ? make_request("GET", "/held") : "";
        for (int i = 0; i < kFolders; ++i)
            requests += make_request("POST", "/folders", {kBearer, "Content-Type: application/json"},
                                     R"({"name":")" + prefix + std::to_string(i) + R"("})");
        Conn c(srv.port());
        c.send(requests);
        c.half_close();
        if (behind_held) {
            ASSERT_TRUE(gate->holds(1));
            gate->release();
            EXPECT_EQ(c.read().body, "passed");
        }
        for (int i = 0; i < kFolders; ++i) {
            const test::HttpResponse r = c.read();
            ASSERT_EQ(r.status, 200) << "answer " << i;
            EXPECT_EQ(r.json().value("name", ""), prefix + std::to_string(i));
            EXPECT_EQ(r.header("connection") == "close", i == kFolders - 1) << "answer " << i;
        }
        EXPECT_TRUE(c.ended_within(20s));
        for (int i = 0; i < kFolders; ++i)
            EXPECT_TRUE(std::filesystem::is_directory(paths::workspace_root() / (prefix + std::to_string(i)))) << i;
    }
}

// Sends a little, stops, and so on: every kind of client the deadlines must cut, plus clients
// that hang up at the worst moment.
void hostile_client(std::uint16_t port, int kind, std::chrono::milliseconds hold) {
    Conn c(port);
    switch (kind % 7) {
        case 0:
            c.send("BAD REQUEST\r\n\r\n");
            break;
        case 1:
            c.send("GET /auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ");
            break;
        case 2:
            break;  // connects and says nothing
        case 3:
            c.send("POST /folders HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer +
                   "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"na");
            break;
        case 4:
            c.send(make_request("GET", "/flood"));  // a stream it never reads
            break;
        case 5:
            c.send("GET /auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            c.reset();
            return;
        case 6:
            c.send(make_request("GET", "/files", {kBearer}));
            c.reset();
            return;
    }
    std::this_thread::sleep_for(hold);  // past the server's deadlines
}

TEST_F(ServerLimitsTest, ThousandsOfConnectionsCutByEveryDeadlineWhileRequestsKeepBeingAnswered) {
    ServerOptions o;
    const auto deadline = test::kSanitized ? 1000ms : 200ms;
    o.limits.header_timeout = deadline;
    o.limits.io_timeout = deadline;
    o.limits.body_grace = deadline / 2;
    o.extra_routes = [](http::Router& r) { r.add(test::flood_route("/flood")); };
    RunningServer srv(state, o);
    constexpr int kAttackers = 8, kEach = test::kSanitized ? 100 : 500;
    std::atomic<bool> attacking{true};
    std::atomic<int> answered{0}, failed{0};
    std::thread checker([&] {
        while (attacking) {
            const auto r = fetch(srv.port(), "GET", "/auth/token");
            (r.status == 200 ? answered : failed)++;
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::thread> attackers;
    for (int a = 0; a < kAttackers; ++a)
        attackers.emplace_back([&, a] {
            std::vector<std::thread> open;
            for (int i = 0; i < kEach; ++i) {
                open.emplace_back(hostile_client, srv.port(), a * kEach + i, deadline * 5 / 4);
                if (open.size() >= 16) {
                    for (auto& t : open) t.join();
                    open.clear();
                }
            }
            for (auto& t : open) t.join();
        });
    for (auto& t : attackers) t.join();
    attacking = false;
    checker.join();
    EXPECT_EQ(failed, 0) << answered << " answered";
    EXPECT_GT(answered, 0);
    auto after = fetch(srv.port(), "GET", "/files", {kBearer});
    EXPECT_EQ(after.status, 200);
}

// ---- held streams ----------------------------------------------------------------------------

// Lets this process hold `wanted` more descriptors; false when its hard limit is too low.
bool room_for_descriptors(rlim_t wanted) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur >= wanted) return true;
    if (rl.rlim_max < wanted) return false;
    rl.rlim_cur = rl.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

struct StreamFlood {
    int held = 0, refused = 0, other = 0;
    int checks = 0, failed_checks = 0;
    std::chrono::milliseconds slowest_check{0};
};

// Opens `attempts` connections from 127.0.0.1 that each ask for `target` and keep whatever they
// got open, while another client asks for the health status and the token every few
// milliseconds. The connections stay open until the function returns.
StreamFlood flood_streams(std::uint16_t port, int attempts, const std::string& target) {
    StreamFlood f;
    std::mutex mu;
    std::atomic<bool> flooding{true};
    std::thread checker([&] {
        for (int i = 0; flooding; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const auto r = fetch(port, "GET", i % 2 ? "/auth/token" : "/webcam/status");
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            std::lock_guard lock(mu);
            ++f.checks;
            if (r.status != 200) ++f.failed_checks;
            f.slowest_check = std::max(f.slowest_check, took);
            std::this_thread::sleep_for(5ms);
        }
    });
    constexpr int kThreads = 8;
    std::vector<std::vector<std::unique_ptr<Conn>>> kept(kThreads);
    std::vector<std::thread> openers;
    for (int t = 0; t < kThreads; ++t)
        openers.emplace_back([&, t] {
            for (int i = t; i < attempts; i += kThreads) {
                auto c = std::make_unique<Conn>(port);
                const auto r = c->roundtrip(make_request("GET", target), true);
                std::lock_guard lock(mu);
                (r.status == 200 ? f.held : r.status == 503 ? f.refused : f.other)++;
                kept[t].push_back(std::move(c));
            }
        });
    for (auto& t : openers) t.join();
    // A few more checks with every stream still open.
    for (int i = 0; i < 20; ++i) {
        std::lock_guard lock(mu);
        if (fetch(port, "GET", "/auth/token").status != 200) ++f.failed_checks;
    }
    flooding = false;
    checker.join();
    std::printf("[ figures  ] %d stream requests: %d held, %d refused; %d health and token checks, slowest %lld ms\n",
                attempts, f.held, f.refused, f.checks, static_cast<long long>(f.slowest_check.count()));
    return f;
}

const std::string kBuildStream = "/build/stream?token=" + kToken;

TEST_F(ServerLimitsTest, ThousandsOfHeldStreamsFromOneClientLeaveRoomForEveryoneElse) {
    if (!room_for_descriptors(3 * 4200 + 1024)) GTEST_SKIP() << "the descriptor limit is too low for the flood";
    RunningServer srv(state);
    const int attempts = test::kSanitized ? 1000 : 4200;
    const StreamFlood f = flood_streams(srv.port(), attempts, kBuildStream);
    EXPECT_EQ(f.held, int(http::kStreamsPerClient)) << "one client holds its share of streams and no more";
    EXPECT_EQ(f.refused, attempts - f.held);
    EXPECT_EQ(f.other, 0);
    EXPECT_EQ(f.failed_checks, 0) << f.checks << " checks";
    EXPECT_GT(f.checks, 0);
}

TEST_F(ServerLimitsTest, EveryKindOfStreamCountsTowardsOneShareThatAClosedStreamGivesBack) {
    ServerOptions o;
    o.limits.max_streams_per_client = 3;
    o.extra_routes = [](http::Router& r) { r.add(test::flood_route("/flood", http::Access::Stream)); };
    RunningServer srv(state, o);
    std::vector<std::unique_ptr<Conn>> open;
    for (const std::string& target : {kBuildStream, kBuildStream, std::string("/flood")}) {
        open.push_back(std::make_unique<Conn>(srv.port()));
        EXPECT_EQ(open.back()->roundtrip(make_request("GET", target), true).status, 200) << target;
    }
    for (const std::string& target : {kBuildStream, std::string("/flood")}) {
        Conn over(srv.port());
        auto r = over.roundtrip(make_request("GET", target));
        EXPECT_EQ(r.status, 503) << target;
        EXPECT_EQ(r.json(), nlohmann::json({{"error", "Too many open streams"}}));
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_TRUE(over.closed_by_peer(5s)) << "a refused stream frees its connection";
    }
    open.pop_back();  // the flood's viewer hangs up
    // Its place comes back once the server has seen it go; a refused token takes none for long.
    std::unique_ptr<Conn> again;
    for (int i = 0; i < 100; ++i) {
        const int refused = fetch(srv.port(), "GET", "/build/stream?token=wrong").status;
        EXPECT_TRUE(refused == 503 || refused == 401) << refused;
        again = std::make_unique<Conn>(srv.port());
        if (again->roundtrip(make_request("GET", kBuildStream), true).status == 200) break;
        again.reset();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(again) << "the place of a closed stream is given back";
}

TEST_F(ServerLimitsTest, StreamsOfAllClientsTogetherStayWithinTheTotal) {
    ServerOptions o;
    o.limits.max_streams = 4;
    o.limits.max_streams_per_client = 3;
    RunningServer srv(state, o);
    std::vector<std::unique_ptr<Conn>> open;
    auto ask = [&](const char* from) {
        open.push_back(std::make_unique<Conn>(srv.port(), 0, from));
        return open.back()->roundtrip(make_request("GET", kBuildStream), true).status;
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("127.0.0.1"), 200);
    EXPECT_EQ(ask("127.0.0.1"), 503) << "its own share is full";
    EXPECT_EQ(ask("127.0.0.2"), 200) << "another client has room in the total";
    EXPECT_EQ(ask("127.0.0.3"), 503) << "the total is full";
    EXPECT_EQ(fetch(srv.port(), "GET", "/auth/token").status, 200);
}

// ---- making room: who gives way -----------------------------------------------------------------

// Larger than the system buffers between server and client take at once, and read for two
// seconds: the answer is still on its way while others come.
constexpr std::size_t kDownload = 6 * 1024 * 1024, kDownloadRate = kDownload / 2;

// A full server closes a connection to make room for every newcomer. Empty connections come
// from the downloading client's own address and from another, 200 a second: the server is full
// again within a third of a second, many times before the download ends.
TEST_F(ServerLimitsTest, AFloodOfEmptyConnectionsLeavesASlowDownloadAlone) {
    const std::size_t size = kDownload, rate = kDownloadRate;
    ServerOptions o;
    o.limits.max_connections = 64;
    o.extra_routes = [size](http::Router& r) { r.add(big_route("/big", size)); };
    RunningServer srv(state, o);
    for (const bool h2 : {false, true}) {
        std::atomic<bool> stop{false};
        std::thread near([&] { test::flood_empty(srv.port(), "127.0.0.1", 10ms, stop); });
        std::thread far([&] { test::flood_empty(srv.port(), "127.0.0.2", 10ms, stop); });
        int newcomers = 0, answered = 0;
        std::thread checker([&] {
            while (!stop) {
                Conn c(srv.port(), 0, "127.0.0.3");
                ++newcomers;
                answered += c.roundtrip(make_request("GET", "/auth/token")).status == 200;
                std::this_thread::sleep_for(50ms);
            }
        });
        const test::Download d =
            h2 ? test::slow_h2(srv.port(), "/big", "", size, rate) : test::slow_h1(srv.port(), "/big", "", size, rate);
        stop = true;
        for (auto* t : {&near, &far, &checker}) t->join();
        EXPECT_TRUE(d.whole) << (h2 ? "HTTP/2" : "HTTP/1.1") << ": " << d.got << " of " << size << " bytes";
        EXPECT_EQ(answered, newcomers) << (h2 ? "HTTP/2" : "HTTP/1.1");
    }
}

// Connections that ask for something now and then have made progress more recently than one that
// never spoke, but less recently than a download that is moving: they give way before it.
TEST_F(ServerLimitsTest, ConnectionsThatAskNowAndThenGiveWayBeforeAMovingDownload) {
    const std::size_t size = kDownload, rate = kDownloadRate;
    constexpr int kAskers = 10;
    ServerOptions o;
    o.limits.max_connections = kAskers + 1;  // the download and the askers fill the server
    o.extra_routes = [size](http::Router& r) { r.add(big_route("/big", size)); };
    RunningServer srv(state, o);
    for (const bool h2 : {false, true}) {
        std::atomic<bool> stop{false};
        std::atomic<int> closed{0}, newcomers{0};
        std::vector<std::thread> askers;
        for (int i = 0; i < kAskers; ++i)
            askers.emplace_back([&, i] {
                std::this_thread::sleep_for(i * 100ms);  // spread over the period
                while (!stop) {
                    Conn c(srv.port());
                    while (!stop && c.roundtrip(make_request("HEAD", "/auth/token"), true).status == 200)
                        std::this_thread::sleep_for(1s);
                    if (!stop) ++closed;
                }
            });
        std::this_thread::sleep_for(100ms);
        std::thread crowd([&] {
            while (!stop) {
                fetch(srv.port(), "GET", "/auth/token");
                ++newcomers;
                std::this_thread::sleep_for(20ms);
            }
        });
        const test::Download d =
            h2 ? test::slow_h2(srv.port(), "/big", "", size, rate) : test::slow_h1(srv.port(), "/big", "", size, rate);
        stop = true;
        crowd.join();
        for (auto& t : askers) t.join();
        EXPECT_TRUE(d.whole) << (h2 ? "HTTP/2" : "HTTP/1.1") << ": " << d.got << " of " << size << " bytes";
        EXPECT_GT(closed, 0) << "the askers made room for " << newcomers << " newcomers";
    }
}

// How many of `conns` the server closes within `within`, once `enough` of them are closed.
int closed_of(std::vector<std::unique_ptr<Conn>>& conns, int enough, std::chrono::milliseconds within) {
    std::vector<bool> gone(conns.size());
    int n = 0;
    for (const auto until = std::chrono::steady_clock::now() + within;
         n < enough && std::chrono::steady_clock::now() < until;)
        for (std::size_t i = 0; i < conns.size(); ++i)
            if (!gone[i] && conns[i]->closed_by_peer(20ms)) gone[i] = true, ++n;
    return n;
}

// One peer's connections can only push out its own, or those of a peer that holds more: never
// those of a peer that asks (a request in flight) and holds fewer, however long its other
// connections have been idle.
TEST_F(ServerLimitsTest, APeerThatHoldsTheMostConnectionsMakesRoomFromItsOwn) {
    const auto options = [](std::shared_ptr<test::Gate> gate) {
        ServerOptions o;
        o.limits.max_connections = 6;
        o.pool_threads = 8;
        o.extra_routes = [gate](http::Router& r) {
            r.add({"GET", "/held", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
                   [gate](http::Request&) { return gate->pass(); }});
        };
        return o;
    };
    auto idle = [](std::uint16_t port, const char* from) {
        auto c = std::make_unique<Conn>(port, 0, from);
        EXPECT_EQ(c->roundtrip(make_request("HEAD", "/auth/token"), true).status, 200) << from;
        return c;
    };
    auto held = [](std::uint16_t port, const char* from) {
        auto c = std::make_unique<Conn>(port, 0, from);
        c->send(make_request("GET", "/held"));
        return c;
    };
    {
        auto gate = std::make_shared<test::Gate>();
        RunningServer srv(state, options(gate));
        std::vector<std::unique_ptr<Conn>> other, mine;
        other.push_back(idle(srv.port(), "127.0.0.2"));  // idle longest
        other.push_back(held(srv.port(), "127.0.0.2"));  // its peer asks
        ASSERT_TRUE(gate->holds(1));
        for (int i = 0; i < 4; ++i) mine.push_back(idle(srv.port(), "127.0.0.1"));  // the server is full
        mine.push_back(idle(srv.port(), "127.0.0.1"));
        auto third = idle(srv.port(), "127.0.0.3");
        EXPECT_EQ(closed_of(mine, 2, 5s), 2) << "the newcomers pushed out two of the biggest holder's";
        EXPECT_EQ(closed_of(other, 1, 300ms), 0) << "the smaller holder kept its connections";
        gate->release();
        EXPECT_EQ(other[1]->read().status, 200);
    }
    {
        // The biggest holder's connections are all at work: its newcomer finds no room, though the
        // other peer's idle connection waits on nothing.
        auto gate = std::make_shared<test::Gate>();
        RunningServer srv(state, options(gate));
        std::vector<std::unique_ptr<Conn>> other, mine;
        other.push_back(idle(srv.port(), "127.0.0.2"));
        other.push_back(held(srv.port(), "127.0.0.2"));
        for (int i = 0; i < 4; ++i) mine.push_back(held(srv.port(), "127.0.0.1"));
        ASSERT_TRUE(gate->holds(5));
        Conn refused(srv.port());
        EXPECT_EQ(refused.roundtrip(make_request("GET", "/auth/token")).status, 0);
        EXPECT_EQ(closed_of(other, 1, 300ms), 0) << "the smaller holder kept its connections";
        Conn third(srv.port(), 0, "127.0.0.3");
        EXPECT_EQ(third.roundtrip(make_request("GET", "/auth/token")).status, 200) << "a peer that holds less has room";
        EXPECT_EQ(closed_of(other, 1, 5s), 1) << "made by the idle peer that holds more than the newcomer";
        gate->release();
        for (auto& c : mine) EXPECT_EQ(c->read().status, 200);
    }
}

// ---- a full descriptor table, in a child process with its own limit --------------------------

constexpr const char* kChildVar = "QUOR_DESCRIPTOR_CHILD";

// Not a test of its own: the body of the child process that the test below starts. It lowers
// its descriptor limit as told, runs the server and reports its port and the limit in force.
TEST(ServerDescriptorChild, Serve) {
    const char* limits = std::getenv(kChildVar);
    if (!limits) GTEST_SKIP() << "runs only as the child of ServerDescriptors";
    unsigned long soft = 0, hard = 0;
    ASSERT_EQ(std::sscanf(limits, "%lu:%lu", &soft, &hard), 2);
    rlimit rl{soft, hard};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    test::TempHome home;
    auto state = CompanionState::create_for_test(kToken);
    ServerOptions o;
    // Clients that stop would hold their descriptors for minutes: only making room frees them.
    o.limits.header_timeout = 120s;
    o.limits.io_timeout = 120s;
    o.limits.body_grace = 120s;
    RunningServer srv(state, o);
    ::getrlimit(RLIMIT_NOFILE, &rl);
    std::printf("port=%u limit=%lu\n", unsigned(srv.port()), static_cast<unsigned long>(rl.rlim_cur));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

struct Child {
    proc::Child process;
    std::uint16_t port = 0;
    unsigned long limit = 0;
};

Child start_child(const std::string& limits) {
    proc::Options o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ServerDescriptorChild.Serve"};
    o.env_set[kChildVar] = limits;
    o.stdin_pipe = true;
    o.stderr_mode = proc::Options::Out::Inherit;
    Child c;
    auto spawned = proc::Child::spawn(o);
    if (!spawned.ok()) return c;
    c.process = std::move(*spawned);
    while (auto line = c.process.read_line_stdout()) {
        unsigned port = 0;
        if (std::sscanf(line->c_str(), "port=%u limit=%lu", &port, &c.limit) == 2) {
            c.port = static_cast<std::uint16_t>(port);
            break;
        }
    }
    return c;
}

TEST(ServerDescriptors, TheSoftLimitIsRaisedToTheHardOne) {
    Child child = start_child("256:4096");
    ASSERT_NE(child.port, 0);
    EXPECT_EQ(child.limit, 4096u);
}

TEST(ServerDescriptors, AFullServerClosesItsOldestIdleConnectionForANewClient) {
    // 256 descriptors and no room to raise them: at most 128 connections.
    Child child = start_child("256:256");
    ASSERT_NE(child.port, 0);
    EXPECT_EQ(child.limit, 256u);
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<Conn>(child.port));
        idle.back()->send("GET /auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // and never the end
    }
    for (int round = 0; round < 3; ++round) {
        Conn fresh(child.port);
        auto r = fresh.roundtrip(make_request("GET", "/auth/token"));
        EXPECT_EQ(r.status, 200) << "round " << round;
    }
    EXPECT_TRUE(idle.front()->closed_by_peer(5s)) << "the oldest idle client made room";
    EXPECT_FALSE(idle.back()->closed_by_peer(500ms)) << "the newest kept its connection";
}

TEST(ServerDescriptors, HttpTwoClientsThatStopAreClosedToMakeRoomForANewClient) {
    Child child = start_child("256:256");  // at most 128 connections
    ASSERT_NE(child.port, 0);
    const std::string folder = test::H2Frames::block(
        "POST", "/folders", "127.0.0.1",
        {{"authorization", "Bearer " + kToken}, {"content-type", "application/json"}, {"content-length", "100"}});
    std::vector<std::unique_ptr<test::H2Frames>> stopped;
    for (int i = 0; i < 140; ++i) {
        auto c = std::make_unique<test::H2Frames>(child.port);
        switch (i % 3) {
            case 0:  // silent after one answer, its settings never acknowledged
                c->preface();
                c->get(1, "/nope");
                break;
            case 1:  // never opens its window
                c->preface({{test::H2Frames::kInitialWindowSize, 0}});
                c->get(1, "/auth/token");
                c->ack_settings();
                break;
            case 2:  // half a body
                c->preface();
                c->ack_settings();
                c->headers(1, folder, false);
                c->data(1, std::string(50, ' '));
                break;
        }
        stopped.push_back(std::move(c));
        // The first stops well before the rest, whose order is the server's to see.
        if (i == 0) std::this_thread::sleep_for(300ms);
    }
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(fetch(child.port, "GET", "/auth/token").status, 200) << "round " << round;
        test::H2Frames fresh(child.port);
        fresh.preface();
        fresh.get(1, "/auth/token");
        EXPECT_EQ(fresh.status(1), 200) << "round " << round;
        // Not after a deadline (they are minutes here): room is made at once.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "round " << round;
    }
    EXPECT_TRUE(stopped.front()->ended_within(5s)) << "the client that stopped first made room";
}

TEST(ServerDescriptors, HeldStreamsUnderALowDescriptorLimitLeaveRoomForEveryoneElse) {
    if (!room_for_descriptors(4200 + 1024)) GTEST_SKIP() << "the descriptor limit is too low for the flood";
    Child child = start_child("256:256");
    ASSERT_NE(child.port, 0);
    const StreamFlood f = flood_streams(child.port, test::kSanitized ? 1000 : 4200, kBuildStream);
    EXPECT_EQ(f.held, int(http::kStreamsPerClient));
    EXPECT_EQ(f.other, 0);
    EXPECT_EQ(f.failed_checks, 0) << f.checks << " checks";
}

}  // namespace
}  // namespace quor::companion
