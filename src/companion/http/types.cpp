/*
 * Stores headers and builds the common responses. Names are lower-cased both when stored and when
 * looked up, so case doesn't matter to callers. The builders set their content type through
 * Headers::set(), and error() goes through json(), which serializes with dump_json().
 */
#include "companion/http/types.h"

#include <algorithm>
#include <cctype>

#include "support/text.h"

namespace quor::companion::http {

void Headers::add(std::string name, std::string value) {
    items_.emplace_back(text::ascii_lower(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    name = text::ascii_lower(name);
    // Compares with the lowered name, so it must run before the name is moved into the new entry.
    std::erase_if(items_, [&](const auto& kv) { return kv.first == name; });
    items_.emplace_back(std::move(name), std::move(value));
}

// The pointer leads into items_, so a later add() or set() may invalidate it; null means no such
// header.
const std::string* Headers::first(std::string_view name) const {
    std::string key = text::ascii_lower(name);
    for (const auto& [k, v] : items_)
        if (k == key) return &v;
    return nullptr;
}

std::string dump_json(const nlohmann::json& value) {
    // Invalid UTF-8 becomes U+FFFD instead of raising an exception; valid non-ASCII text stays
    // unescaped.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Response Response::json(unsigned status, const nlohmann::json& value) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = dump_json(value);
    return r;
}

Response Response::error(unsigned status, std::string_view message) {
    return json(status, nlohmann::json{{"error", std::string(message)}});
}

Response Response::text(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.headers.set("content-type", "text/plain; charset=utf-8");
    r.body = std::move(text);
    return r;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response server_busy() { return Response::error(503, "Server busy"); }

}  // namespace quor::companion::http
