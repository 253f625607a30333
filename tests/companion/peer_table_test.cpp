// Who a client is (a device as the link shows it, else its address) and who asks: the one count
// every share of the server divides by.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion/http/answer_budget.h"
#include "companion/http/peer.h"
#include "companion/http/shared_runs.h"

namespace quor::companion::http {
namespace {

// A client address as accept() gives it.
struct Address {
    // Room for either family; len holds the size that belongs to the one stored. The pointer from
    // sa() is good only while this object lives, which for a temporary is the end of the full
    // expression.
    sockaddr_storage ss{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

Address v4(const char* text) {
    Address a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(40000);
    ::inet_pton(AF_INET, text, &in->sin_addr);
    a.len = sizeof(sockaddr_in);
    return a;
}

// The scope is the interface index. A link-local address names a host only together with it, so
// two scopes make two different addresses.
Address v6(const char* text, std::uint32_t scope = 0) {
    Address a;
    auto* in = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(40000);
    in->sin6_scope_id = scope;
    ::inet_pton(AF_INET6, text, &in->sin6_addr);
    a.len = sizeof(sockaddr_in6);
    return a;
}

// A neighbour table the test fills: address (with its scope) -> link-layer address. It counts
// how often it is asked.
struct Neighbours {
    std::map<std::string, std::string> entries;
    int asked = 0;
    // Writes an address the way the entries spell it: fe80::20 with scope 3 is "fe80::20%3", and
    // scope 0 adds nothing. A v4-mapped address keeps its "::ffff:" form.
    static std::string key(const sockaddr* sa) {
        char text[INET6_ADDRSTRLEN] = {};
        if (sa->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
            return text;
        }
        const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        return std::string(text) + (in->sin6_scope_id ? "%" + std::to_string(in->sin6_scope_id) : "");
    }
    // The function returned refers to this object, so the entries and the count can be changed or
    // read after the table is made. The object must stay alive for as long as the table may look
    // up an address.
    PeerTable::NeighbourLookup lookup() {
        return [this](const sockaddr* sa, socklen_t) -> std::optional<std::string> {
            ++asked;
            auto it = entries.find(key(sa));
            if (it == entries.end()) return std::nullopt;
            return it->second;
        };
    }
};

TEST(PeerTable, APeerIsTheLinkLayerAddressOnTheLinkElseTheAddressRule) {
    Neighbours n;
    // The first three entries share one link-layer address: one device reached over IPv4, IPv6 and
    // link-local, which must count as one peer.
    n.entries = {{"192.168.1.20", "02:00:00:00:00:01"},
                 {"fd00::20", "02:00:00:00:00:01"},
                 {"fe80::20%3", "02:00:00:00:00:01"},
                 {"192.168.1.30", "02:00:00:00:00:02"},
                 {"::ffff:192.168.1.31", "02:00:00:00:00:02"}};
    auto table = std::make_shared<PeerTable>(n.lookup());
    struct Case {
        const char* what;
        Address address;
        std::string peer;
    };
    // An address with an entry gives "link " and the link-layer address. Without one, IPv4 stands
    // for itself and IPv6 for its first four groups: 2001:db8:1:2:aaaa:bbbb:cccc:dddd becomes
    // "2001:db8:1:2::/64". Loopback IPv6 is not shortened, and v4-mapped addresses are written as
    // IPv4.
    const std::vector<Case> cases = {
        {"IPv4 on the link", v4("192.168.1.20"), "link 02:00:00:00:00:01"},
        {"IPv6 of the same card", v6("fd00::20"), "link 02:00:00:00:00:01"},
        {"link-local of the same card, on its interface", v6("fe80::20", 3), "link 02:00:00:00:00:01"},
        {"the same link-local on another interface is another host", v6("fe80::20", 4), "fe80::/64"},
        {"another card", v4("192.168.1.30"), "link 02:00:00:00:00:02"},
        {"a v4-mapped address asks the table as given", v6("::ffff:192.168.1.31"), "link 02:00:00:00:00:02"},
        {"IPv4 off the link", v4("10.1.2.3"), "10.1.2.3"},
        {"v4-mapped off the link is its IPv4 address", v6("::ffff:10.1.2.3"), "10.1.2.3"},
        {"IPv6 off the link is its /64", v6("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64"},
        {"loopback IPv4 stands for itself", v4("127.0.0.2"), "127.0.0.2"},
        {"loopback IPv6 stands for itself", v6("::1"), "::1"},
        {"v4-mapped loopback", v6("::ffff:127.0.0.1"), "127.0.0.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(table->peer_of(c.address.sa(), c.address.len), c.peer) << c.what;
    // The length is one byte short of an IPv4 address, so nothing is read from it and the peer is
    // empty.
    EXPECT_EQ(address_peer(v4("1.2.3.4").sa(), sizeof(sockaddr_in) - 1), "") << "a short address is none";
}

TEST(PeerTable, LoopbackIsNeverLookedUpAndEachAddressOnceWhileRemembered) {
    Neighbours n;
    n.entries = {{"192.168.1.20", "02:00:00:00:00:01"}};
    auto table = std::make_shared<PeerTable>(n.lookup());
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(table->peer_of(v4("127.0.0.1").sa(), sizeof(sockaddr_in)), "127.0.0.1");
        EXPECT_EQ(table->peer_of(v6("::1").sa(), sizeof(sockaddr_in6)), "::1");
    }
    EXPECT_EQ(n.asked, 0);
    for (int i = 0; i < 50; ++i) {
        table->peer_of(v4("192.168.1.20").sa(), sizeof(sockaddr_in));
        // This address is not in the neighbour table, so a lookup that finds nothing has to be
        // remembered as well. A hundred calls for two addresses make two lookups.
        table->peer_of(v4("10.9.9.9").sa(), sizeof(sockaddr_in));
    }
    EXPECT_EQ(n.asked, 2) << "a flood of connections asks the kernel once per address";
}

TEST(PeerTable, APeerAsksWhileItHasARequestInFlightOrAnAnswerHeld) {
    auto table = std::make_shared<PeerTable>(Neighbours{}.lookup());
    // The peer asked about is counted even when it has nothing in flight, so the result can be
    // used as a divisor without a check for zero.
    EXPECT_EQ(table->asking("phone"), 1u) << "the newcomer counts";
    {
        PeerTable::Asking a = table->ask("hog"), b = table->ask("hog");
        // The hog's two requests count as one peer and the phone is the second. Asking for the hog
        // itself gives 1, as it is already among those counted.
        EXPECT_EQ(table->asking("phone"), 2u);
        EXPECT_EQ(table->asking("hog"), 1u);
        // The move hands the request over, so the emptied object must not end it a second time.
        // Clearing b then leaves one of the two, and the hog still asks until the block ends.
        PeerTable::Asking moved = std::move(a);
        b = {};
        EXPECT_TRUE(table->asks("hog")) << "one request of its own still in flight";
    }
    EXPECT_FALSE(table->asks("hog"));

    // The answer budget divides by the same count: a peer with a request in flight that holds
    // nothing yet still takes its share from the others.
    auto budget = std::make_shared<AnswerBudget>(900, 10, nullptr, table);
    auto big = [](std::size_t n) { return std::make_shared<const std::string>(n, 'x'); };
    int hog_cuts = 0;
    // The two answers hold 800 of the 900, so another 400 fits only if one of them is cut.
    AnswerHold hog1 = hold_answer(big(400), *budget, nullptr, {"hog", [&] { ++hog_cuts; }});
    AnswerHold hog2 = hold_answer(big(400), *budget, nullptr, {"hog", [&] { ++hog_cuts; }});
    ASSERT_TRUE(hog1 && hog2);
    {
        PeerTable::Asking waiting = table->ask("camera");
        // The hog, the waiting camera and the phone make three, and 900 / 3 = 300 is less than the
        // 400 asked for.
        EXPECT_FALSE(hold_answer(big(400), *budget, nullptr, {"phone", nullptr})) << "three peers ask: a share is 300";
        EXPECT_EQ(hog_cuts, 0) << "nothing is cut for an answer that is refused";
    }
    // The camera's request ended with the block, so 900 / 2 = 450 covers the answer. Cutting one
    // of the hog's two brings 800 down to 400, and 400 more then fits under 900; a second cut
    // would be needless.
    EXPECT_TRUE(hold_answer(big(400), *budget, nullptr, {"phone", nullptr})) << "two ask: a share is 450";
    EXPECT_EQ(hog_cuts, 1);

    // So do shared runs: the asker's table counts the peers that ask, not only those that ask the
    // runs.
    std::vector<std::string> answers;
    std::vector<SharedRuns<std::string>::Finish> running;
    SharedRuns<std::string> runs({4, 8}, "failed");
    const auto ask = [&](const std::string& peer, const std::string& key) {
        // The finish function is only stored and not called, so a run once started stays in flight
        // and goes on using up its peer's share.
        return runs.ask(
            key, {peer, {}, nullptr, table},
            [&](SharedRuns<std::string>::Finish finish, std::stop_token) { running.push_back(std::move(finish)); },
            [&](const std::string& a) { answers.push_back(a); });
    };
    // Kept in an array until the end of the test, so a, b and c go on asking although they have
    // asked nothing of these runs.
    PeerTable::Asking others[] = {table->ask("a"), table->ask("b"), table->ask("c")};
    // The phone's first run is its whole share. Five peers ask for 4 runs, which would divide to
    // less than one, but a share is still 1, so only the second key is refused.
    EXPECT_TRUE(ask("phone", "x"));
    EXPECT_FALSE(ask("phone", "y")) << "the hog, a, b, c and the phone ask: a share of 4 runs is 1";
}

}  // namespace
}  // namespace quor::companion::http
