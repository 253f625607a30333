#include "companion/http/framing.h"

#include <cctype>
#include <string_view>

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

}  // namespace

void set_target(Request& req, std::string target) {
    req.target = std::move(target);
    std::string_view rest = req.target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (rest.size() < scheme.size() || !equals_nocase(rest.substr(0, scheme.size()), scheme)) continue;
        rest.remove_prefix(scheme.size());
        const size_t end = rest.find_first_of("/?");
        req.headers.set("host", std::string(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        break;
    }
    const size_t q = rest.find('?');
    req.path = std::string(rest.substr(0, q));
    req.query.reset();
    if (q != std::string_view::npos) req.query = std::string(rest.substr(q + 1));
    if (req.path.empty()) req.path = "/";
}

EarlyAnswer take_authority(Request& req, std::string_view authority) {
    if (authority.empty()) return std::nullopt;
    if (const std::string* host = req.headers.first("host")) {
        if (!equals_nocase(*host, authority)) return bad_request();
        return std::nullopt;
    }
    req.headers.add("host", std::string(authority));
    return std::nullopt;
}

EarlyAnswer framing_refusal(const Request& req, unsigned version) {
    int encodings = 0;
    bool chunked_only = true;
    bool has_length = false;
    for (const auto& [name, value] : req.headers.all()) {
        if (name == "content-length") has_length = true;
        if (name != "transfer-encoding") continue;
        ++encodings;
        chunked_only = chunked_only && equals_nocase(trim(value), "chunked");
    }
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
