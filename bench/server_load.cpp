// Load on the companion server from 127.0.0.1: requests per second and latency percentiles for
// GET /sessions and GET /files with the token, over 1 and 32 keep-alive connections.
//   bench_server_load [seconds per run, default 3]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "pty/tmux_path.h"
#include "support/process.h"
#include "testlib/temp_home.h"
#include "companion/http_test_support.h"

using namespace quor;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double rps = 0;
    double p50_us = 0, p99_us = 0;
    long errors = 0;
};

Figures run(std::uint16_t port, const std::string& request, int connections, std::chrono::milliseconds span) {
    std::vector<std::vector<double>> lat(connections);
    std::atomic<long> errors{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            test::Conn conn(port);
            while (!go.load()) std::this_thread::yield();
            const auto until = Clock::now() + span;
            while (Clock::now() < until) {
                const auto t0 = Clock::now();
                auto r = conn.roundtrip(request);
                const auto t1 = Clock::now();
                if (r.status != 200) {
                    ++errors;
                    break;
                }
                lat[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        });
    }
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.errors = errors;
    if (all.empty()) return f;
    f.rps = double(all.size()) / secs;
    f.p50_us = all[all.size() / 2];
    f.p99_us = all[std::min(all.size() - 1, size_t(double(all.size()) * 0.99))];
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::milliseconds span(argc > 1 ? std::atoi(argv[1]) * 1000 : 3000);
    test::TempHome home;

    // 20 received files to list.
    const auto files = home.path() / "Quorvantis" / ".quorfiles";
    std::filesystem::create_directories(files);
    for (int i = 0; i < 20; ++i)
        std::ofstream(files / ("17000000000" + std::to_string(10 + i) + "-IMG.jpg")) << "\xFF\xD8\xFF";

    // tmux on a private socket with a few sessions.
    const auto sock = home.path() / "tmux.sock";
    const auto wrapper = home.path() / "tmux";
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/tmux -S '" << sock.string() << "' \"$@\"\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    pty::set_tmux_path(wrapper.string());
    auto tmux = [&](std::vector<std::string> args) {
        proc::Options o;
        o.argv = {"/usr/bin/tmux", "-S", sock.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}};
        (void)proc::run(o);
    };
    for (const char* n : {"quor-desktop-api-x1", "quor-mobile-cam", "work"})
        tmux({"new-session", "-d", "-s", n, "sleep 600"});

    const std::string token(64, 'e');
    auto state = companion::WebcamState::create_for_test(token);
    test::RunningServer server(state);
    const std::string auth = "Authorization: Bearer " + token;

    std::printf("companion server load on 127.0.0.1, %lld ms per run\n", static_cast<long long>(span.count()));
    std::printf("%-14s %5s %12s %12s %12s %7s\n", "route", "conns", "req/s", "p50 (us)", "p99 (us)", "errors");
    for (const char* path : {"/sessions", "/files"}) {
        const std::string req = test::make_request("GET", path, {auth});
        for (int conns : {1, 32}) {
            run(server.port(), req, conns, std::chrono::milliseconds(300));  // warm-up
            Figures f = run(server.port(), req, conns, span);
            std::printf("%-14s %5d %12.0f %12.0f %12.0f %7ld\n", path, conns, f.rps, f.p50_us, f.p99_us, f.errors);
        }
    }
    tmux({"kill-server"});
    return 0;
}
