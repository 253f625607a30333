#pragma once
// Small blocking HTTP(S) client on the system trust store (libcurl).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace quor::http {

enum class Schemes { https, http, http_or_https };

struct FetchOptions {
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
    std::chrono::milliseconds total_timeout = std::chrono::seconds(300);
    Schemes schemes = Schemes::https;  // applies to the first address and every redirect
    bool follow_redirects = true;
    long max_redirects = 10;
    std::size_t max_bytes = 64u * 1024 * 1024;
    // A larger body fails the transfer, or with this set, ends it with the first max_bytes kept.
    bool cap_body = false;
    bool use_proxy = true;             // false: straight to the address, whatever the environment names
    bool fail_on_error_status = true;  // a status of 400 and up is an error
};

struct Response {
    long status = 0;
    std::string content_type;  // empty when the server sent none
    std::string redirect_url;  // where a redirect that was not followed points, absolute
    std::string body;
    bool capped = false;  // the body was cut at max_bytes
};

// One transfer handle: requests made through the same client reuse its connections.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // GET. A failed transfer is an error whose text names the cause; so is an error status
    // when the options say so.
    Result<Response> get(const std::string& url, const FetchOptions& opts = {});
    // POST of `body` with extra header lines ("Name: value"); errors as for get.
    Result<Response> post(const std::string& url, std::string_view body, const std::vector<std::string>& headers,
                          const FetchOptions& opts = {});

private:
    struct Upload {
        std::string_view body;
        const std::vector<std::string>& headers;
    };
    Result<Response> perform(const std::string& url, const FetchOptions& opts, const Upload* upload);

    void* handle_ = nullptr;  // the CURL easy handle
};

// GET, following redirects: the body. A failed transfer or an error status (400 and up) is an
// error whose text names the cause.
Result<std::string> fetch(const std::string& url, const FetchOptions& opts = {});

// The parts of an absolute address that say where it leads: the scheme in lower case, the host
// as written and the port (the scheme's default when none is written). Nothing when it does not
// parse.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};
std::optional<Origin> origin_of(const std::string& url);

}  // namespace quor::http
