#pragma once
// Small blocking HTTPS client on the system trust store (libcurl).
#include <chrono>
#include <cstddef>
#include <string>

#include "support/result.h"

namespace quor::http {

struct FetchOptions {
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds total_timeout{300};
    bool https_only = true;  // applies to the first address and every redirect
    long max_redirects = 10;
    std::size_t max_bytes = 64u * 1024 * 1024;  // a larger body fails the transfer
};

// GET, following redirects. A failed transfer or an error status (400 and up) is an error
// whose text names the cause.
Result<std::string> fetch(const std::string& url, const FetchOptions& opts = {});

}  // namespace quor::http
