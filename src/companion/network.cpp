/*
 * Finds the addresses the companion can be reached at and advertises its port on the local network
 * through an external program. Addresses come from the system's interface list and, for ZeroTier,
 * first from its command-line tool. start_bonjour() builds the dns-sd arguments, reorders them
 * where Avahi is the advertiser, and returns the running child. bonjour_health_monitor() watches
 * the child kept in the shared state and, when it has exited, gathers the addresses anew and
 * starts another.
 */
#include "companion/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"
#include "support/programs.h"
#include "support/text.h"

namespace quor::companion {

using nlohmann::json;

namespace {

// One write per line, so lines from different threads never interleave.
void print_line(FILE* to, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), to);
    std::fflush(to);
}

// substr() clamps to the length of s, so a shorter s compares unequal and nothing is read past its
// end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

json zerotier_json(const ZeroTierIp& z) { return json{{"ip", z.ip}, {"network", z.network}}; }

// Gives one entry per address, so an interface with several appears several times. IPv6 entries
// stay in the list with an empty address, and a failed query gives an empty list.
std::vector<InterfaceAddress> read_interfaces() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address can have a null ifa_addr.
        if (!a->ifa_addr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        InterfaceAddress ia;
        ia.name = a->ifa_name ? a->ifa_name : "";
        ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        ia.ipv4 = family == AF_INET;
        if (ia.ipv4) {
            char buf[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) ia.address = buf;
        }
        out.push_back(std::move(ia));
    }
    freeifaddrs(list);
    return out;
}

// The first match in the system's order wins; the loopback address stands in when there is none.
std::string pick_local_ip(const std::vector<InterfaceAddress>& list) {
    for (const auto& a : list)
        if (a.ipv4 && !a.loopback && !a.address.empty()) return a.address;
    return "127.0.0.1";
}

std::string get_local_ip() { return pick_local_ip(read_interfaces()); }

// Nullopt means the text isn't a JSON array; an empty list means it is one but holds no usable
// IPv4 address. Entries of an unexpected shape are skipped one by one, so a bad network doesn't
// cost the others.
std::optional<std::vector<ZeroTierIp>> parse_zerotier_networks(std::string_view text) {
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!doc.is_array()) return std::nullopt;

    std::vector<ZeroTierIp> out;
    for (const auto& net : doc) {
        if (!net.is_object()) continue;
        auto status = net.find("status");
        if (status == net.end() || !status->is_string() || status->get<std::string>() != "OK") continue;

        // "name" wins whenever present, even when it is not a string (then: "unknown").
        std::string label = "unknown";
        auto name = net.find("name");
        auto taken = name != net.end() ? name : net.find("nwid");
        if (taken != net.end() && taken->is_string()) label = taken->get<std::string>();

        auto addrs = net.find("assignedAddresses");
        if (addrs == net.end() || !addrs->is_array()) continue;
        for (const auto& item : *addrs) {
            if (!item.is_string()) continue;
            const std::string& full = item.get_ref<const std::string&>();
            // Cuts off the prefix length: "a.b.c.d/24" gives "a.b.c.d". Without a slash find()
            // returns npos and the whole text stays.
            std::string ip = full.substr(0, full.find('/'));
            if (ip.empty() || ip.find(':') != std::string::npos) continue;
            out.push_back({std::move(ip), label});
        }
    }
    return out;
}

// The interface list has no network names, so the interface's own name takes that place.
std::vector<ZeroTierIp> pick_zerotier_interfaces(const std::vector<InterfaceAddress>& list) {
    std::vector<ZeroTierIp> out;
    for (const auto& a : list)
        if (a.ipv4 && !a.address.empty() && (starts_with(a.name, "zt") || starts_with(a.name, "feth")))
            out.push_back({a.address, a.name});
    return out;
}

std::vector<ZeroTierIp> get_zerotier_from_interfaces() { return pick_zerotier_interfaces(read_interfaces()); }

std::vector<ZeroTierIp> get_zerotier_ips() {
    proc::Options opts;
    opts.argv = {programs().zerotier_cli, "-j", "listnetworks"};
    auto run = proc::run(opts);
    if (run) {
        // A result without addresses counts like a failed call: the interface list is asked
        // instead.
        if (auto found = parse_zerotier_networks(run->out); found && !found->empty()) return *found;
    }
    return get_zerotier_from_interfaces();
}

// Ends advertisers left running for this service type, matching the whole command line (-f)
// because the type is found among the arguments. The Avahi form is limited to processes of the
// effective user. The outcome of pkill is ignored, since finding nothing to end is normal.
void cleanup_stale_bonjour() {
    proc::Options opts;
    if (platform::advertiser() == platform::Advertiser::Avahi)
        opts.argv = {programs().pkill, "-u", std::to_string(::geteuid()), "-f",
                     std::string("avahi-publish-service .*") + kServiceType};
    else opts.argv = {programs().pkill, "-f", std::string("dns-sd -R.*") + kServiceType};
    opts.stdout_mode = proc::Options::Out::Null;
    opts.stderr_mode = proc::Options::Out::Null;
    (void)proc::run(opts);
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    // The zeroed last byte is kept out of the call, so a name cut to fit still ends in a null.
    if (gethostname(buf, sizeof buf - 1) != 0) return "Unknown";
    return text::lossy_utf8(buf);
}

