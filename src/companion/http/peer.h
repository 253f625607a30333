#pragma once
// Who shares what the server holds. A peer is one device as the server can tell devices apart:
// an IPv4 address, or an IPv6 /64, inside which a device picks new addresses at will. What the
// server holds for its clients (connection places, answer bytes, shared runs and the requests
// waiting on them) is divided among the peers that ask, not handed to whoever came first.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace quor::companion::http {

// The peer of a client address given as text: an IPv4 address itself (also when mapped into
// IPv6), an IPv6 address's /64 ("2001:db8:1:2::/64"). Text that is no address stands for itself.
std::string peer_of(std::string_view address);

// What each of `peers` gets of `capacity` shared evenly, at least 1: every peer may have some.
constexpr std::size_t fair_share(std::size_t capacity, std::size_t peers) {
    return std::max<std::size_t>(capacity / std::max<std::size_t>(peers, 1), 1);
}

}  // namespace quor::companion::http
