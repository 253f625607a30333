// The token and origin rules on any header and query text: a request passes only by offering
// exactly the token, in its header (after "Bearer " prefixes) or in the first "token=" piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/http/access.h"
#include "companion/http/host.h"

using namespace quor::companion::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string token = "0123456789abcdef";
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // Up to the first NUL: the Authorization value (absent when empty); the rest: the query.
    const std::size_t nul = in.find('\0');
    const std::string_view auth = in.substr(0, nul);
    const std::string_view query = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);

    Request req;
    if (!auth.empty()) req.headers.add("authorization", std::string(auth));
    if (nul != std::string_view::npos) req.query = std::string(query);
    const bool ok = check_token(req, token);
    if (ok) {
        const bool in_header = auth.find(token) != std::string_view::npos;
        const bool in_query = query.find("token=" + token) != std::string_view::npos;
        if (!in_header && !in_query) std::abort();
    }
    // Everything the header offers decides when it is printable: the query can't add to it.
    if (!auth.empty() && is_visible_ascii(auth) && auth.find(token) == std::string_view::npos && ok) std::abort();

    if (is_allowed_origin(auth) && auth != kDesktopOrigin && auth.rfind("http://", 0) != 0) std::abort();
    (void)is_allowed_host(req, {"studio"});
    return 0;
}
