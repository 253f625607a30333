// The companion server side by side with a minimal Boost.Beast server that answers the same
// JSON from the same route functions, from 127.0.0.1 in one run:
//   GET /files over 20 files at 1 and 32 keep-alive connections;
//   GET /sessions at 1 and 32 connections: tmux run for every request (the minimal server, and
//     the companion server's engine without the single-flight) against the single-flight;
//   the p99 of GET /auth/token while 8 clients fetch a 100,000-file listing.
//   bench_server_load [seconds per run, default 3]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "companion/http_test_support.h"
#include "companion/workspace.h"
#include "pty/tmux_path.h"
#include "support/process.h"
#include "testlib/temp_home.h"

using namespace quor;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// ---- the minimal server ---------------------------------------------------------------------

// One io_context on four threads (as many as the companion server's event loop here), handlers
// inline, keep-alive, the token compared as a plain header.
class MinimalServer {
public:
    // Port 0 lets the kernel pick a free port, which is read back for port(). The accept coroutine
    // is queued before the threads start, because io_.run() returns at once when it has no work.
    explicit MinimalServer(std::string token) : token_("Bearer " + std::move(token)), acceptor_(io_) {
        net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        net::co_spawn(io_, accept(), net::detached);
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // stop() makes run() return without finishing the sessions in progress. The joins come before
    // the members are destroyed, since the threads still use io_ until then.
    ~MinimalServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return port_; }

private:
    // as_tuple hands an error back as a value instead of throwing it. The first failed accept ends
    // the loop, and connections already open carry on in their own coroutines.
    net::awaitable<void> accept() {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
            if (ec) co_return;
            // Turns off Nagle's algorithm, so a small response isn't held back waiting for the
            // client's acknowledgement, which would show up as latency.
            s.set_option(net::ip::tcp::no_delay(true));
            net::co_spawn(io_, session(std::move(s)), net::detached);
        }
    }
    // Serves one connection, one request at a time. The socket is taken by value so that it lives
    // in the coroutine frame, and returning from any point closes it.
    net::awaitable<void> session(net::ip::tcp::socket s) {
        boost::beast::tcp_stream stream(std::move(s));
        // Kept outside the loop: a read can take in bytes beyond the end of one request, and the
        // next read has to start with them.
        boost::beast::flat_buffer buf;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [ec, n] = co_await bhttp::async_read(stream, buf, req, net::as_tuple(net::use_awaitable));
            if (ec) co_return;
            bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
            res.set(bhttp::field::content_type, "application/json");
            res.keep_alive(req.keep_alive());
            const auto target = req.target();
            if (target == "/auth/token") {
                // substr(7) drops the seven characters of "Bearer ", leaving the bare token. This
                // branch comes before the authorization check, so the route answers without the
                // header.
                res.body() = R"({"token":")" + token_.substr(7) + "\"}";
            } else if (req[bhttp::field::authorization] != token_) {
                res.result(bhttp::status::unauthorized);
                res.body() = R"({"error":"Unauthorized"})";
            } else if (target == "/files") {
                // Runs directly on the io thread, which serves no other connection until the
                // listing is built and dumped. Four such requests at once occupy all four threads.
                res.body() = companion::routes::list_files().dump();
            } else if (target == "/sessions") {
                res.body() = companion::routes::list_sessions().dump();
            } else {
                res.result(bhttp::status::not_found);
            }
            // Sets Content-Length from the body, so it has to come after the branches that fill
            // it; a keep-alive client needs that length to find the end of the response.
            res.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(stream, res, net::as_tuple(net::use_awaitable));
            if (wec || !res.keep_alive()) co_return;
        }
    }

    std::string token_;
    // Declared before acceptor_, which is constructed from it and has to be destroyed before it.
    net::io_context io_;
    net::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// ---- load -----------------------------------------------------------------------------------

struct Figures {
    double rps = 0;
    double p50_ms = 0, p99_ms = 0;
    long errors = 0;
};

// Takes the samples by value because it sorts them. With no samples the rates and times stay 0,
// but the error count is still reported.
Figures summarise(std::vector<double> all, double secs, long errors) {
    Figures f;
    f.errors = errors;
    if (all.empty()) return f;
    std::sort(all.begin(), all.end());
    f.rps = double(all.size()) / secs;
    f.p50_ms = all[all.size() / 2];
    // The index is truncated: 150 samples give 148.5, so index 148, the second slowest. With 10
    // samples it is index 9, the slowest one.
    f.p99_ms = all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
    return f;
}

