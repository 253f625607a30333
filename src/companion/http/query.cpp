/*
 * Splits a raw query string into pieces first and decodes each side afterwards, so an escaped %26
 * or %3D stays data inside a key or value instead of separating.
 */
#include "companion/http/query.h"

#include "support/text.h"

namespace quor::companion::http {

namespace {

// The -1 lets form_decode tell a broken escape from the digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // %2F gives 2 * 16 + 15 = 47, the byte of '/'.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    // Repaired only once all bytes are decoded, since one character may span several escapes, as
    // in %C3%A9.
    return text::lossy_utf8(out);
}

std::map<std::string, std::string> query_map(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        std::string key = form_decode(piece.substr(0, eq));
        // "a" and "a=" both give an empty value; "a=b=c" gives "b=c".
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        out[std::move(key)] = std::move(value);
    }
    return out;
}

}  // namespace quor::companion::http
