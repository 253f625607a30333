#include "support/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quor::http {

namespace {

struct Sink {
    std::string body;
    std::size_t limit;
    bool too_large = false;
};

size_t on_data(char* ptr, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (sink->body.size() + len > sink->limit) {
        sink->too_large = true;
        return 0;  // makes curl abort the transfer
    }
    sink->body.append(ptr, len);
    return len;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<std::string> fetch(const std::string& url, const FetchOptions& opts) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return err("could not start an HTTP transfer");

    Sink sink{{}, opts.max_bytes};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use signals in a threaded process
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, opts.max_redirects);
    const char* protocols = opts.https_only ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.total_timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    CURLcode rc = curl_easy_perform(h);
    if (sink.too_large) return err("response larger than " + std::to_string(opts.max_bytes) + " bytes");
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return err(text);
    }
    return std::move(sink.body);
}

}  // namespace quor::http
