#include "companion/http/access.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include <openssl/crypto.h>

#include "companion/http/framing.h"
#include "companion/http/query.h"
#include "support/text.h"

namespace quor::companion::http {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// 1 to 5 decimal digits naming 1..65535.
bool is_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + unsigned(c - '0');
    }
    return v >= 1 && v <= 65535;
}

// A dotted-quad literal with no leading zeros, each part 0..255.
std::optional<std::array<unsigned, 4>> parse_ipv4(std::string_view s) {
    std::array<unsigned, 4> out{};
    for (int i = 0; i < 4; ++i) {
        size_t dot = i < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos) return std::nullopt;
        std::string_view part = s.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        unsigned v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + unsigned(c - '0');
        }
        if (v > 255) return std::nullopt;
        out[i] = v;
        s = i < 3 ? s.substr(dot + 1) : std::string_view{};
    }
    return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A host name as a URI has it: ASCII letters, digits, "-._~", "!$&'()*+,;=" and %-escapes.
bool is_reg_name(std::string_view s) {
    constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
            i += 2;
        } else if (!is_alnum(c) && kMarks.find(c) == std::string_view::npos) {
            return false;
        }
    }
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
    if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos) {
        if (!is_port(value.substr(colon + 1))) return std::nullopt;
        host = value.substr(0, colon);
    }
    if (!is_reg_name(host)) return std::nullopt;
    return host;
}

bool is_private_ipv4(const std::array<unsigned, 4>& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// The first Authorization header, every leading "Bearer " removed, when it is printable.
std::optional<std::string_view> header_token(const Request& req) {
    const std::string* auth = req.headers.first("authorization");
    if (!auth || !is_visible_ascii(*auth)) return std::nullopt;
    std::string_view v = *auth;
    while (starts_with(v, "Bearer ")) v.remove_prefix(7);
    return v;
}

}  // namespace

bool is_visible_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

bool is_allowed_origin(std::string_view origin) {
    if (origin == kDesktopOrigin) return true;
    constexpr std::string_view kHttp = "http://";
    if (!starts_with(origin, kHttp)) return false;
    std::string_view hostport = origin.substr(kHttp.size());
    std::string_view host = hostport, port;
    bool has_port = false;
    if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
        has_port = true;
        if (!is_port(port)) return false;
    }
    if (host == "localhost" || host == "127.0.0.1") return has_port;
    auto ip = parse_ipv4(host);
    return ip && is_private_ipv4(*ip);
}

bool check_token(const Request& req, std::string_view expected) {
    std::optional<std::string_view> offered = header_token(req);
    if (!offered && req.query) {
        std::string_view q = *req.query;
        while (true) {
            size_t amp = q.find('&');
            std::string_view piece = q.substr(0, amp);
            if (starts_with(piece, "token=")) {
                offered = piece.substr(6);
                break;
            }
            if (amp == std::string_view::npos) break;
            q.remove_prefix(amp + 1);
        }
    }
    return offered && same_token(*offered, expected);
}

std::optional<std::string> stream_token(const Request& req) {
    if (auto offered = header_token(req)) return std::string(*offered);
    if (!req.query) return std::nullopt;
    auto q = query_map(*req.query);
    if (auto it = q.find("token"); it != q.end()) return std::move(it->second);
    return std::nullopt;
}

bool same_token(std::string_view offered, std::string_view expected) {
    return offered.size() == expected.size() && CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) == 0;
}

bool is_host_value(std::string_view value) { return host_of(value).has_value(); }

bool is_allowed_host(const Request& req, const std::vector<std::string>& own_names) {
    const std::optional<std::string_view> named = named_host(req);
    if (!named) return true;
    std::optional<std::string_view> host = host_of(*named);
    if (!host) return false;
    if (host->starts_with('[')) return true;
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
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return out;
    std::string full = buf;
    std::string first = full.substr(0, full.find('.'));
    for (const std::string& n : {full, first}) {
        out.push_back(n);
        out.push_back(n + ".local");
    }
    return out;
}

}  // namespace quor::companion::http
