// The companion server over HTTP/2 beside HTTP/1.1 in one run, measured by h2load from
// 127.0.0.1 against the same server: GET /auth/token (inline) and GET /files (20 files, on the
// work pool), at 1 connection and at 32, with 1 request at a time per connection over HTTP/1.1
// and 1 or 32 streams at a time over HTTP/2. Then, with 2,000 files (a listing of about 1 MB),
// clients that open no window for 100 GET /files each and then give each stream one byte every
// two seconds, beside the plain run: the server's memory and budget, and how long a new client
// waits for the listing meanwhile. Then the health request while one client attempts 4,200 held
// log streams. Then a slow download over each protocol while its own address floods a full
// server with empty connections.
//   bench_server_h2 [seconds per run, default 3]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "companion/h2_frames.h"
#include "companion/flood_support.h"
#include "companion/http_test_support.h"
#include "support/process.h"
#include "testlib/temp_home.h"

using namespace quor;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double rps = 0, mean_ms = 0, max_ms = 0;
    int succeeded = 0, failed = 0;
};

Figures h2load(std::uint16_t port, const std::string& target, const std::string& auth, bool h1, int conns, int streams,
               int seconds) {
    proc::Options o;
    o.argv = {"h2load",
              "-D",
              std::to_string(seconds),
              "--warm-up-time",
              "1",
              "-c",
              std::to_string(conns),
              "-m",
              std::to_string(streams),
              "-t",
              std::to_string(std::min(conns, 2)),
              "-H",
              auth};
    if (h1) o.argv.push_back("--h1");
    o.argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    auto ran = proc::run(o, std::nullopt, std::chrono::seconds(seconds + 60));
    Figures f;
    if (!ran.ok()) return f;
    std::smatch m;
    const std::string& out = ran->out;
    if (std::regex_search(out, m, std::regex(R"(finished in [^,]+, ([\d.]+) req/s)"))) f.rps = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(time for request:\s+(\S+)\s+(\S+)\s+(\S+))"))) {
        auto ms = [](std::string v) {
            const double n = std::stod(v);
            if (v.ends_with("us")) return n / 1000;
            if (v.ends_with("ms")) return n;
            return n * 1000;
        };
        f.max_ms = ms(m[2]);
        f.mean_ms = ms(m[3]);
    }
    if (std::regex_search(out, m, std::regex(R"((\d+) succeeded, (\d+) failed)"))) {
        f.succeeded = std::stoi(m[1]);
        f.failed = std::stoi(m[2]);
    }
    return f;
}