// `connections` clients, each on one keep-alive connection, for `span`.
Figures run(std::uint16_t port, const std::string& request, int connections, std::chrono::milliseconds span) {
    // One vector per client, all created before the threads start, so each thread appends to its
    // own without a lock and the outer vector never moves.
    std::vector<std::vector<double>> lat(connections);
    std::atomic<long> errors{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            // Constructed before the wait for `go`, so setting up the client isn't part of any
            // latency sample.
            test::Conn conn(port);
            while (!go.load()) std::this_thread::yield();
            // The deadline is checked only between requests. One begun just before it still
            // completes and counts, so a run can last longer than `span`.
            const auto until = Clock::now() + span;
            while (Clock::now() < until) {
                const auto t0 = Clock::now();
                auto r = conn.roundtrip(request);
                const auto t1 = Clock::now();
                if (r.status != 200) {
                    ++errors;
                    // A failed request leaves no sample and ends this client's loop, so a run
                    // counts at most one error per connection while the other clients go on.
                    break;
                }
                lat[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    }
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    // The rate is divided by the measured time, not by `span`, because the last requests finish
    // after the deadline.
    return summarise(std::move(all), std::chrono::duration<double>(Clock::now() - start).count(), errors);
}

// The health request, once every 10 ms on a fresh connection, while 8 clients fetch `listing`.
Figures health_under_load(std::uint16_t port, const std::string& listing, std::chrono::milliseconds span) {
    std::atomic<bool> loading{true};
    std::vector<std::thread> load;
    for (int i = 0; i < 8; ++i)
        load.emplace_back([&] {
            // The loaders ignore what they get back, so the errors returned here are those of the
            // health request alone.
            test::Conn conn(port);
            while (loading) conn.roundtrip(listing);
        });
    // Gives the loaders a head start, so that the first samples are taken with listings already
    // under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> lat;
    long errors = 0;
    const auto start = Clock::now();
    // Requests go out one after another, with the 10 ms pause after each answer. An answer that
    // takes 40 ms therefore gives about 20 samples a second, and rps here says nothing about
    // capacity.
    while (Clock::now() - start < span) {
        const auto t0 = Clock::now();
        const auto r = test::fetch(port, "GET", "/auth/token");
        // Recorded whatever the status, unlike in run(), so a failed request counts both as a
        // sample and as an error.
        lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        errors += r.status != 200;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before the join, which may have to wait for listings still being fetched.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    loading = false;
    for (auto& t : load) t.join();
    return summarise(std::move(lat), secs, errors);
}

// Empties the directory first, so it holds exactly `count` files afterwards. The index in the name
// keeps the names distinct: i = 0 gives 1700000010000-IMG_0.jpg.
void fill_received(const std::filesystem::path& dir, int count) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i)
        std::ofstream(dir / ("17000000" + std::to_string(10000 + i) + "-IMG_" + std::to_string(i) + ".jpg"))
            << "\xFF\xD8\xFF";
}

// The ratio is ours over minimal, so above 1 means the companion server answered more; it prints
// as 0 when the minimal server answered nothing. The last column adds up the errors of both.
void row(const char* what, int conns, const Figures& minimal, const Figures& ours) {
    std::printf("%-34s %5d %10.0f %10.0f %7.2fx %9.2f %9.2f %5ld\n", what, conns, minimal.rps, ours.rps,
                minimal.rps > 0 ? ours.rps / minimal.rps : 0.0, minimal.p99_ms, ours.p99_ms,
                minimal.errors + ours.errors);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that isn't a number, and a span of 0 ends each client's loop before
    // its first request.
    const std::chrono::milliseconds span(argc > 1 ? std::atoi(argv[1]) * 1000 : 3000);
    const std::chrono::milliseconds warm(300);
    // Declared ahead of both servers, so it is destroyed after them.
    test::TempHome home;
    const auto files = home.path() / "Quorvantis" / ".quorfiles";
    fill_received(files, 20);

    // tmux on a private socket with a few sessions.
    const auto sock = home.path() / "tmux.sock";
    const auto wrapper = home.path() / "tmux";
    // set_tmux_path takes just a path, so the socket option goes into this script, which passes
    // its arguments on unchanged. The temporary stream closes at the end of the statement, so the
    // script is fully written before anything runs it.
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/tmux -S '" << sock.string() << "' \"$@\"\n";
    // A file made by ofstream has no execute permission, and the script can't be run without it.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    pty::set_tmux_path(wrapper.string());
    auto tmux = [&](std::vector<std::string> args) {
        proc::Options o;
        o.argv = {"/usr/bin/tmux", "-S", sock.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
        (void)proc::run(o);
    };
    // The sleep keeps each session open, as tmux closes a session once its command ends.
    for (const char* n : {"quor-desktop-api-x1", "quor-mobile-cam", "work"})
        tmux({"new-session", "-d", "-s", n, "sleep 600"});

    // Both servers get the same token, so one prepared request works against either.
    const std::string token(64, 'e');
    auto state = companion::CompanionState::create_for_test(token);
    companion::ServerOptions opts;
    // The engine with tmux run for every request, as before the single-flight, and the listing
    // run on the event loop, as before it moved to the pool (to see what the move costs).
    opts.extra_routes = [](companion::http::Router& r) {
        // Both extra routes call the same functions as the minimal server, so the rows differ in
        // how the request is served and not in how the answer is made.
        r.add({"GET", "/files-inline", companion::http::Access::Protected, companion::http::Exec::Inline,
               companion::http::BodyKind::None, [](companion::http::Request&) {
                   return companion::http::Response::json(200, companion::routes::list_files());
               }});
        r.add({"GET", "/sessions-each", companion::http::Access::Protected, companion::http::Exec::Blocking,
               companion::http::BodyKind::None, [](companion::http::Request&) {
                   return companion::http::Response::json(200, companion::routes::list_sessions());
               }});
    };
    test::RunningServer ours(state, opts);
    MinimalServer minimal(token);
    const std::string auth = "Authorization: Bearer " + token;
    auto get = [&](const char* path) { return test::make_request("GET", path, {auth}); };
    // The warm-up run's figures are dropped. The measured run opens new connections, so what
    // carries over is the state of the server.
    auto measure = [&](std::uint16_t port, const std::string& req, int conns) {
        run(port, req, conns, warm);
        return run(port, req, conns, span);
    };

    std::printf("companion server beside a minimal Beast server on 127.0.0.1, %lld ms per run, %u hardware threads\n",
                static_cast<long long>(span.count()), std::thread::hardware_concurrency());
    std::printf("%-34s %5s %10s %10s %8s %9s %9s %5s\n", "request", "conns", "min req/s", "ours req/s", "ratio",
                "min p99ms", "our p99ms", "errs");
    for (int conns : {1, 32}) {
        // Measured once per connection count and used in both rows, so the two variants are
        // compared with the same baseline.
        const Figures m = measure(minimal.port(), get("/files"), conns);
        row("GET /files (20 files)", conns, m, measure(ours.port(), get("/files"), conns));
        row("GET /files on the event loop", conns, m, measure(ours.port(), get("/files-inline"), conns));
    }
    for (int conns : {1, 32}) {
        const Figures m = measure(minimal.port(), get("/sessions"), conns);
        row("GET /sessions, tmux every request", conns, m, measure(ours.port(), get("/sessions-each"), conns));
        row("GET /sessions, single-flight", conns, m, measure(ours.port(), get("/sessions"), conns));
    }

    fill_received(files, 100'000);
    const std::string listing = get("/files");
    // A single request per server, without warm-up. The status isn't checked, but the printed size
    // would give away a short error reply.
    for (auto [name, port] : {std::pair{"minimal", minimal.port()}, std::pair{"ours", ours.port()}}) {
        test::Conn c(port);
        const auto t0 = Clock::now();
        const auto r = c.roundtrip(listing);
        std::printf("one GET /files over 100,000 files (%s): %.0f ms, %.1f MB\n", name,
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), double(r.body.size()) / 1e6);
    }
    // The servers are loaded one after the other, so they don't compete for the processor.
    const Figures hm = health_under_load(minimal.port(), listing, span);
    const Figures ho = health_under_load(ours.port(), listing, span);
    std::printf(
        "GET /auth/token while 8 clients fetch 100,000 files: p50 %.2f / %.2f ms, p99 %.2f / %.2f ms "
        "(minimal / ours), errors %ld\n",
        hm.p50_ms, ho.p50_ms, hm.p99_ms, ho.p99_ms, hm.errors + ho.errors);
    // The tmux server runs apart from this process and would otherwise outlive it, until the
    // sleeps ran out.
    tmux({"kill-server"});
    return 0;
}
