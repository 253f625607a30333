#pragma once
// Who shares what the server holds. A peer is one device as the link shows it: for a client on
// one of the server's own links, the link-layer address the kernel's neighbour table holds for
// its address, so that every address one network card holds, of either family, is one peer;
// otherwise its IPv4 address, or its IPv6 address's /64, inside which a device picks new
// addresses at will; a loopback address stands for itself. What the server holds for its
// clients (connection places, answer bytes, shared runs and the requests waiting on them) is
// divided among the peers that ask, not handed to whoever came first.
//
// Out of reach: devices behind one NAT (or a router that forwards them) are one peer, and a
// wired device that sends from many forged link-layer addresses is as many peers.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace quor::companion::http {

// The peer of a client address by the address rule alone: an IPv4 address itself (also when
// mapped into IPv6), an IPv6 address's /64 ("2001:db8:1:2::/64"), a loopback address itself;
// empty for anything else.
std::string address_peer(const sockaddr* address, socklen_t length);

// What each of `peers` gets of `capacity` shared evenly, at least 1: every peer may have some.
constexpr std::size_t fair_share(std::size_t capacity, std::size_t peers) {
    return std::max<std::size_t>(capacity / std::max<std::size_t>(peers, 1), 1);
}

// The peers of one server: who each client is, and which peers ask. A peer asks while it has a
// request in flight (its head received, its answer not yet sent) or holds an answer in a budget;
// a connection that only sent a byte once, or waits idle, does not make its peer ask. Every
// share (connection places, answer bytes, runs and their waiters) is divided by this one count.
class PeerTable : public std::enable_shared_from_this<PeerTable> {
public:
    // The link-layer address of an on-link client (platform/neighbours.h), or none.
    using NeighbourLookup = std::function<std::optional<std::string>(const sockaddr*, socklen_t)>;
    // How long a client address's peer is kept before the table is asked again.
    static constexpr std::chrono::seconds kRemembered{5};
    static constexpr std::size_t kRememberedAtMost = 4096;

    // Null `lookup`: the kernel's neighbour table.
    explicit PeerTable(NeighbourLookup lookup = nullptr);
    PeerTable(const PeerTable&) = delete;
    PeerTable& operator=(const PeerTable&) = delete;

    // The peer of a client at `address`, taken when it connects and kept for the connection's
    // life (a neighbour entry may age out later). A link-layer address answered for one address
    // is kept for kRemembered, so a flood of connections asks the kernel once per address.
    std::string peer_of(const sockaddr* address, socklen_t length);

    // While it lives, its peer asks. Movable; empty when default-made.
    class Asking {
    public:
        Asking() = default;
        Asking(Asking&& o) noexcept : table_(std::move(o.table_)), peer_(std::move(o.peer_)) {}
        Asking& operator=(Asking&& o) noexcept {
            if (this != &o) {
                end();
                table_ = std::move(o.table_);
                peer_ = std::move(o.peer_);
            }
            return *this;
        }
        ~Asking() { end(); }
        const std::string& peer() const { return peer_; }

    private:
        friend class PeerTable;
        Asking(std::shared_ptr<PeerTable> t, std::string p) : table_(std::move(t)), peer_(std::move(p)) {}
        void end() noexcept;
        std::shared_ptr<PeerTable> table_;
        std::string peer_;
    };
    // A request in flight or an answer held for `peer`.
    Asking ask(const std::string& peer);
    // The peers that ask, `newcomer` among them whether or not it does yet: the count every
    // share is divided by.
    std::size_t asking(const std::string& newcomer) const;
    bool asks(const std::string& peer) const;

private:
    const NeighbourLookup lookup_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::size_t> asking_;  // peer -> what it has in flight or holds
    struct Known {
        std::string peer;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex known_mu_;
    std::unordered_map<std::string, Known> known_;  // client address (bytes) -> its link-layer peer
};

}  // namespace quor::companion::http
