/*
 * Decides whether a request is let in, by its Origin or by its token. Both token readers prefer
 * the Authorization header and turn to the query only when that yields nothing; check_token
 * compares the token itself, while stream_token returns it for the caller to compare with
 * same_token. Nothing is kept between calls.
 */
#include "companion/http/access.h"

#include <algorithm>
#include <array>
#include <optional>

#include <openssl/crypto.h>

#include "companion/http/host.h"
#include "companion/http/query.h"

namespace quor::companion::http {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A dotted-quad literal with no leading zeros, each part 0..255.
std::optional<std::array<unsigned, 4>> parse_ipv4(std::string_view s) {
    std::array<unsigned, 4> out{};
    for (int i = 0; i < 4; ++i) {
        // The last part takes all that remains, so in "1.2.3.4.5" it is "4.5" and fails at the
        // dot.
        size_t dot = i < 3 ? s.find('.') : s.size();
        if (dot == std::string_view::npos) return std::nullopt;
        std::string_view part = s.substr(0, dot);
        // Three characters at most keep the value at 999 or below, so the sum cannot overflow
        // before the range check.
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

bool is_private_ipv4(const std::array<unsigned, 4>& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// The first Authorization header, every leading "Bearer " removed, when it is printable.
std::optional<std::string_view> header_token(const Request& req) {
    const std::string* auth = req.headers.first("authorization");
    // An unprintable header counts as absent and leaves the query to be tried. An empty one is
    // still an offered token, so the query is then ignored.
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
                // The first "token=" piece decides and is compared as written, without decoding;
                // later ones are ignored.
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
    // Copied into a string, so the result does not depend on the request staying alive.
    if (auto offered = header_token(req)) return std::string(*offered);
    if (!req.query) return std::nullopt;
    auto q = query_map(*req.query);
    if (auto it = q.find("token"); it != q.end()) return std::move(it->second);
    return std::nullopt;
}

bool same_token(std::string_view offered, std::string_view expected) {
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a guess was right. It reads equal lengths from both sides, hence the size check
    // first.
    return offered.size() == expected.size() && CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quor::companion::http
