/*
 * Turns client addresses into peer keys and counts what each peer has in flight. A key comes from
 * the address alone unless the lookup finds a link-layer address, and the result is remembered for
 * a short time. Asking tokens raise their peer's count and lower it when they end, so a peer is in
 * that map only while its count is above zero. The cache and the counts have a mutex each, and the
 * lookup runs with neither held.
 */
#include "companion/http/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/neighbours.h"

namespace quor::companion::http {

namespace {

std::string v4_text(const in_addr& a) {
    std::array<char, INET_ADDRSTRLEN> out{};
    return ::inet_ntop(AF_INET, &a, out.data(), out.size());
}

}  // namespace

std::string address_peer(const sockaddr* address, socklen_t length) {
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
        return v4_text(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (address->sa_family != AF_INET6 || length < sizeof(sockaddr_in6)) return {};
    in6_addr v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return v4_text(v4);
    }
    std::array<char, INET6_ADDRSTRLEN> out{};
    // Tested before the masking below, which would turn ::1 into "::/64".
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return ::inet_ntop(AF_INET6, &v6, out.data(), out.size());
    std::memset(&v6.s6_addr[8], 0, 8);
    return std::string(::inet_ntop(AF_INET6, &v6, out.data(), out.size())) + "/64";
}

PeerTable::PeerTable(NeighbourLookup lookup)
    : lookup_(lookup ? std::move(lookup) : NeighbourLookup(platform::link_address_of)) {}

std::string PeerTable::peer_of(const sockaddr* address, socklen_t length) {
    std::string by_address = address_peer(address, length);
    // Past this check the address is a complete IPv4 or IPv6 one, which the casts below rely on.
    if (by_address.empty()) return by_address;
    bool loopback = false;
    if (address->sa_family == AF_INET)
        loopback = (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    else if (const auto& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr; IN6_IS_ADDR_V4MAPPED(&a6))
        loopback = a6.s6_addr[12] == 127;
    else loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    if (loopback) return by_address;  // no link shows who it is

    // The key of the cache: the address and, for a link-local one, its interface.
    std::string key = by_address;
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        // The whole address, not its /64, since neighbours in one /64 can be different devices.
        // Its 16 raw bytes have a fixed length, so the interface number after them cannot be
        // confused with them.
        key.assign(reinterpret_cast<const char*>(&v6->sin6_addr), sizeof v6->sin6_addr);
        key += std::to_string(v6->sin6_scope_id);
    }
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(known_mu_);
        if (auto it = known_.find(key); it != known_.end() && it->second.until > now) return it->second.peer;
    }
    std::string peer = by_address;
    // A lookup that finds nothing is remembered too, under the address rule's key. The prefix
    // keeps link-layer keys apart from address keys.
    if (auto link = lookup_(address, length)) peer = "link " + *link;
    std::lock_guard lock(known_mu_);
    // Expired entries go first; if all are still current the whole cache is dropped, which costs
    // only repeated lookups.
    if (known_.size() >= kRememberedAtMost) {
        std::erase_if(known_, [&](const auto& k) { return k.second.until <= now; });
        if (known_.size() >= kRememberedAtMost) known_.clear();
    }
    known_[key] = Known{peer, now + kRemembered};
    return peer;
}

PeerTable::Asking PeerTable::ask(const std::string& peer) {
    std::lock_guard lock(mu_);
    ++asking_[peer];
    // shared_from_this needs the table to be owned by a shared_ptr; the token then keeps it alive.
    return Asking(shared_from_this(), peer);
}

void PeerTable::Asking::end() noexcept {
    if (!table_) return;
    {
        std::lock_guard lock(table_->mu_);
        auto it = table_->asking_.find(peer_);
        if (it != table_->asking_.end() && --it->second == 0) table_->asking_.erase(it);
    }
    // Outside the lock's scope, because this may be the last owner and would destroy the mutex;
    // the null pointer also makes a second end() do nothing.
    table_.reset();
}

std::size_t PeerTable::asking(const std::string& newcomer) const {
    std::lock_guard lock(mu_);
    // With three others asking and the newcomer not among them the count is 4, so 100 places give
    // a fair_share of 25.
    return asking_.size() + !asking_.contains(newcomer);
}

bool PeerTable::asks(const std::string& peer) const {
    std::lock_guard lock(mu_);
    return asking_.contains(peer);
}

}  // namespace quor::companion::http
