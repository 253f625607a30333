#include "companion/start.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/memory_return.h"
#include "support/runtime.h"
#include "companion/http/host.h"
#include "companion/routes.h"

namespace quor::companion {

namespace {

std::ostream& out_of(const ServerOptions& o) { return o.out ? *o.out : std::cout; }
std::ostream& err_of(const ServerOptions& o) { return o.err ? *o.err : std::cerr; }

// A listening socket on every address at `port`: IPv6 accepting IPv4 as well where the
// system has IPv6, else IPv4. SO_REUSEADDR only, so a port another process listens on (a
// second instance included) stays refused. Close-on-exec so no child inherits it.
int bind_listener(std::uint16_t port) {
    const int one = 1, zero = 0;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
        const int e = errno;
        ::close(fd);
        if (e != EAFNOSUPPORT && e != EADDRNOTAVAIL) return -1;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, SOMAXCONN) == 0) return fd;
    ::close(fd);
    return -1;
}

std::uint16_t bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

struct Bound {
    int fd;
    std::uint16_t port;
};

// Tries each port of the range once, in order, with a line for each one that fails.
std::optional<Bound> bind_first_free_port(const ServerOptions& opts) {
    for (std::uint32_t p = opts.first_port;; ++p) {
        if (int fd = bind_listener(static_cast<std::uint16_t>(p)); fd >= 0) return Bound{fd, bound_port(fd)};
        if (p >= opts.last_port) {
            err_of(opts) << "[Webcam Server] Could not find an available port (" << opts.first_port << "-"
                         << opts.last_port << ")\n"
                         << std::flush;
            return std::nullopt;
        }
        out_of(opts) << "[Webcam Server] Port " << p << " in use, trying " << p + 1 << "...\n" << std::flush;
    }
}

struct Presence {
    std::string local_ip;
    std::vector<ZeroTierIp> zerotier;
    bool advertised = false;
};

// Ends stale advertisements of the service, then advertises this one with the local and
// ZeroTier addresses; the dns-sd child goes into the state, where the health monitor finds it.
void announce(const CompanionState& state, std::uint16_t port, Presence& p) {
    cleanup_stale_bonjour();
    p.zerotier = get_zerotier_ips();
    if (auto child = start_bonjour(port, p.local_ip, state.token(), p.zerotier)) {
        state.lock()->bonjour_child = std::move(*child);
        p.advertised = true;
    }
}

// The start-up lines reach the desktop's debug panel a little later, once its page listens.
void report_startup_messages(const CompanionState& state, std::uint16_t port, const Presence& p,
                             std::chrono::milliseconds delay) {
    const AppHandlePtr& app = state.app();
    if (!app) return;
    std::vector<std::string> lines{"Server started on 0.0.0.0:" + std::to_string(port)};
    if (!p.zerotier.empty()) {
        std::string ips;
        for (const auto& z : p.zerotier) ips += (ips.empty() ? "" : ", ") + z.ip;
        lines.push_back("ZeroTier IPs detected: " + ips);
    }
    if (p.advertised)
        lines.push_back("Bonjour advertising _quor-cam._tcp on " + p.local_ip + ":" + std::to_string(port));
    rt::spawn_blocking([app, lines, delay] {
        std::this_thread::sleep_for(delay);
        for (const auto& l : lines) emit_debug_system(app, l);
    });
}

void start_health_monitor(const CompanionState& state, const ServerOptions& opts) {
    rt::spawn_blocking(
        [state, stop = opts.stop, interval = opts.health_interval] { bonjour_health_monitor(state, stop, interval); });
}

// Lifts the soft descriptor limit to the hard one (a desktop application often starts with 256,
// which a few hundred idle clients would exhaust) and answers the limit now in force.
std::uint64_t raise_descriptor_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 256;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
#ifdef OPEN_MAX
        // Some systems refuse an unlimited soft limit for descriptors.
        if (want.rlim_cur == RLIM_INFINITY) want.rlim_cur = OPEN_MAX;
#endif
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    return rl.rlim_cur == RLIM_INFINITY ? std::uint64_t(1) << 20 : std::uint64_t(rl.rlim_cur);
}

// Until `stop` is requested; for the life of the process without one.
void wait_for_stop(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
}

}  // namespace

void start_server(CompanionState state, ServerOptions opts) {
    const auto bound = bind_first_free_port(opts);
    if (!bound) return;
    const std::uint16_t port = bound->port;
    state.lock()->server_port = port;

    Presence presence;
    presence.local_ip = opts.advertise ? get_local_ip() : std::string("127.0.0.1");
    out_of(opts) << "[Webcam Server] Listening on [::]:" << port << " (IPv4+IPv6)\n"
                 << "[Webcam Server] MJPEG: http://" << presence.local_ip << ":" << port << "/stream (token set)\n"
                 << std::flush;
    if (opts.advertise) announce(state, port, presence);
    report_startup_messages(state, port, presence, opts.report_delay);
    if (opts.advertise) start_health_monitor(state, opts);

    const std::uint64_t descriptors = raise_descriptor_limit();
    http::Limits limits = opts.limits;
    const std::size_t threads = opts.pool_threads ? opts.pool_threads : http::default_pool_size();
    limits = http::settle_caps(limits, descriptors, threads);
    auto pool = std::make_shared<http::WorkPool>(threads, limits.max_queued_work);
    // Memory that answers let go goes back to the system while the server serves.
    auto memory = std::make_shared<MemoryReturn>();
    std::jthread trimmer;
    try {
        trimmer = std::jthread([memory](std::stop_token stop) { memory->run(stop); });
    } catch (const std::exception& e) {
        err_of(opts) << "[Webcam Server] Memory let go by answers stays with the process: " << e.what() << "\n"
                     << std::flush;
    }
    auto answers = opts.answers;
    if (!answers)
        answers = std::make_shared<http::AnswerBudget>(limits.max_answer_bytes, limits.small_answer,
                                                       [memory](std::size_t n) { memory->let_go(n); });
    // One table of peers for every share: the budget's.
    auto peers = answers->peers();
    auto site = std::make_shared<http::Site>(http::Site{state, create_router(state, pool, limits), opts.own_names,
                                                        limits, pool, std::move(answers), std::move(peers)});
    if (site->host_names.empty()) site->host_names = http::machine_names();
    if (opts.extra_routes) opts.extra_routes(site->router);
    auto listener = http::serve(bound->fd, site);
    if (!listener) {
        err_of(opts) << "[Webcam Server] Webcam server error: the listening socket could not be served\n" << std::flush;
        return;
    }
    if (opts.on_listening) opts.on_listening(port);
    wait_for_stop(opts.stop);
    listener->close();
}

}  // namespace quor::companion
