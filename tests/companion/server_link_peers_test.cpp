// A client's peer is its device as the link shows it: every address one network card holds, of
// either family, link-local ones among them, is one peer, over HTTP/1.1 and HTTP/2 alike. Two
// devices with their own link-layer addresses sit in network namespaces of their own, on a
// bridge on whose host side the server listens.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h2_frames.h"
#include "http_test_support.h"

namespace quor::companion {
namespace {

// Runs a shell command quietly; true when it succeeded.
bool run(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A bridge in the test's own namespace, with the server's addresses on it, and devices in
// namespaces of their own, each on a veth into the bridge. Names and networks are the process's
// own (its pid), and everything is removed however the test ends.
class Lan {
public:
    Lan() : tag_(std::to_string(::getpid())) {
        const unsigned pid = unsigned(::getpid());
        // 198.18.0.0/15 is for benchmarks: no real network the machine is on uses it.
        v4_ = "198." + std::to_string(18 + ((pid >> 8) & 1)) + "." + std::to_string(pid & 255) + ".";
        char v6[40];
        std::snprintf(v6, sizeof v6, "fd51:%x:%x::", (pid >> 16) & 0xffff, pid & 0xffff);
        v6_ = v6;
        clean();
        ok_ = run("ip link add " + bridge() + " type bridge") && run("ip link set " + bridge() + " up") &&
              run("ip addr add " + v4_ + "1/24 dev " + bridge()) &&
              run("ip -6 addr add " + v6_ + "1/64 dev " + bridge() + " nodad") &&
              run("ip -6 addr add fe80::1/64 dev " + bridge() + " nodad");
    }
    ~Lan() { clean(); }
    Lan(const Lan&) = delete;
    Lan& operator=(const Lan&) = delete;
    bool ok() const { return ok_; }

    // A device `n` (1..9) with link-layer address 02:51:00:00:00:0n, holding the host parts in
    // `hosts` of both networks (v4 .h, v6 ::h) and link-local fe80::n:h.
    bool add_device(int n, const std::vector<int>& hosts) {
        const std::string ns = ns_name(n), outside = "qv" + tag_ + "o" + std::to_string(n),
                          inside = "qv" + tag_ + "i" + std::to_string(n);
        bool ok = run("ip netns add " + ns) && run("ip link add " + outside + " type veth peer name " + inside) &&
                  run("ip link set " + inside + " netns " + ns) &&
                  run("ip link set " + outside + " master " + bridge() + " up") &&
                  run("ip -n " + ns + " link set " + inside + " address 02:51:00:00:00:0" + std::to_string(n)) &&
                  run("ip -n " + ns + " link set lo up") && run("ip -n " + ns + " link set " + inside + " up");
        for (int h : hosts) {
            ok = ok && run("ip -n " + ns + " addr add " + v4_ + std::to_string(h) + "/24 dev " + inside) &&
                 run("ip -n " + ns + " -6 addr add " + v6_ + std::to_string(h) + "/64 dev " + inside + " nodad") &&
                 run("ip -n " + ns + " -6 addr add fe80::" + std::to_string(n) + ":" + std::to_string(h) + "/64 dev " +
                     inside + " nodad");
        }
        return ok;
    }

    std::string v4(int host) const { return v4_ + std::to_string(host); }
    std::string v6(int host) const { return v6_ + std::to_string(host); }
    std::string server_v4() const { return v4(1); }
    std::string server_v6() const { return v6(1); }

    // A TCP connection from device `n`'s namespace, from `from` to the server's `to` (IPv6
    // link-local ones over the device's veth).
    int connect(int n, const std::string& from, const std::string& to, std::uint16_t port,
                int receive_buffer = 0) const {
        const bool six = to.find(':') != std::string::npos;
        int fd = -1;
        std::thread([&] {  // a thread of its own enters the namespace: the socket stays in it
            const int nsfd = ::open(("/var/run/netns/" + ns_name(n)).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0) return;
            if (::setns(nsfd, CLONE_NEWNET) == 0) {
                const unsigned scope = ::if_nametoindex(("qv" + tag_ + "i" + std::to_string(n)).c_str());
                fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
                sockaddr_storage local{}, remote{};
                socklen_t len = 0;
                if (six) {
                    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
                    auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
                    l->sin6_family = r->sin6_family = AF_INET6;
                    ::inet_pton(AF_INET6, from.c_str(), &l->sin6_addr);
                    ::inet_pton(AF_INET6, to.c_str(), &r->sin6_addr);
                    if (IN6_IS_ADDR_LINKLOCAL(&r->sin6_addr)) l->sin6_scope_id = r->sin6_scope_id = scope;
                    r->sin6_port = htons(port);
                    len = sizeof(sockaddr_in6);
                } else {
                    auto* l = reinterpret_cast<sockaddr_in*>(&local);
                    auto* r = reinterpret_cast<sockaddr_in*>(&remote);
                    l->sin_family = r->sin_family = AF_INET;
                    ::inet_pton(AF_INET, from.c_str(), &l->sin_addr);
                    ::inet_pton(AF_INET, to.c_str(), &r->sin_addr);
                    r->sin_port = htons(port);
                    len = sizeof(sockaddr_in);
                }
                if (::bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0 ||
                    ::connect(fd, reinterpret_cast<sockaddr*>(&remote), len) != 0) {
                    ::close(fd);
                    fd = -1;
                }
            }
            ::close(nsfd);
        })
            .join();
        return fd;
    }

private:
    std::string bridge() const { return "qb" + tag_; }
    std::string ns_name(int n) const { return "quor-peers-" + tag_ + "-" + std::to_string(n); }
    void clean() {
        for (int n = 1; n <= 9; ++n) run("ip netns del " + ns_name(n));  // takes its veth along
        run("ip link del " + bridge());
    }

    const std::string tag_;
    std::string v4_, v6_;
    bool ok_ = false;
};

class ServerLinkPeersTest : public test::ServerStateTest {
protected:
    ServerLinkPeersTest() : ServerStateTest("link-peers-token") {}
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        lan_ = std::make_unique<Lan>();
        if (!lan_->ok() || !lan_->add_device(kHog, kHogHosts) || !lan_->add_device(kPhone, {kPhoneHost}))
            GTEST_SKIP() << "network namespaces, veth or a bridge can't be made here";
    }
    void start(std::size_t max_connections = 0) {
        ServerOptions o;
        o.limits.max_connections = max_connections;
        o.extra_routes = [](http::Router& r) {
            r.add({"GET", "/peer", http::Access::Open, http::Exec::Inline, http::BodyKind::None,
                   [](http::Request& req) { return http::Response::text(200, req.peer); }});
            r.add(test::big_route("/big", 8 << 20));
        };
        server_ = std::make_unique<test::RunningServer>(state, o);
    }
    void TearDown() override {
        server_.reset();
        lan_.reset();
    }

    // The peer the server takes a connection from `from` (device `n`) to `to` for.
    std::string peer_h1(int n, const std::string& from, const std::string& to) {
        test::Conn c(std::adopt_lock, lan_->connect(n, from, to, server_->port()));
        if (!c.connected()) return "(not connected)";
        return c.roundtrip(test::make_request("GET", "/peer")).body;
    }
    std::string peer_h2(int n, const std::string& from, const std::string& to) {
        test::H2Frames c(std::adopt_lock, lan_->connect(n, from, to, server_->port()));
        if (!c.connected() || !c.preface() || !c.get(1, "/peer")) return "(not connected)";
        return c.body(1).value_or("(no answer)");
    }

    static constexpr int kHog = 1, kPhone = 2, kPhoneHost = 200;
    const std::vector<int> kHogHosts{10, 11, 12, 13, 14, 15, 16, 17};
    std::unique_ptr<Lan> lan_;
    std::unique_ptr<test::RunningServer> server_;
};

TEST_F(ServerLinkPeersTest, EveryAddressOfOneCardIsOnePeerOverBothProtocols) {
    start();
    const std::string hog = "link 02:51:00:00:00:01", phone = "link 02:51:00:00:00:02";
    for (int h : kHogHosts) {
        const std::string link_local = "fe80::1:" + std::to_string(h);
        EXPECT_EQ(peer_h1(kHog, lan_->v4(h), lan_->server_v4()), hog) << "IPv4 ." << h;
        EXPECT_EQ(peer_h2(kHog, lan_->v6(h), lan_->server_v6()), hog) << "IPv6 ::" << h;
        EXPECT_EQ(peer_h1(kHog, link_local, "fe80::1"), hog) << link_local;
        EXPECT_EQ(peer_h2(kHog, lan_->v4(h), lan_->server_v4()), hog) << "IPv4 ." << h << " over HTTP/2";
    }
    for (int round = 0; round < 2; ++round) {  // the second time from what the server remembers
        EXPECT_EQ(peer_h1(kPhone, lan_->v4(kPhoneHost), lan_->server_v4()), phone);
        EXPECT_EQ(peer_h2(kPhone, lan_->v6(kPhoneHost), lan_->server_v6()), phone);
        EXPECT_EQ(peer_h2(kPhone, "fe80::2:" + std::to_string(kPhoneHost), "fe80::1"), phone);
    }
    // Over loopback no link shows who asks: the address stands for itself.
    test::Conn local(server_->port());
    EXPECT_EQ(local.roundtrip(test::make_request("GET", "/peer")).body, "127.0.0.1");
}

// A device that takes every place with downloads in progress, each from an address of its own,
// is one peer over its share: the phone's new connections find room, over both protocols.
TEST_F(ServerLinkPeersTest, DownloadsFromManyAddressesOfOneCardKeepNoPlaceFromThePhone) {
    start(kHogHosts.size());
    std::vector<int> downloads;
    for (int h : kHogHosts) {  // IPv4, where each address is a peer of its own off the link
        downloads.push_back(lan_->connect(kHog, lan_->v4(h), lan_->server_v4(), server_->port(), 4096));
        ASSERT_GE(downloads.back(), 0) << h;
        const std::string request = test::make_request("GET", "/big");
        ASSERT_EQ(::send(downloads.back(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    // Every answer is under way: its first bytes have come, and the device reads no more.
    for (int fd : downloads) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
    }
    EXPECT_EQ(peer_h1(kPhone, lan_->v4(kPhoneHost), lan_->server_v4()), "link 02:51:00:00:00:02");
    EXPECT_EQ(peer_h2(kPhone, lan_->v6(kPhoneHost), lan_->server_v6()), "link 02:51:00:00:00:02");
    int closed = 0;
    for (int fd : downloads) {
        char buf[65536];
        for (;;) {  // what the server sends, up to its end or a pause of half a second
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) != 1) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ++closed;
                break;
            }
        }
        ::close(fd);
    }
    EXPECT_GE(closed, 1) << "the device over its share gave way";
}

}  // namespace
}  // namespace quor::companion
