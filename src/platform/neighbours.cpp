/*
 * Finds a neighbour's link-layer address by asking the kernel, over a netlink socket, for its
 * table of one address family and picking out the matching entry. link_address_of first reduces
 * the socket address to a family, raw bytes with their size and, for IPv6, an interface index. It
 * then sends one dump request and walks the replies message by message, and each message attribute
 * by attribute. The first match is turned into text by link_text and held until the dump ends.
 */
#include "platform/neighbours.h"

#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quor::platform {

namespace {

// Closes the netlink socket however the reading ends.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string link_text(const unsigned char* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // Four chars hold the longest piece, a colon, two hex digits and the terminator: the bytes
        // 0x0a 0x1b give "0a:1b".
        std::array<char, 4> part{};
        std::snprintf(part.data(), part.size(), i ? ":%02x" : "%02x", bytes[i]);
        out += part.data();
    }
    return out;
}

}  // namespace

std::optional<std::string> link_address_of(const sockaddr* address, socklen_t length) {
    int family = address->sa_family;
    const void* want = nullptr;
    std::size_t want_size = 0;
    int want_ifindex = 0;
    in_addr mapped{};
    if (family == AF_INET && length >= sizeof(sockaddr_in)) {
        want = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        want_size = sizeof(in_addr);
    } else if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            std::memcpy(&mapped, &v6->sin6_addr.s6_addr[12], sizeof mapped);
            family = AF_INET;
            want = &mapped;
            want_size = sizeof mapped;
        } else {
            want = &v6->sin6_addr;
            want_size = sizeof(in6_addr);
            // A scope id of 0 leaves the interface unchecked, so an entry on whichever link comes
            // first matches.
            want_ifindex = static_cast<int>(v6->sin6_scope_id);
        }
    } else {
        return std::nullopt;
    }

    Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (sock.fd < 0) return std::nullopt;
    struct {
        nlmsghdr head;
        ndmsg body;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = RTM_GETNEIGH;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.head.nlmsg_seq = 1;
    ask.body.ndm_family = static_cast<unsigned char>(family);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;

    std::optional<std::string> found;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t got = ::recv(sock.fd, buf.data(), buf.size(), 0);
        if (got <= 0) return found;
        auto len = static_cast<unsigned>(got);
        // One datagram can carry several messages; NLMSG_NEXT lowers len as it steps, which ends
        // the loop.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return found;
            // After a match the remaining messages are skipped, but reading goes on until the
            // kernel marks the end.
            if (h->nlmsg_type != RTM_NEWNEIGH || found) continue;
            const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(h));
            if (nd->ndm_family != family || (want_ifindex && nd->ndm_ifindex != want_ifindex)) continue;
            // Entries whose resolution failed, or that need none, are passed over.
            if (nd->ndm_state & (NUD_FAILED | NUD_NOARP)) continue;
            const unsigned char* dst = nullptr;
            const unsigned char* lladdr = nullptr;
            std::size_t dst_size = 0, lladdr_size = 0;
            int attrs_len = static_cast<int>(NLMSG_PAYLOAD(h, sizeof(ndmsg)));
            auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof(ndmsg)));
            for (; RTA_OK(a, attrs_len); a = RTA_NEXT(a, attrs_len)) {
                if (a->rta_type == NDA_DST) {
                    dst = reinterpret_cast<const unsigned char*>(RTA_DATA(a));
                    dst_size = RTA_PAYLOAD(a);
                } else if (a->rta_type == NDA_LLADDR) {
                    lladdr = reinterpret_cast<const unsigned char*>(RTA_DATA(a));
                    lladdr_size = RTA_PAYLOAD(a);
                }
            }
            // The sizes are compared before the bytes, so memcmp stays inside the attribute; an
            // entry without a link-layer address yet is skipped.
            if (dst && lladdr && lladdr_size > 0 && dst_size == want_size && std::memcmp(dst, want, want_size) == 0)
                found = link_text(lladdr, lladdr_size);
        }
    }
}

}  // namespace quor::platform
