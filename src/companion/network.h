#pragma once
// Network presence: the local and ZeroTier addresses, the dns-sd advertisement of
// "_quor-cam._tcp" and the monitor that restarts it when it dies.
//
// Everything here may block its thread (child processes, the interface list): call it from a
// thread of its own (rt::spawn_blocking), never from an event-loop thread. The programs come
// from quor::programs() (dns_sd, pkill, zerotier_cli). start.cpp uses them in their order.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "companion/state.h"

namespace quor::companion {

inline constexpr const char* kServiceType = "_quor-cam._tcp";

struct ZeroTierIp {
    std::string ip;       // IPv4, no prefix length
    std::string network;  // network name, else its id, else "unknown"; the interface name when found there
    bool operator==(const ZeroTierIp&) const = default;
};

// {"ip": ..., "network": ...}
nlohmann::json zerotier_json(const ZeroTierIp& z);

// One entry of the system's interface-address list (getifaddrs), in list order.
struct InterfaceAddress {
    std::string name;
    bool ipv4 = false;
    bool loopback = false;
    std::string address;  // dotted decimal for IPv4, empty otherwise
};
std::vector<InterfaceAddress> read_interfaces();  // empty when the list can't be read

// The first IPv4 address of a non-loopback interface, else "127.0.0.1". Never fails.
std::string get_local_ip();
std::string pick_local_ip(const std::vector<InterfaceAddress>& list);

// `zerotier-cli -j listnetworks`: the IPv4 addresses of networks with status "OK"; when that
// gives nothing, the addresses of interfaces named "zt*" or "feth*". Waits for the child
// without a time limit. Never fails.
std::vector<ZeroTierIp> get_zerotier_ips();
// The records in zerotier-cli's JSON; nullopt when the text is not a JSON array.
std::optional<std::vector<ZeroTierIp>> parse_zerotier_networks(std::string_view json_text);
std::vector<ZeroTierIp> get_zerotier_from_interfaces();
std::vector<ZeroTierIp> pick_zerotier_interfaces(const std::vector<InterfaceAddress>& list);

// Ends every running `dns-sd -R ... _quor-cam._tcp` the user may signal (with Avahi: this user's
// own `avahi-publish-service ... _quor-cam._tcp`). Waits for pkill; its
// result is ignored.
void cleanup_stale_bonjour();

// The system's host name (lossy UTF-8), "Unknown" when it can't be read.
std::string host_name();
// dns-sd's arguments after the program name: -R, "{host} Quorvantis", the type, "local", the
// port and the TXT items ip=, apiPort=, token= and (only with addresses) ztIPs=a,b.
std::vector<std::string> bonjour_args(std::uint16_t port, const std::string& local_ip, const std::string& token,
                                      const std::vector<ZeroTierIp>& zt, const std::string& host);

// The same advertisement for Avahi's avahi-publish-service: the instance name, the type, the port
// and the TXT items (its domain is "local" by default).
std::vector<std::string> avahi_args(const std::vector<std::string>& dns_sd_args);

// Starts the advertisement and returns at once (before dns-sd has registered anything). The
// child is killed when its handle is dropped. On failure prints "[Bonjour] Could not
// advertise: ..." to stderr and returns nullopt.
std::optional<proc::Child> start_bonjour(std::uint16_t port, const std::string& local_ip, const std::string& token,
                                         const std::vector<ZeroTierIp>& zt);

inline constexpr std::chrono::milliseconds kHealthInterval{12000};

// Every `interval`: when the stored advertisement child has exited, looks the addresses up
// again and starts a new one (emitting "Bonjour auto-recovered on {ip}:{port} (dns-sd had
// exited)"). With no child stored it does nothing. Runs until `stop` is requested.
void bonjour_health_monitor(CompanionState state, std::stop_token stop = {},
                            std::chrono::milliseconds interval = kHealthInterval);

}  // namespace quor::companion
