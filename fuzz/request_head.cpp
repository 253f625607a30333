// The request head as the server reads it: Beast's parser, then the server's own reading of
// the head (target, Host, framing) and the access rules that look at it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "companion/http/access.h"
#include "companion/http/framing.h"
#include "companion/http/host.h"

namespace bhttp = boost::beast::http;
using namespace quor::companion::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(16 * 1024);
    parser.eager(false);
    boost::beast::error_code ec;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && !parser.is_header_done()) {
        const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec || used == 0) return 0;
        rest.remove_prefix(used);
    }
    if (!parser.is_header_done()) return 0;

    const auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    set_target(req, std::string(msg.target()));
    if (req.path.empty()) std::abort();
    if (req.query && req.target.find('?') == std::string::npos) std::abort();
    // Reading the same target twice gives the same route.
    Request again = req;
    set_target(again, req.target);
    if (again.path != req.path || again.query != req.query) std::abort();

    if (auto refusal = framing_refusal(req, msg.version()); refusal && (refusal->status != 400 || !refusal->close))
        std::abort();
    (void)is_allowed_host(req, {"studio", "studio.local"});
    (void)check_token(req, std::string(64, 'a'));
    if (const std::string* origin = req.headers.first("origin"); origin && is_allowed_origin(*origin))
        if (*origin != kDesktopOrigin && origin->rfind("http://", 0) != 0) std::abort();
    return 0;
}
