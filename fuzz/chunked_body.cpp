// A chunked request body read the way the server reads one: Beast's parser into a small
// buffer, a piece at a time, the bytes arriving a few at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks how many bytes arrive at once: 1 to 64.
    const std::size_t step = 1 + data[0] % 64;
    const std::string input = "POST /folders HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    char piece[16];
    std::size_t body = 0, window = step;
    std::string_view rest = input;
    boost::beast::error_code ec;
    while (!parser.is_done()) {
        parser.get().body().data = piece;
        parser.get().body().size = sizeof piece;
        const std::string_view offer = rest.substr(0, window);
        const std::size_t used = parser.put(boost::asio::buffer(offer.data(), offer.size()), ec);
        const std::size_t got = sizeof piece - parser.get().body().size;
        body += got;
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) return 0;
        rest.remove_prefix(used);
        if (used == 0 && got == 0) {
            if (window >= rest.size()) break;  // the input ends inside a chunk
            window += step;
        } else {
            window = step;
        }
    }
    if (body > input.size()) std::abort();  // never more body than bytes sent
    return 0;
}