std::size_t rss_mb() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * std::size_t(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

struct Trickled {
    std::size_t rss_before = 0, rss_most = 0, rss_after = 0, held_most = 0;
    double wait_p50 = 0, wait_max = 0;  // a new client's GET /files, in ms
    int answers = 0, failed = 0;        // of the new clients
    int streams = 0, reset = 0, refused = 0, closed = 0;
};

// `conns` connections (0: the plain run) with a window of 0 each ask 100 GET /files, then give
// every stream one byte of window every two seconds for `seconds`; a new client asks for the
// listing every 200 ms meanwhile. The clients close, and two seconds later the memory is read
// again.
Trickled trickle(std::uint16_t port, const std::string& token, const companion::http::AnswerBudget& budget, int conns,
                 int seconds) {
    Trickled t;
    t.rss_before = rss_mb();
    std::atomic<bool> running{true};
    std::vector<double> waits;
    std::thread checker([&] {
        while (running) {
            const auto t0 = Clock::now();
            const auto r = test::fetch(port, "GET", "/files", {"Authorization: Bearer " + token});
            (r.status == 200 ? t.answers : t.failed)++;
            waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::vector<std::unique_ptr<test::H2Frames>> clients;
    for (int i = 0; i < conns; ++i) {
        auto c = std::make_unique<test::H2Frames>(port);
        c->preface({{test::H2Frames::kInitialWindowSize, 0}});
        c->ack_settings();
        for (std::int32_t id = 1; id < 200; id += 2) c->get(id, "/files", {{"authorization", "Bearer " + token}});
        clients.push_back(std::move(c));
    }
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    for (auto next = Clock::now(); Clock::now() < until;) {
        if (Clock::now() >= next) {
            for (auto& c : clients)
                for (std::int32_t id = 1; id < 200; id += 2) c->window_update(id, 1);
            next += std::chrono::seconds(2);
        }
        for (auto& c : clients) c->drain();
        t.rss_most = std::max(t.rss_most, rss_mb());
        t.held_most = std::max(t.held_most, budget.held());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& c : clients) {
        t.closed += c->drain();
        for (std::int32_t id = 1; id < 200; id += 2) {
            ++t.streams;
            t.refused += c->status(id, std::chrono::milliseconds(0)) == 503;
            t.reset += c->reset_code(id).has_value();
        }
    }
    running = false;
    checker.join();
    clients.clear();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    t.rss_after = rss_mb();
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) t.wait_p50 = waits[waits.size() / 2], t.wait_max = waits.back();
    return t;
}

// A 3 MiB download read at 1 MiB/s, alone and while the downloading client's own address opens
// empty connections at 10, 50 and 500 a second, on a server with room for 128 connections (what a limit
// of 256 descriptors gives); meanwhile a client from another address asks for the token every
// 100 ms on a new connection.
void flood_rows(const companion::CompanionState& state) {
    constexpr std::size_t kSize = 3 << 20, kRate = 1 << 20;
    companion::ServerOptions o;
    o.limits.max_connections = 128;
    o.extra_routes = [](companion::http::Router& r) {
        r.add({"GET", "/big", companion::http::Access::Open, companion::http::Exec::Inline,
               companion::http::BodyKind::None, [](companion::http::Request&) {
                   return companion::http::Response::text(200, std::string(kSize, 'b'));
               }});
    };
    test::RunningServer srv(state, o);
    std::printf("\n%-9s %9s %9s %7s %10s %14s\n", "download", "flood/s", "took s", "whole", "newcomers", "slowest ms");
    for (const bool h2 : {false, true}) {
        for (const int rate : {0, 10, 50, 500}) {
            std::atomic<bool> stop{false};
            // The flood's first 128 at once: the server is full from the start.
            std::vector<int> first;
            for (int i = 0; rate > 0 && i < 128; ++i) {
                bool connected = false;
                first.push_back(test::connect_loopback(srv.port(), 0, "127.0.0.1", connected));
            }
            std::thread flood;
            if (rate > 0)
                flood = std::thread([&] {
                    test::flood_empty(srv.port(), "127.0.0.1", std::chrono::microseconds(1'000'000 / rate), stop);
                });
            int newcomers = 0, answered = 0;
            double slowest = 0;
            std::thread checker([&] {
                while (!stop) {
                    const auto t0 = Clock::now();
                    test::Conn c(srv.port(), 0, "127.0.0.3");
                    answered += c.roundtrip(test::make_request("GET", "/auth/token")).status == 200;
                    ++newcomers;
                    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            const test::Download d = h2 ? test::slow_h2(srv.port(), "/big", "", kSize, kRate)
                                        : test::slow_h1(srv.port(), "/big", "", kSize, kRate);
            stop = true;
            checker.join();
            if (flood.joinable()) flood.join();
            for (const int fd : first) ::close(fd);
            std::printf("%-9s %9d %9.2f %7s %4d of %-4d %11.1f\n", h2 ? "HTTP/2" : "HTTP/1.1", rate,
                        double(d.took.count()) / 1000, d.whole ? "yes" : "CUT", answered, newcomers, slowest);
        }
    }
}

void row(const char* what, int conns, int streams, const Figures& h1, const Figures& h2) {
    std::printf("%-22s %5d %7d %12.0f %12.0f %6.2f %10.2f %10.2f %6d\n", what, conns, streams, h1.rps, h2.rps,
                h1.rps > 0 ? h2.rps / h1.rps : 0.0, h1.mean_ms, h2.mean_ms, h1.failed + h2.failed);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    test::TempHome home;
    const auto files = home.path() / "Quorvantis" / ".quorfiles";
    std::filesystem::create_directories(files);
    for (int i = 0; i < 20; ++i) std::ofstream(files / ("IMG_" + std::to_string(i) + ".jpg")) << "x";
    const std::string token(64, 'e');
    auto state = companion::CompanionState::create_for_test(token);
    companion::ServerOptions opts;
    opts.answers = std::make_shared<companion::http::AnswerBudget>(opts.limits.max_answer_bytes, true);
    test::RunningServer srv(state, opts);
    const std::string auth = "Authorization: Bearer " + token;

    std::printf("HTTP/1.1 beside HTTP/2 (h2load) on 127.0.0.1, %d s per run, %u hardware threads\n", seconds,
                std::thread::hardware_concurrency());
    std::printf("%-22s %5s %7s %12s %12s %6s %10s %10s %6s\n", "request", "conns", "streams", "h1.1 req/s", "h2 req/s",
                "ratio", "h1.1 ms", "h2 ms", "fails");
    for (const char* target : {"/auth/token", "/files"}) {
        for (int conns : {1, 32}) {
            const Figures h1 = h2load(srv.port(), target, auth, true, conns, 1, seconds);
            for (int streams : {1, 32})
                row(target, conns, streams, h1, h2load(srv.port(), target, auth, false, conns, streams, seconds));
        }
    }

    // About 1 MB of listing: 2,000 files with long names.
    for (int i = 0; i < 2000; ++i)
        std::ofstream(files / ("IMG_" + std::to_string(i) + "_" + std::string(200, 'n') + ".jpg")) << "x";
    std::printf(
        "\nGET /files (%zu bytes) from a new client every 200 ms, beside clients that open no window for 100 "
        "GET /files each and give each stream 1 byte every 2 s, for 20 s\n",
        test::fetch(srv.port(), "GET", "/files", {auth}).body.size());
    std::printf("%-8s %8s %8s %8s %10s %10s %10s %8s %8s %8s %8s\n", "conns", "RSS MB", "most MB", "after MB",
                "held MB", "new p50ms", "new max ms", "new fail", "reset", "503", "closed");
    for (int conns : {0, 20, 60}) {
        const Trickled t = trickle(srv.port(), token, *opts.answers, conns, 20);
        std::printf("%-8d %8zu %8zu %8zu %10.1f %10.2f %10.2f %8d %8d %8d %8d\n", conns, t.rss_before, t.rss_most,
                    t.rss_after, double(t.held_most) / (1024 * 1024), t.wait_p50, t.wait_max, t.failed, t.reset,
                    t.refused, t.closed);
    }

    // One client attempts 4,200 held log streams while another asks for the health status.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    std::atomic<bool> flooding{true};
    std::vector<double> health;
    std::thread checker([&] {
        while (flooding) {
            const auto t0 = Clock::now();
            const auto r = test::fetch(srv.port(), "GET", "/webcam/status");
            health.push_back(r.status == 200 ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count()
                                             : -1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::unique_ptr<test::Conn>> held;
    int streams = 0, refused = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 4200; ++i) {
        held.push_back(std::make_unique<test::Conn>(srv.port()));
        const int status =
            held.back()->roundtrip(test::make_request("GET", "/build/stream?token=" + token), true).status;
        (status == 200 ? streams : refused)++;
    }
    const double flood_s = std::chrono::duration<double>(Clock::now() - t0).count();
    flooding = false;
    checker.join();
    std::sort(health.begin(), health.end());
    const long failed = std::count(health.begin(), health.end(), -1.0);
    const auto at = [&](double q) { return health.empty() ? 0.0 : health[std::size_t(q * double(health.size() - 1))]; };
    std::printf(
        "4,200 stream requests from one client in %.1f s: %d held, %d refused; GET /webcam/status meanwhile: "
        "%zu answered, %ld failed, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        flood_s, streams, refused, health.size() - std::size_t(failed), failed, at(0.5), at(0.99),
        health.empty() ? 0.0 : health.back());
    held.clear();
    flood_rows(state);
    return 0;
}
