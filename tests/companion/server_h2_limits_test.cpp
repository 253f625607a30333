// The connection rules over HTTP/2, against a client of raw frames that does what no library
// would: falls silent after one answer, never opens its window, trickles or half-sends a body,
// resets every stream at once, floods CONTINUATION frames; and the rules both protocols share:
// the exact head limit, a client gone before its first byte, work that throws.
#include <dirent.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "h2_frames.h"
#include "http_test_support.h"
#include "testlib/eventually.h"
#include "support/runtime.h"
#include "companion/http/work_pool.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;
using test::big_route;
using test::Conn;
using test::H2Frames;
using test::RunningServer;

const std::string kToken = std::string(64, 'c');
const std::string kBearer = "Bearer " + kToken;

class ServerH2LimitsTest : public test::ServerStateTest {
protected:
    ServerH2LimitsTest() : ServerStateTest(kToken) {}
};

// Bytes the allocator has handed out and not had back, once they stop changing.
std::size_t heap_in_use() {
    std::size_t last = 0;
    for (int i = 0; i < 50; ++i) {
        const struct mallinfo2 m = mallinfo2();
        const std::size_t now = m.uordblks + m.hblkhd;
        if (i > 0 && now == last) return now;
        last = now;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// Each of these clients stops at some point and waits for nothing; the server must end each
// connection by its deadlines alone.
TEST_F(ServerH2LimitsTest, ClientsThatStopAreCutByTheDeadlines) {
    ServerOptions o;
    o.limits.header_timeout = 300ms;
    o.limits.io_timeout = 300ms;
    o.limits.body_grace = 300ms;
    RunningServer srv(state, o);
    const std::string folder =
        H2Frames::block("POST", "/folders", "127.0.0.1",
                        {{"authorization", kBearer}, {"content-type", "application/json"}, {"content-length", "100"}});
    struct Case {
        const char* what;
        std::function<void(H2Frames&)> act;
    };
    const std::vector<Case> cases = {
        {"silent after its answer, its settings never acknowledged",
         [](H2Frames& c) {
             c.preface();
             c.get(1, "/nope");
             EXPECT_EQ(c.status(1), 404);
         }},
        {"never opens its window",
         [](H2Frames& c) {
             c.preface({{H2Frames::kInitialWindowSize, 0}});
             c.get(1, "/auth/token");
             c.ack_settings();
             EXPECT_EQ(c.status(1), 200) << "the head goes out, the body waits for window";
         }},
        {"sends half a body",
         [&](H2Frames& c) {
             c.preface();
             c.ack_settings();
             c.headers(1, folder, false);
             c.data(1, std::string(50, ' '));
             EXPECT_EQ(c.status(1), 400) << "cut by the body rules";
         }},
        {"sends half a head",
         [](H2Frames& c) {
             c.preface();
             c.ack_settings();
             c.headers(1, H2Frames::block("GET", "/auth/token"), true, false);
         }},
        {"sends only the preface", [](H2Frames& c) { c.preface(); }},
    };
    for (const auto& k : cases) {
        H2Frames c(srv.port());
        k.act(c);
        EXPECT_TRUE(c.ended_within(10s)) << k.what;
    }
}

TEST_F(ServerH2LimitsTest, AStalledStreamIsResetWhileItsConnectionServesOn) {
    auto gate = std::make_shared<test::Gate>();
    ServerOptions o;
    o.limits.io_timeout = 300ms;
    o.extra_routes = [gate](http::Router& r) {
        r.add(big_route("/big", 200 * 1024));
        r.add({"GET", "/held", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
               [gate](http::Request&) { return gate->pass(); }});
    };
    RunningServer srv(state, o);
    H2Frames c(srv.port());
    c.preface({{H2Frames::kInitialWindowSize, 0}});
    c.ack_settings();
    c.get(1, "/big");   // its window never opens
    c.get(3, "/held");  // work the server owes meanwhile
    ASSERT_TRUE(gate->holds(1));
    for (int i = 0; i < 100 && !c.reset_code(1); ++i) c.next(100ms);
    EXPECT_EQ(c.reset_code(1), 8u) << "the stalled stream is cancelled";
    gate->release();
    c.window_update(3, 1 << 20);
    EXPECT_EQ(c.status(3), 200);
    EXPECT_EQ(c.body(3), "passed") << "the connection served on";
}

TEST_F(ServerH2LimitsTest, AnswersNobodyReadsAreFreedAtTheDeadline) {
    if (test::kSanitized) GTEST_SKIP() << "the allocator's figures are the sanitizer's";
    ServerOptions o;
    o.limits.io_timeout = 500ms;
    o.extra_routes = [](http::Router& r) { r.add(big_route("/big", 256 * 1024)); };
    RunningServer srv(state, o);
    const std::size_t before = heap_in_use();
    std::vector<std::unique_ptr<H2Frames>> clients;
    for (int i = 0; i < 4; ++i) {
        auto c = std::make_unique<H2Frames>(srv.port());
        c->preface({{H2Frames::kInitialWindowSize, 0}});
        c->ack_settings();
        for (int s = 0; s < 50; ++s) c->get(1 + 2 * s, "/big");
        clients.push_back(std::move(c));
    }
    for (auto& c : clients) EXPECT_TRUE(c->ended_within(10s)) << "every stream stalled: the connection is closed";
    const std::size_t after = heap_in_use();
    EXPECT_LT(after, before + 8 * 1024 * 1024) << before << " bytes before, " << after << " after 50 MB of answers";
}

TEST_F(ServerH2LimitsTest, APlaceIsFreeOnlyWhenItsHandlerEndsAndResetWorkNeverStarts) {
    auto gate = std::make_shared<test::Gate>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    ServerOptions o;
    o.pool_threads = 1;
    o.limits.h2_max_streams = 4;
    o.extra_routes = [gate, ran](http::Router& r) {
        r.add({"GET", "/held", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
               [gate, ran](http::Request&) {
                   ++*ran;
                   return gate->pass();
               }});
    };
    RunningServer srv(state, o);
    H2Frames c(srv.port());
    c.preface();
    c.ack_settings();
    for (int s = 1; s <= 7; s += 2) c.get(s, "/held");  // four places: one runs, three queue
    ASSERT_TRUE(gate->holds(1));
    for (int s = 1; s <= 7; s += 2) c.rst(s);
    c.get(9, "/auth/token");
    EXPECT_EQ(c.status(9), -1) << "every place is still taken by work owed";
    EXPECT_EQ(c.reset_code(9), 7u) << "REFUSED_STREAM";
    gate->release();
    std::int32_t answered = 0;
    for (std::int32_t id = 11; id < 211 && !answered; id += 2) {
        c.get(id, "/auth/token");
        if (c.status(id) == 200) answered = id;
        else std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(answered, 0) << "the places came back once the handler ended";
    EXPECT_EQ(ran->load(), 1) << "work queued for streams the client reset never ran";
}

// Reads whatever frames come until none has come for `quiet`.
void read_until_quiet(H2Frames& c, std::chrono::milliseconds quiet = 300ms) {
    while (c.next(quiet)) {
    }
}

// Clients that open no window for their answers: the server holds no more of them than its
// budgets, refuses what is over the server's, and makes no more answers for a connection that
// holds its own budget's worth until that connection takes them.
TEST_F(ServerH2LimitsTest, AnswersNobodyTakesStayWithinTheBudgets) {
    constexpr std::size_t kAnswer = 200 * 1024;
    constexpr int kClients = 4, kStreams = 20;
    ServerOptions o;
    o.limits.max_answer_bytes = 5 * kAnswer;
    o.limits.max_answer_bytes_per_connection = 2 * kAnswer;
    o.limits.answer_grace = 60s;  // the rate has a test of its own
    o.answers = std::make_shared<http::AnswerBudget>(o.limits.max_answer_bytes);
    o.extra_routes = [](http::Router& r) { r.add(big_route("/big", kAnswer)); };
    RunningServer srv(state, o);
    std::atomic<bool> watching{true};
    std::atomic<std::size_t> most{0};
    std::thread watcher([&] {
        while (watching) {
            most = std::max(most.load(), o.answers->held());
            std::this_thread::sleep_for(1ms);
        }
    });
    // One client after another: what each is answered depends only on what those before hold.
    struct Expected {
        int held, refused, waiting;
    };
    const Expected expected[kClients] = {
        {2, 0, kStreams - 2},  // its connection's budget is full: the rest wait
        {2, 0, kStreams - 2},
        {1, kStreams - 1, 0},  // the server's budget is full: the rest are refused
        {0, kStreams, 0},
    };
    std::vector<std::unique_ptr<H2Frames>> clients;
    for (int i = 0; i < kClients; ++i) {
        auto c = std::make_unique<H2Frames>(srv.port());
        c->preface({{H2Frames::kInitialWindowSize, 0}});
        c->ack_settings();
        for (std::int32_t id = 1; id < 2 * kStreams; id += 2) c->get(id, "/big");
        read_until_quiet(*c, test::kSanitized ? 1000ms : 300ms);
        Expected got{0, 0, 0};
        for (std::int32_t id = 1; id < 2 * kStreams; id += 2) {
            const int status = c->status(id, 0ms);
            got.held += status == 200;
            got.refused += status == 503;
            got.waiting += status == 0;
        }
        EXPECT_EQ(got.held, expected[i].held) << "client " << i;
        EXPECT_EQ(got.refused, expected[i].refused) << "client " << i;
        EXPECT_EQ(got.waiting, expected[i].waiting) << "client " << i;
        clients.push_back(std::move(c));
    }
    EXPECT_LE(most.load(), o.limits.max_answer_bytes);

    // The first client opens its windows: what it holds goes out, and what waited is made.
    H2Frames& first = *clients.front();
    first.settings({{H2Frames::kInitialWindowSize, 1 << 20}});
    first.window_update(0, 64 * 1024 * 1024);
    std::map<std::int32_t, std::size_t> got;
    std::set<std::int32_t> ended;
    while (ended.size() < std::size_t(kStreams)) {
        const auto f = first.next();
        if (!f) break;
        if (f->type == H2Frames::DATA) got[f->stream] += f->payload.size();
        const bool end =
            (f->type == H2Frames::DATA || f->type == H2Frames::HEADERS) && (f->flags & H2Frames::END_STREAM);
        if (f->stream != 0 && (end || f->type == H2Frames::RST_STREAM)) ended.insert(f->stream);
    }
    int whole = 0, busy = 0;
    for (std::int32_t id = 1; id < 2 * kStreams; id += 2) {
        whole += first.status(id, 0ms) == 200 && got[id] == kAnswer;
        busy += first.status(id, 0ms) == 503;
    }
    EXPECT_EQ(whole, kStreams) << "the streams that waited were answered once there was room; 503: " << busy;
    EXPECT_LE(most.load(), o.limits.max_answer_bytes);

    clients.clear();
    for (int i = 0; i < 100 && o.answers->held() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(o.answers->held(), 0u) << "the answers of closed connections were let go";
    watching = false;
    watcher.join();
}

// HTTP/1.1 holds one answer a connection, counted in the same server budget.
TEST_F(ServerH2LimitsTest, HttpOneAnswersNobodyReadsStayWithinTheServerBudget) {
    constexpr std::size_t kAnswer = 6 * 1024 * 1024;  // more than a socket's buffers take
    ServerOptions o;
    o.limits.max_answer_bytes = 2 * kAnswer;
    o.answers = std::make_shared<http::AnswerBudget>(o.limits.max_answer_bytes);
    o.extra_routes = [](http::Router& r) { r.add(big_route("/big", kAnswer)); };
    RunningServer srv(state, o);
    std::vector<std::unique_ptr<Conn>> readers;
    for (int i = 0; i < 5; ++i) {
        readers.push_back(std::make_unique<Conn>(srv.port(), 4096));
        readers.back()->send(test::make_request("GET", "/big"));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(o.answers->held(), o.limits.max_answer_bytes);
    int whole = 0, busy = 0;
    for (auto& c : readers) {
        const auto r = c->read();
        whole += r.status == 200 && r.body.size() == kAnswer;
        busy += r.status == 503;
    }
    EXPECT_EQ(whole, 2) << "two answers fit";
    EXPECT_EQ(busy, 3) << "the rest were refused, not kept";
    // The server lets an answer go once its last byte is written, a moment after it was read.
    EXPECT_TRUE(test::eventually([&] { return o.answers->held() == 0; })) << o.answers->held();
}

// A window opened a little at a time: the answer makes progress, but below the minimum rate
// once its grace is over it is reset, while its connection serves on; one taken at the rate goes
// out whole.
TEST_F(ServerH2LimitsTest, AnAnswerTakenBelowTheMinimumRateIsReset) {
    constexpr std::size_t kAnswer = 256 * 1024;
    auto gate = std::make_shared<test::Gate>();
    ServerOptions o;
    o.limits.min_answer_rate = 64 * 1024;
    o.limits.answer_grace = 300ms;
    o.extra_routes = [gate](http::Router& r) {
        r.add(big_route("/big", kAnswer));
        r.add({"GET", "/held", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
               [gate](http::Request&) { return gate->pass(); }});
    };
    RunningServer srv(state, o);
    struct Case {
        std::uint32_t every_50ms;
        bool reset;
    };
    H2Frames slow(srv.port()), fast(srv.port());
    for (auto [c, k] : {std::pair{&slow, Case{1024, true}}, std::pair{&fast, Case{8 * 1024, false}}}) {
        c->preface({{H2Frames::kInitialWindowSize, 0}});
        c->ack_settings();
        c->get(1, "/big");
        c->get(3, "/held");  // work the server owes meanwhile: the connection is not all stalled
        c->window_update(0, 1 << 20);
        std::size_t got = 0;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!c->reset_code(1) && got < kAnswer && std::chrono::steady_clock::now() < until) {
            c->window_update(1, k.every_50ms);
            const auto tick = std::chrono::steady_clock::now() + 50ms;
            while (auto f = c->next(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::max(tick - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)))))
                if (f->type == H2Frames::DATA && f->stream == 1) got += f->payload.size();
        }
        if (k.reset) {
            EXPECT_EQ(c->reset_code(1), 8u) << "CANCEL";
            EXPECT_LT(got, kAnswer / 4);
        } else {
            EXPECT_FALSE(c->reset_code(1));
            EXPECT_EQ(got, kAnswer);
        }
    }
    gate->release();
    for (H2Frames* c : {&slow, &fast}) {
        c->window_update(3, 1 << 20);
        EXPECT_EQ(c->body(3), "passed") << "the connection served on";
    }
}

// A client that stops reading while a streamed answer fills its socket: the stream alone may
// wait for it as long as it likes, as over HTTP/1.1, but an ordinary answer on the same
// connection can't wait past the I/O deadline.
TEST_F(ServerH2LimitsTest, AStreamedAnswerLiftsTheWriteDeadlineOfItsOwnStreamOnly) {
    ServerOptions o;
    o.limits.io_timeout = 300ms;
    o.extra_routes = [](http::Router& r) { r.add(test::flood_route("/flood")); };
    RunningServer srv(state, o);
    for (const bool ordinary_too : {false, true}) {
        H2Frames c(srv.port(), 4096);
        c.preface({{H2Frames::kInitialWindowSize, 0x7fffffff}});
        c.ack_settings();
        c.window_update(0, 0x7fffffff - 65535);
        c.get(1, "/flood");
        std::this_thread::sleep_for(500ms);  // its socket is full
        if (ordinary_too) c.get(3, "/auth/token");
        std::this_thread::sleep_for(1500ms);
        if (ordinary_too) EXPECT_TRUE(c.ended_within(20s)) << "the blocked write had the I/O deadline";
        else EXPECT_FALSE(c.ended_within(500ms)) << "a viewer that reads slowly is not dropped";
    }
}

// The body's end had arrived when the client reset the stream, with part of it still unread:
// the route must not take what it read for the whole body.
TEST_F(ServerH2LimitsTest, AResetBodyIsNeverComplete) {
    auto got = std::make_shared<std::vector<nlohmann::json>>();
    auto mu = std::make_shared<std::mutex>();
    ServerOptions o;
    o.extra_routes = [got, mu](http::Router& r) {
        r.add({"POST", "/number", http::Access::Open, http::Exec::Inline, http::BodyKind::Json,
               [got, mu](http::Request& req) {
                   std::lock_guard lock(*mu);
                   got->push_back(req.json);
                   return http::Response::empty(204);
               }});
    };
    RunningServer srv(state, o);
    H2Frames c(srv.port());
    c.preface();
    c.ack_settings();
    c.headers(1, H2Frames::block("POST", "/number", "127.0.0.1", {{"content-type", "application/json"}}), false);
    c.data(1, "12");
    std::this_thread::sleep_for(200ms);  // the route has read "12" and waits for more
    // The rest of the body with its end, and the reset, read by the server at once.
    ASSERT_TRUE(c.send_raw(H2Frames::frame(H2Frames::DATA, H2Frames::END_STREAM, 1, "34") +
                           H2Frames::frame(H2Frames::RST_STREAM, 0, 1, H2Frames::be32(8))));
    c.get(3, "/auth/token");
    EXPECT_EQ(c.status(3), 200);
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(*mu);
    EXPECT_TRUE(got->empty()) << "the route ran with " << (got->empty() ? "" : got->front().dump());
}

// SETTINGS_MAX_CONCURRENT_STREAMS invites every connection to fill its places: the work pool's
// queue takes the places of many connections at once.
TEST_F(ServerH2LimitsTest, ConnectionsThatFillTheirPlacesAreNotTurnedAwayByTheWorkQueue) {
    ServerOptions o;
    o.pool_threads = 4;
    o.extra_routes = [](http::Router& r) {
        r.add({"GET", "/work", http::Access::Open, http::Exec::Blocking, http::BodyKind::None, [](http::Request&) {
                   std::this_thread::sleep_for(1ms);
                   return http::Response::text(200, "done");
               }});
    };
    RunningServer srv(state, o);
    constexpr int kConns = 32, kStreams = 32;
    std::vector<std::unique_ptr<H2Frames>> clients;
    for (int i = 0; i < kConns; ++i) {
        auto c = std::make_unique<H2Frames>(srv.port());
        c->preface();
        c->ack_settings();
        for (std::int32_t id = 1; id < 2 * kStreams; id += 2) c->get(id, "/work");
        clients.push_back(std::move(c));
    }
    std::map<int, int> statuses;
    for (auto& c : clients)
        for (std::int32_t id = 1; id < 2 * kStreams; id += 2) ++statuses[c->status(id, 20s)];
    EXPECT_EQ(statuses[200], kConns * kStreams) << "503: " << statuses[503] << ", reset: " << statuses[-1];
}

TEST(SettleCaps, TheWorkQueueHoldsTheWholePlacesOfSeveralConnections) {
    struct Case {
        std::size_t threads, h2_max_streams, max_queued_work;
        std::size_t queued, places;
    };
    const std::vector<Case> cases = {
        {4, 100, 0, 16 * 100, 100},   // places decide
        {32, 100, 0, 32 * 128, 100},  // threads decide
        {4, 100, 50, 50, 50},         // a queue set smaller than a connection's places bounds them
        {1, 4, 0, 128, 4},
    };
    for (const auto& k : cases) {
        http::Limits l;
        l.h2_max_streams = k.h2_max_streams;
        l.max_queued_work = k.max_queued_work;
        const http::Limits settled = http::settle_caps(l, 1024, k.threads);
        EXPECT_EQ(settled.max_queued_work, k.queued) << k.threads << " threads, " << k.h2_max_streams << " places";
        EXPECT_EQ(settled.h2_max_streams, k.places) << k.threads << " threads, " << k.h2_max_streams << " places";
    }
}

// HEADERS then RST_STREAM for a route on the work pool, as fast as the client can, on several
// connections, reconnecting whenever the server sends it away.
TEST_F(ServerH2LimitsTest, AResetFloodOnAPoolRouteStaysBoundedAndOthersAreAnswered) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    ServerOptions o;
    o.pool_threads = 2;
    o.extra_routes = [ran](http::Router& r) {
        r.add({"GET", "/slow", http::Access::Open, http::Exec::Blocking, http::BodyKind::None, [ran](http::Request&) {
                   ++*ran;
                   std::this_thread::sleep_for(2ms);
                   return http::Response::text(200, "slow");
               }});
    };
    RunningServer srv(state, o);
    const std::size_t before = test::kSanitized ? 0 : heap_in_use();
    const int kEach = test::kSanitized ? 2000 : 10000;
    std::atomic<int> sent{0};
    std::atomic<bool> flooding{true};
    std::chrono::milliseconds slowest{0};
    std::atomic<int> failed{0};
    std::thread checker([&] {
        while (flooding) {
            const auto start = std::chrono::steady_clock::now();
            for (const char* path : {"/auth/token", "/webcam/status"})
                if (const int status = test::fetch(srv.port(), "GET", path).status; status != 200) {
                    ++failed;
                    ADD_FAILURE() << path << " answered " << status;
                }
            slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start));
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::thread> attackers;
    for (int a = 0; a < 8; ++a)
        attackers.emplace_back([&] {
            int done = 0;
            while (done < kEach) {
                H2Frames c(srv.port());
                c.preface();
                c.ack_settings();
                for (std::int32_t id = 1; done < kEach; id += 2, ++done) {
                    if (!c.get(id, "/slow") || !c.rst(id)) break;
                    ++sent;
                    if (id % 101 == 0 && c.drain()) break;  // sent away
                }
            }
        });
    for (auto& t : attackers) t.join();
    flooding = false;
    checker.join();
    EXPECT_EQ(failed, 0) << "others were answered meanwhile";
    // A figure, not a bound: how long is the machine's to say (bench/ measures it).
    std::printf("[ figures  ] slowest answer to another client during the flood: %lld ms\n",
                static_cast<long long>(slowest.count()));
    EXPECT_LT(ran->load(), sent.load() / 4) << "work for reset streams was skipped, not run";
    if (!test::kSanitized) {
        const std::size_t after = heap_in_use();
        EXPECT_LT(after, before + 32 * 1024 * 1024) << before << " bytes before, " << after << " after";
    }
    EXPECT_EQ(test::fetch(srv.port(), "GET", "/webcam/status").status, 200);
}

// The library's own limits on two floods, which a build must not lose with an older library.
TEST_F(ServerH2LimitsTest, AResetFloodIsSentAway) {
    RunningServer srv(state);
    H2Frames c(srv.port());
    c.preface();
    c.ack_settings();
    std::int32_t id = 1;
    for (; id < 2 * 5000; id += 2)
        if (!c.get(id, "/auth/token") || !c.rst(id) || (id % 101 == 0 && c.drain())) break;
    EXPECT_TRUE(c.drain() || c.ended_within(5s));
    EXPECT_TRUE(c.goaway()) << "after " << id / 2 << " resets";
}

TEST_F(ServerH2LimitsTest, ACONTINUATIONFloodEndsTheConnection) {
    RunningServer srv(state);
    H2Frames c(srv.port());
    c.preface();
    c.ack_settings();
    c.headers(1, H2Frames::block("GET", "/auth/token"), true, false);
    int sent = 0;
    for (; sent < 10000; ++sent)
        if (!c.send_frame(H2Frames::CONTINUATION, 0, 1, std::string("\0\x01x\x01y", 5)) || c.drain()) break;
    // A loaded server may read the whole flood before it acts on it: that it ends the connection
    // at all is what counts (one that took every frame into a header block would not).
    EXPECT_TRUE(c.ended_within(5s)) << "after " << sent << " frames";
}

TEST_F(ServerH2LimitsTest, OneByteDataFramesCostNoMoreThanTheirBytes) {
    if (test::kSanitized) GTEST_SKIP() << "the allocator's figures are the sanitizer's";
    auto gate = std::make_shared<test::Gate>();
    ServerOptions o;
    o.pool_threads = 16;
    o.extra_routes = [gate](http::Router& r) {
        r.add({"GET", "/held", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
               [gate](http::Request&) { return gate->pass(); }});
        r.add({"POST", "/held", http::Access::Open, http::Exec::Blocking, http::BodyKind::Json,
               [gate](http::Request&) { return gate->pass(); }});
    };
    RunningServer srv(state, o);
    const std::size_t before = heap_in_use();
    std::vector<std::unique_ptr<H2Frames>> clients;
    for (const char* method : {"GET", "POST"}) {
        auto c = std::make_unique<H2Frames>(srv.port());
        c->preface();
        c->ack_settings();
        for (std::int32_t id = 1; id <= 31; id += 2)
            c->headers(id, H2Frames::block(method, "/held", "127.0.0.1", {{"content-type", "application/json"}}),
                       false);
        std::string frames;
        for (std::int32_t id = 1; id <= 31; id += 2)
            for (int i = 0; i < 65535; ++i) frames += std::string("\0\0\x01\0\0\0\0\0", 8) + char(id) + " ";
        c->send_raw(frames);
        clients.push_back(std::move(c));
    }
    const std::size_t during = heap_in_use();
    gate->release();
    EXPECT_LT(during, before + 8 * 1024 * 1024) << before << " bytes before, " << during << " with 2 MB of DATA held";
}

// A request names one allowed host, by :authority, by Host or by both alike. Two Host fields,
// neither field, or a host with characters no host has make a malformed request, which
// libnghttp2 resets (PROTOCOL_ERROR) before it reaches the server.
TEST_F(ServerH2LimitsTest, AuthorityAndHostMustNameOneAllowedHost) {
    RunningServer srv(state);
    const std::string port = std::to_string(srv.port());
    constexpr int kMalformed = -1;
    struct Case {
        std::string authority;
        std::vector<std::string> hosts;
        int status;
    };
    const std::vector<Case> cases = {
        {"evil.example:" + port, {"127.0.0.1:" + port}, 400},
        {"127.0.0.1:" + port, {"evil.example:" + port}, 400},
        {"evil.example:" + port, {}, 403},
        {"", {"evil.example"}, 403},
        {"127.0.0.1:" + port, {"127.0.0.1:" + port}, 200},
        {"LOCALHOST:" + port, {"localhost:" + port}, 200},
        {"", {"127.0.0.1"}, 200},
        {"127.0.0.1:" + port, {}, 200},
        {"127.0.0.1:" + port + ":x", {}, 400},
        {"", {}, kMalformed},
        {"", {"127.0.0.1 evil.example"}, kMalformed},
        {"", {"127.0.0.1", "evil.example"}, kMalformed},
        {"", {"127.0.0.1", "127.0.0.1"}, kMalformed},
        {"127.0.0.1:" + port, {"127.0.0.1:" + port, "evil.example"}, kMalformed},
    };
    H2Frames c(srv.port());
    c.preface();
    c.ack_settings();
    std::int32_t id = 1;
    for (const auto& k : cases) {
        H2Frames::Fields more;
        std::string what = ":authority " + k.authority;
        for (const std::string& host : k.hosts) {
            more.emplace_back("host", host);
            what += ", host " + host;
        }
        c.headers(id, H2Frames::block("GET", "/auth/token", k.authority, more), true);
        EXPECT_EQ(c.status(id), k.status) << what;
        if (k.status == kMalformed) {
            EXPECT_EQ(c.reset_code(id), 1u) << what;
        }
        id += 2;
    }
}

TEST_F(ServerH2LimitsTest, AClientGoneBeforeItsFirstByteIsLetGoAtOnce) {
    RunningServer srv(state);  // with the usual fifteen seconds for a head
    EXPECT_EQ(test::fetch(srv.port(), "GET", "/auth/token").status, 200);
    const std::size_t before = open_descriptors();
    for (int i = 0; i < 200; ++i) Conn(srv.port());
    std::size_t now = 0;
    for (int i = 0; i < 50 && (now = open_descriptors()) > before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_LE(now, before) << "the server still holds the connections of clients that left";
}

TEST_F(ServerH2LimitsTest, AHeadOverTheLimitIsRefusedHoweverItArrives) {
    RunningServer srv(state);
    std::string head = "GET /auth/token HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; head.size() < 20 * 1024; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    head += "\r\n";
    for (std::size_t first : {head.size(), std::size_t(4096), std::size_t(100)}) {
        Conn c(srv.port());
        c.send(head.substr(0, first));
        for (std::size_t at = first; at < head.size(); at += 100) {
            std::this_thread::sleep_for(1ms);
            c.send(head.substr(at, 100));
        }
        EXPECT_EQ(c.read().status, 431) << "first write of " << first << " bytes";
    }
    EXPECT_EQ(test::fetch(srv.port(), "GET", "/auth/token", {"X-Fill: " + std::string(15 * 1024, 'f')}).status, 200)
        << "a head within the limit is served";
}

TEST_F(ServerH2LimitsTest, WorkThatThrowsIsAnswered500AndTheServerRunsOn) {
    auto side_pool = std::make_shared<http::WorkPool>(1);
    ServerOptions o;
    o.extra_routes = [side_pool](http::Router& r) {
        r.add({"GET", "/throws", http::Access::Open, http::Exec::Blocking, http::BodyKind::None,
               [](http::Request&) -> http::Response { throw 42; }});
        r.add({"GET", "/throws-later", http::Access::Open, http::BodyKind::None,
               http::AsyncHandler([side_pool](http::Request&, http::Reply reply) {
                   (void)side_pool->post([reply] { throw std::runtime_error("no threads left"); });
               })});
    };
    RunningServer srv(state, o);
    EXPECT_EQ(test::fetch(srv.port(), "GET", "/throws").status, 500);
    EXPECT_EQ(test::fetch(srv.port(), "GET", "/throws-later").status, 500);
    rt::spawn([] { throw std::runtime_error("a task of the run time fails"); });
    rt::spawn_blocking([] { throw std::runtime_error("a thread of its own fails"); });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(test::fetch(srv.port(), "GET", "/auth/token").status, 200);
    EXPECT_EQ(test::fetch(srv.port(), "GET", "/throws-later").status, 500) << "the pool runs on";
}

TEST(WorkPool, QueuesWithinItsBoundAndRunsOnAfterAJobThrows) {
    http::WorkPool pool(1, 2);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, started = false;
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.post([&] {
        std::unique_lock lock(mu);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        throw std::runtime_error("fails");
    }));
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return started; });
    }
    EXPECT_TRUE(pool.post([&] { ++ran; }));
    EXPECT_TRUE(pool.post([&] { ++ran; }));
    std::function<void()> third = [&] { ++ran; };
    EXPECT_FALSE(pool.post(std::move(third))) << "the queue holds two";
    EXPECT_TRUE(third) << "a refused job is left to its owner";
    {
        std::lock_guard lock(mu);
        open = true;
    }
    cv.notify_all();
    for (int i = 0; i < 100 && ran < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran, 2) << "the jobs after the one that threw ran";
}

}  // namespace
}  // namespace quor::companion
