/*
 * Splits request targets into path and query, and turns away heads whose host or body length is
 * ambiguous. Both checks apply the same host rule and return either a ready 400 or nothing, which
 * lets the request go on. They read the target and headers, so those must be filled in first.
 */
#include "companion/http/framing.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "companion/http/host.h"

namespace quor::companion::http {

namespace {

bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// At most one Host header, and one when `required`; whatever names the host well formed.
EarlyAnswer host_refusal(const Request& req, bool required) {
    const auto& all = req.headers.all();
    const auto hosts = std::count_if(all.begin(), all.end(), [](const auto& field) { return field.first == "host"; });
    if (hosts > 1 || (hosts == 0 && required)) return bad_request();
    if (const std::string* host = req.headers.first("host"); host && !is_host_value(*host)) return bad_request();
    if (auto authority = absolute_authority(req.target); authority && !is_host_value(*authority)) return bad_request();
    return std::nullopt;
}

}  // namespace

void set_target(Request& req, std::string target) {
    req.target = std::move(target);
    std::string_view rest = req.target;
    if (auto authority = absolute_authority(rest))
        rest.remove_prefix(std::size_t(authority->data() - rest.data()) + authority->size());
    const size_t q = rest.find('?');
    req.path = std::string(rest.substr(0, q));
    req.query.reset();
    // "/x?" gets an empty query, "/x" none at all.
    if (q != std::string_view::npos) req.query = std::string(rest.substr(q + 1));
    if (req.path.empty()) req.path = "/";
}

EarlyAnswer take_authority(Request& req, std::string_view authority) {
    if (!authority.empty()) {
        if (const std::string* host = req.headers.first("host")) {
            // Compared as text, case aside: "a" and "a:80" count as different hosts.
            if (!equals_nocase(*host, authority)) return bad_request();
        } else {
            // Stored as Host, so the check below covers the authority too.
            req.headers.add("host", std::string(authority));
        }
    }
    return host_refusal(req, true);
}

EarlyAnswer framing_refusal(const Request& req, unsigned version) {
    if (auto refusal = host_refusal(req, version >= 11)) return refusal;
    int encodings = 0;
    bool chunked_only = true;
    bool has_length = false;
    for (const auto& [name, value] : req.headers.all()) {
        if (name == "content-length") has_length = true;
        if (name != "transfer-encoding") continue;
        ++encodings;
        // The whole value is compared, so " Chunked" passes and "chunked, gzip" doesn't.
        chunked_only = chunked_only && equals_nocase(trim(value), "chunked");
    }
    // Content-Length alone leaves here.
    if (encodings == 0) return std::nullopt;
    if (encodings > 1 || !chunked_only || has_length || version < 11) return bad_request();
    return std::nullopt;
}

Response bad_request() {
    Response r = Response::text(400, "Bad request");
    r.close = true;
    return r;
}

}  // namespace quor::companion::http