std::vector<std::string> bonjour_args(std::uint16_t port, const std::string& local_ip, const std::string& token,
                                      const std::vector<ZeroTierIp>& zt, const std::string& host) {
    // avahi_args() picks from this list by position: name at 1, type at 2, port at 4, TXT entries
    // from 5 on. Further TXT entries therefore belong at the end.
    std::vector<std::string> args = {"-R",
                                     host + " Quorvantis",
                                     kServiceType,
                                     "local",
                                     std::to_string(port),
                                     "ip=" + local_ip,
                                     "apiPort=" + std::to_string(port),
                                     "token=" + token};
    if (!zt.empty()) {
        std::string joined;
        for (const auto& z : zt) {
            if (!joined.empty()) joined += ',';
            joined += z.ip;
        }
        args.push_back("ztIPs=" + joined);
    }
    return args;
}

std::vector<std::string> avahi_args(const std::vector<std::string>& dns_sd_args) {
    // -R NAME TYPE DOMAIN PORT TXT... becomes NAME TYPE PORT TXT... in the domain "local".
    std::vector<std::string> out = {dns_sd_args.at(1), dns_sd_args.at(2), dns_sd_args.at(4)};
    out.insert(out.end(), dns_sd_args.begin() + 5, dns_sd_args.end());
    return out;
}

std::optional<proc::Child> start_bonjour(std::uint16_t port, const std::string& local_ip, const std::string& token,
                                         const std::vector<ZeroTierIp>& zt) {
    const std::string host = host_name();
    proc::Options opts;
    auto args = bonjour_args(port, local_ip, token, zt, host);
    if (platform::advertiser() == platform::Advertiser::Avahi) {
        opts.argv = {programs().avahi_publish};
        args = avahi_args(args);
    } else {
        opts.argv = {programs().dns_sd};
    }
    for (auto& a : args) opts.argv.push_back(std::move(a));
    // Nobody reads dns-sd's chatter: pipes would fill and stall it, so it goes nowhere.
    opts.stdout_mode = proc::Options::Out::Null;
    opts.stderr_mode = proc::Options::Out::Null;
    auto child = proc::Child::spawn(opts);
    if (!child) {
        print_line(stderr, "[Bonjour] Could not advertise: " + child.error() + "\n");
        return std::nullopt;
    }
    print_line(stdout, "[Bonjour] Advertising " + std::string(kServiceType) + " as \"" + host + " Quorvantis\" on " +
                           local_ip + ":" + std::to_string(port) + "\n");
    // Ownership of the running child passes to the caller.
    return std::move(child.value());
}

namespace {

// Sleeps for `d`; false when a stop was requested instead.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds d) {
    // Both are local, so nobody notifies them: only the time-out or the stop token ends the wait,
    // and the predicate that stays false sends a spurious wake-up back to sleep.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The wait answers the predicate both on time-out and on stop; only the token tells them apart.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace

void bonjour_health_monitor(CompanionState state, std::stop_token stop, std::chrono::milliseconds interval) {
    // The wait comes first, so a child is checked one interval after the start at the earliest. A
    // stop that arrives during a restart takes effect when that round is over.
    while (sleep_for(stop, interval)) {
        std::uint16_t port;
        {
            // The lock covers only the check, the copy of the port and the removal of the old
            // child; reading addresses and running programs may take long, so they happen without
            // it.
            auto g = state.lock();
            if (!g->bonjour_child) continue;
            // A child we can't ask about counts as gone.
            if (!g->bonjour_child->exited()) continue;
            port = g->server_port;
            g->bonjour_child.reset();
        }
        print_line(stdout, "[Bonjour Health] dns-sd process exited, restarting...\n");

        // Read afresh, as the addresses may have changed since the last start.
        const std::string ip = get_local_ip();
        const auto zt = get_zerotier_ips();
        // Has to precede start_bonjour(): it matches by command line and could otherwise end the
        // new advertiser as well.
        cleanup_stale_bonjour();
        auto child = start_bonjour(port, ip, state.token(), zt);
        if (!child) {
            print_line(stderr, "[Bonjour Health] Failed to restart Bonjour advertisement\n");
            continue;
        }
        state.lock()->bonjour_child = std::move(*child);
        print_line(stdout, "[Bonjour Health] Successfully restarted Bonjour advertisement\n");
        if (state.app())
            emit_debug_system(state,
                              "Bonjour auto-recovered on " + ip + ":" + std::to_string(port) + " (dns-sd had exited)");
    }
}

}  // namespace quor::companion
