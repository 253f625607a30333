/*
 * Runs blocking libcurl transfers and splits addresses into their parts. get and post both end in
 * perform, which sets up the client's one handle, lets on_data collect the body in a Sink under a
 * size limit, and turns the outcome into a Response or an error text. The handle keeps its options
 * between requests, so perform sets them anew for each one, and two threads must not use the same
 * Client at once.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "support/text.h"

namespace quor::http {

namespace {

// What perform and on_data share during one transfer. body refers to the Response being built, so
// a Sink must not outlive it.
struct Sink {
    std::string& body;
    std::size_t limit;
    bool keep_first;
    bool over = false;
};

size_t on_data(char* ptr, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    // Cannot wrap, since the body never grows past limit. With limit 10 and 8 bytes held, room is
    // 2: a 2-byte chunk still fits, while a 5-byte one is over and adds 2 bytes with keep_first,
    // else none.
    const size_t room = sink->limit - sink->body.size();
    if (len > room) {
        if (sink->keep_first) sink->body.append(ptr, room);
        sink->over = true;
        return 0;  // makes curl abort the transfer
    }
    sink->body.append(ptr, len);
    return len;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* protocols_of(Schemes s) {
    switch (s) {
        case Schemes::https:
            return "https";
        case Schemes::http:
            return "http";
        case Schemes::http_or_https:
            break;
    }
    return "http,https";
}

}  // namespace

Client::Client() {
    global_init();
    handle_ = curl_easy_init();
}

Client::~Client() { curl_easy_cleanup(handle_); }

Result<Response> Client::get(const std::string& url, const FetchOptions& opts) { return perform(url, opts, nullptr); }

Result<Response> Client::post(const std::string& url, std::string_view body, const std::vector<std::string>& headers,
                              const FetchOptions& opts) {
    const Upload upload{body, headers};
    return perform(url, opts, &upload);
}

Result<Response> Client::perform(const std::string& url, const FetchOptions& opts, const Upload* upload) {
    CURL* h = handle_;
    if (!h) return err("could not start an HTTP transfer");

    curl_slist* list = nullptr;
    if (upload) {
        for (const std::string& line : upload->headers) list = curl_slist_append(list, line.c_str());
        // curl keeps only the pointer, so the body must stay valid until the transfer ends. The
        // explicit size lets it hold zero bytes and go without a terminator.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, upload->body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload->body.size()));
    } else {
        // Also turns a reused handle that last sent a POST back to GET.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    Response out;
    Sink sink{out.body, opts.max_bytes, opts.cap_body};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use signals in a threaded process
    // Null leaves curl to the environment's proxy variables; an empty string turns proxies off
    // even when those are set.
    curl_easy_setopt(h, CURLOPT_PROXY, opts.use_proxy ? static_cast<const char*>(nullptr) : "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts.max_redirects);
    const char* protocols = protocols_of(opts.schemes);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_FAILONERROR, opts.fail_on_error_status ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(h);
    // The handle outlives this call; the buffer and the header list do not.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    // Stopping in on_data makes curl report a write error. Without cap_body a clearer text
    // replaces it; with cap_body the cut body counts as a success.
    if (sink.over && !opts.cap_body) return err("response larger than " + std::to_string(opts.max_bytes) + " bytes");
    if (rc != CURLE_OK && !sink.over) {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return err(text);
    }
    out.capped = sink.over;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    // This string and the redirect address belong to the handle, so they are copied into the
    // Response.
    const char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) out.content_type = type;
    const char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) out.redirect_url = location;
    return out;
}

Result<std::string> fetch(const std::string& url, const FetchOptions& opts) {
    Client client;
    Result<Response> r = client.get(url, opts);
    if (!r.ok()) return err(r.error());
    return std::move(r->body);
}

std::optional<Origin> origin_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // Without flags, an address that lacks a scheme is refused rather than given a guessed one.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which, unsigned flags) {
        char* v = nullptr;
        std::string out;
        if (curl_url_get(u.get(), which, &v, flags) == CURLUE_OK && v) out = v;
        curl_free(v);
        return out;
    };
    return Origin{text::ascii_lower(part(CURLUPART_SCHEME, 0)), part(CURLUPART_HOST, 0),
                  part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

}  // namespace quor::http
