#pragma once
// GET /discover: which development servers run on this machine, with their page titles, and
// this machine's ZeroTier addresses. Every request probes afresh; the probes run in parallel.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/http/types.h"
#include "companion/state.h"

namespace quor::companion {

// The ports probed, in the order they are reported.
inline constexpr std::array<std::uint16_t, 12> kDiscoveryPorts = {3000, 3001, 3003, 3004, 3005, 4200,
                                                                  5173, 5174, 8000, 8080, 8888, 9000};

struct DiscoveredService {
    std::uint16_t port = 0;
    std::optional<std::string> title;
    bool operator==(const DiscoveredService&) const = default;
};

// {"port": ..., "title": ... or null}
nlohmann::json discovered_json(const DiscoveredService& s);

struct ProbeOptions {
    std::string host = "127.0.0.1";  // an IPv4 literal
    std::chrono::milliseconds connect_timeout{800};
    std::chrono::milliseconds fetch_timeout{1000};  // the whole title request, redirects included
    long max_redirects = 10;
    // Only the page's beginning is read: the title lives in its head, and a page that never
    // ends must not fill memory within the time-out.
    std::size_t body_cap = 1 << 20;
};

// Probes every port of `ports` except `own_port`, all at once; the services in `ports` order.
std::vector<DiscoveredService> discover_services(std::uint16_t own_port,
                                                 std::span<const std::uint16_t> ports = kDiscoveryPorts,
                                                 const ProbeOptions& opts = {});
// The service when the port accepts a TCP connection within the time-out; its title fetched.
std::optional<DiscoveredService> probe_local_service(std::uint16_t port, const ProbeOptions& opts = {});
// The title of the page at "/": plain HTTP, no proxy, 2xx only, redirects within the limit
// while they stay on the probed host and port (one that leaves gives no title).
std::optional<std::string> fetch_title(std::uint16_t port, const ProbeOptions& opts = {});

// The text between "<title...>" and "</title>" (ASCII case ignored), trimmed; nullopt when a
// delimiter is missing.
std::optional<std::string> extract_title(std::string_view text);
// The body as UTF-8: decoded by the Content-Type's charset, UTF-8 when none or unknown; bad
// sequences become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

namespace routes {
http::Response discover(const CompanionState& state);
}

}  // namespace quor::companion
