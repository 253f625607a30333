/*
 * Finds local services by trying a TCP connection to each candidate port and then asking those
 * that accept for the title of their front page. Each port is one independent task that holds its
 * own copy of the options, so the tasks share no data and need no lock. Within a task the page
 * passes from the HTTP client through charset decoding to the title search. The results are
 * collected in port order and joined with the ZeroTier addresses for the answer.
 */
#include "companion/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <system_error>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include "companion/network.h"
#include "support/http_client.h"
#include "support/text.h"

namespace quor::companion {

using nlohmann::json;

namespace {

// Independent of the locale, and bytes above 0x7F pass through unchanged, so UTF-8 text is not
// damaged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of `needle` (lower-case ASCII) in `hay` from `from`, ignoring ASCII case.
std::size_t find_ascii_nocase(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    // Written as a sum so that nothing is subtracted from an unsigned size; a `from` past the end
    // skips the loop and gives npos.
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && ascii_lower(hay[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// Strips spaces and tabs only. The result is a view into the same text, not a copy.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The first charset parameter wins, its name compared without regard to case: text/html;
// Charset="ISO-8859-1" gives ISO-8859-1. The part before the first semicolon is the media type and
// is never examined.
std::optional<std::string> charset_of(std::string_view content_type) {
    std::string_view rest = content_type;
    for (std::size_t semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
        rest.remove_prefix(semi + 1);
        const std::string_view param = trim_ows(rest.substr(0, rest.find(';')));
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (text::ascii_lower(trim_ows(param.substr(0, eq))) != "charset") continue;
        std::string_view value = trim_ows(param.substr(eq + 1));
        // The size check keeps a single quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

// Whether an absolute address is plain HTTP on `host` (as written) and `port`.
bool same_origin(const std::string& url, const std::string& host, std::uint16_t port) {
    const std::optional<quor::http::Origin> o = quor::http::origin_of(url);
    return o && o->scheme == "http" && o->host == host && o->port == std::to_string(port);
}

// The socket is non-blocking so that poll can bound the wait by `timeout`; a blocking connect
// would wait as long as the system chooses.
bool connects(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Accepts only a dotted IPv4 literal; a host name fails here without being resolved.
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Only a connection still under way is waited for; one that was made or refused at once
    // already has its answer.
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        // A signal may interrupt poll before the connection is settled, so that case is retried
        // and not taken as a failure.
        while ((r = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t len = sizeof error;
        // A failed connection also makes the socket ready, so readiness alone proves nothing and
        // SO_ERROR gives the real outcome. A time-out leaves r at 0.
        ok = r == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);  // nothing is sent on the test connection
    return ok;
}

}  // namespace

json discovered_json(const DiscoveredService& s) {
    // The title key is present even without a title, as an explicit null.
    return json{{"port", s.port}, {"title", s.title ? json(*s.title) : json(nullptr)}};
}

std::optional<std::string> extract_title(std::string_view page) {
    const std::size_t open = find_ascii_nocase(page, "<title", 0);
    if (open == std::string_view::npos) return std::nullopt;
    // The search starts after the six characters of "<title", which lets the tag carry attributes:
    // <title lang="en"> Home </title> gives "Home". An empty element gives an empty string, not
    // nullopt.
    const std::size_t gt = page.find('>', open + 6);
    if (gt == std::string_view::npos) return std::nullopt;
    const std::size_t close = find_ascii_nocase(page, "</title>", gt + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text::trim(page.substr(gt + 1, close - gt - 1)));
}

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const std::optional<std::string> charset = charset_of(content_type);
    if (charset) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* cnv = ucnv_open(charset->c_str(), &status);
        // A charset name ICU does not know fails here, and the bytes are then read as UTF-8 below.
        if (U_SUCCESS(status) && cnv) {
            icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), cnv, status);
            // Closed before the status is examined, so the converter is released whether or not
            // the conversion succeeded.
            ucnv_close(cnv);
            std::string out;
            if (U_SUCCESS(status)) return text.toUTF8String(out);
        }
    }
    return text::lossy_utf8(bytes);
}

std::optional<std::string> fetch_title(std::uint16_t port, const ProbeOptions& opts) {
    quor::http::Client client;
    quor::http::FetchOptions request;
    request.schemes = quor::http::Schemes::http;
    request.use_proxy = false;  // a local page is never fetched through a proxy
    // Redirects are followed here, one by one, and only while they stay on the probed port: a
    // local page must not make this machine fetch from anywhere else.
    request.follow_redirects = false;
    request.fail_on_error_status = false;
    request.max_bytes = opts.body_cap;
    request.cap_body = true;
    std::string url = "http://" + opts.host + ":" + std::to_string(port) + "/";
    // One deadline covers all the requests: if the first takes 300 of 1000 ms, the next gets about
    // 700.
    const auto deadline = std::chrono::steady_clock::now() + opts.fetch_timeout;
    for (long redirects = 0;; ++redirects) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a zero or negative time-out from being handed to the client.
        if (left.count() <= 0) return std::nullopt;
        request.connect_timeout = request.total_timeout = left;
        Result<quor::http::Response> r = client.get(url, request);
        if (!r.ok()) return std::nullopt;
        // A 3xx answer without a target is not followed and ends at the 2xx check below.
        if (r->status >= 300 && r->status <= 399 && !r->redirect_url.empty()) {
            // With a limit of 10, ten redirects are followed and the eleventh gives no title; a
            // limit of 0 refuses the first.
            if (redirects == opts.max_redirects || !same_origin(r->redirect_url, opts.host, port)) return std::nullopt;
            url = r->redirect_url;
            continue;
        }
        if (r->status < 200 || r->status > 299) return std::nullopt;
        return extract_title(decode_body(r->body, r->content_type));
    }
}

std::optional<DiscoveredService> probe_local_service(std::uint16_t port, const ProbeOptions& opts) {
    if (!connects(opts.host, port, opts.connect_timeout)) return std::nullopt;
    // A port that accepts the connection is reported even when no title could be fetched.
    return DiscoveredService{port, fetch_title(port, opts)};
}

std::vector<DiscoveredService> discover_services(std::uint16_t own_port, std::span<const std::uint16_t> ports,
                                                 const ProbeOptions& opts) {
    std::vector<std::future<std::optional<DiscoveredService>>> probes;
    for (std::uint16_t port : ports) {
        // The companion's own port is left out, so it does not list itself or send a request to
        // itself.
        if (port == own_port) continue;
        // Captures copies, because the task runs apart from this loop and its variables.
        auto probe = [port, opts] { return probe_local_service(port, opts); };
        // With no thread to be had the probe runs here, in turn, rather than failing the request.
        try {
            probes.push_back(std::async(std::launch::async, probe));
        } catch (const std::system_error&) {
            probes.push_back(std::async(std::launch::deferred, probe));
        }
    }
    std::vector<DiscoveredService> found;
    // Waiting in the order the probes were added keeps the result in `ports` order, whichever
    // finishes first. A deferred probe runs inside its get().
    for (auto& probe : probes) {
        try {
            if (auto s = probe.get()) found.push_back(std::move(*s));
        } catch (...) {
            // A probe that failed reports nothing.
        }
    }
    return found;
}

namespace routes {

http::Response discover(const CompanionState& state) {
    // The lock is a temporary that ends with this statement, so it is not held during the slow
    // probes.
    const std::uint16_t own_port = state.lock()->server_port;
    // Created as an array so that finding nothing answers [] and not null.
    json services = json::array();
    for (const DiscoveredService& s : discover_services(own_port)) services.push_back(discovered_json(s));
    json zerotier = json::array();
    for (const ZeroTierIp& z : get_zerotier_ips()) zerotier.push_back(zerotier_json(z));
    return http::Response::json(200, json{{"services", services}, {"zerotier", zerotier}});
}

}  // namespace routes

}  // namespace quor::companion
