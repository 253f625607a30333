#pragma once
// The kernel's neighbour table (ARP for IPv4, neighbour discovery for IPv6): which link-layer
// address a host on one of this machine's links uses for an address.
#include <sys/socket.h>

#include <optional>
#include <string>

namespace quor::platform {

// The link-layer address ("aa:bb:cc:dd:ee:ff") the neighbour table holds for `address`, in any
// state that has one; none for an address off this machine's links, one the table has not
// learnt, or where the table can't be read. An IPv6 address with a scope id matches only an
// entry on that interface. Reads the table afresh: one netlink dump of the address's family.
std::optional<std::string> link_address_of(const sockaddr* address, socklen_t length);

}  // namespace quor::platform
