/*
 * Decides from text alone whether a request is addressed to this machine. The target's authority,
 * or else the first Host header, is split strictly into a host and an optional port, and the host
 * then passes as an IP literal, as localhost or as one of the names handed in. The views returned
 * along the way point into the caller's text, so they must not outlive the request. Only the
 * gathering of machine names asks the system for anything.
 */
#include "companion/http/host.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

#include "support/text.h"

namespace quor::companion::http {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A host name as a URI has it: ASCII letters, digits, "-._~", "!$&'()*+,;=" and %-escapes.
bool is_reg_name(std::string_view s) {
    constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the view: in "a%4" the % is at index 1, 1 + 2 reaches
            // the size 3, and the name is refused before s[3] is read.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            i += 2;
        } else if (!is_alnum(c) && kMarks.find(c) == std::string_view::npos) {
            return false;
        }
    }
    // An empty name gets here and passes, so ":80" counts as a Host value with an empty host;
    // is_allowed_host turns that away itself.
    return true;
}

// The host of a Host value (host [":" port]), an IPv6 literal with its brackets; nullopt when
// the value is not one.
std::optional<std::string_view> host_of(std::string_view value) {
    if (value.starts_with('[')) {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !is_port(rest.substr(1)))) return std::nullopt;
        in6_addr a6{};
        if (inet_pton(AF_INET6, std::string(value.substr(1, close - 1)).c_str(), &a6) != 1) return std::nullopt;
        return value.substr(0, close + 1);
    }
    std::string_view host = value;
    // An IPv6 address without brackets fails here: "::1" splits at its last colon into port "1"
    // and host ":", and a colon is no character of a name.
    if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        if (!is_port(value.substr(colon + 1))) return std::nullopt;
        host = value.substr(0, colon);
    }
    if (!is_reg_name(host)) return std::nullopt;
    return host;
}

}  // namespace

bool is_port(std::string_view s) {
    // Five digits at most keep v at 99999 or below, so the sum cannot overflow before the range
    // check.
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    return v >= 1 && v <= 65535;
}

bool is_host_value(std::string_view value) { return host_of(value).has_value(); }

std::optional<std::string_view> absolute_authority(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() < scheme.size() || text::ascii_lower(target.substr(0, scheme.size())) != scheme) continue;
        target.remove_prefix(scheme.size());
        // With neither "/" nor "?" the rest of the target is the authority. User info stays in it,
        // and host_of then refuses the "@".
        return target.substr(0, target.find_first_of("/?"));
    }
    return std::nullopt;
}

std::optional<std::string_view> named_host(const Request& req) {
    if (auto authority = absolute_authority(req.target)) return authority;
    if (const std::string* host = req.headers.first("host")) return *host;
    return std::nullopt;
}

bool is_allowed_host(const Request& req, const std::vector<std::string>& own_names) {
    const std::optional<std::string_view> named = named_host(req);
    if (!named) return true;
    std::optional<std::string_view> host = host_of(*named);
    if (!host) return false;
    if (host->starts_with('[')) return true;
    // One trailing dot only marks a name as fully qualified, so "localhost." passes like
    // "localhost"; a lone "." becomes empty and is refused next.
    if (host->ends_with('.')) host->remove_suffix(1);
    if (host->empty()) return false;
    in_addr a4{};
    if (inet_pton(AF_INET, std::string(*host).c_str(), &a4) == 1) return true;
    const std::string h = text::ascii_lower(*host);
    if (h == "localhost") return true;
    return std::any_of(own_names.begin(), own_names.end(),
                       [&](const std::string& n) { return text::ascii_lower(n) == h; });
}

std::vector<std::string> machine_names() {
    std::vector<std::string> out;
    char buf[256] = {};
    // The buffer starts zeroed and its last byte is never offered, so a name cut short is still
    // terminated.
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return out;
    std::string full = buf;
    // "pc.lan" yields pc.lan, pc.lan.local, pc and pc.local; a name without a dot yields each
    // entry twice, which a search does not mind.
    std::string first = full.substr(0, full.find('.'));
    for (const std::string& n : {full, first}) {
        out.push_back(n);
        out.push_back(n + ".local");
    }
    return out;
}

}  // namespace quor::companion::http
