/*
 * Reads a command's arguments by key from the page's JSON and throws Args::Failed at the first one
 * that doesn't fit. The readers fetch a value through require, or through find when it may be
 * absent, and check its type before converting, so a mismatch is reported with command and key
 * rather than as a JSON library exception. An Args only refers to the command name and the object,
 * so both must outlive it.
 */
#include "core/command.h"

namespace quor {

using nlohmann::json;

void Args::fail(const char* key, const std::string& why) const {
    throw Failed{"invalid args `" + std::string(key) + "` for command `" + cmd_ + "`: " + why};
}

const json* Args::find(const char* key) const {
    // Arguments that are not an object count as having no keys. The pointer leads into obj_, and a
    // key set to null is still found.
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
}

const json& Args::require(const char* key) const {
    const json* v = find(key);
    if (!v) fail(key, "missing required key");
    return *v;
}

std::string Args::type_of(const json& v) {
    // Floats are tested first because is_number holds for them too: 3.0 is reported as a fraction,
    // 3 as an integer.
    if (v.is_number_float()) return "a fraction " + v.dump();
    if (v.is_number()) return "the integer " + v.dump();
    return std::string(v.type_name());
}

std::string Args::as_text(const char* key, const json& v) const {
    if (!v.is_string()) fail(key, "expected a string, got " + type_of(v));
    return v.get<std::string>();
}

std::string Args::text(const char* key) const { return as_text(key, require(key)); }

std::optional<std::string> Args::opt_text(const char* key) const {
    const json* v = find(key);
    // Absent and null both mean no value; a value of another type still fails.
    if (!v || v->is_null()) return std::nullopt;
    return as_text(key, *v);
}

std::vector<std::string> Args::texts(const char* key) const {
    const json& v = require(key);
    if (!v.is_array()) fail(key, "expected an array of strings, got " + type_of(v));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) fail(key, "item " + std::to_string(i) + ": expected a string, got " + type_of(v[i]));
        out.push_back(v[i].get<std::string>());
    }
    return out;
}

std::vector<std::uint8_t> Args::bytes(const char* key) const {
    const json& v = require(key);
    if (!v.is_array()) fail(key, "expected an array of bytes, got " + type_of(v));
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // 256, -1 and 1.0 are all refused here, so the narrowing cast below loses nothing.
        if (!fits<std::uint8_t>(v[i]))
            fail(key, "item " + std::to_string(i) + ": expected an integer from 0 to 255, got " + v[i].dump());
        out.push_back(static_cast<std::uint8_t>(v[i].get<std::int64_t>()));
    }
    return out;
}

std::map<std::string, std::string> Args::text_map(const char* key) const {
    const json& v = require(key);
    if (!v.is_object()) fail(key, "expected an object of strings, got " + type_of(v));
    std::map<std::string, std::string> out;
    for (const auto& [k, item] : v.items()) {
        // One bad member fails the whole map; no partial result is returned.
        if (!item.is_string()) fail(key, "member \"" + k + "\": expected a string, got " + type_of(item));
        out.emplace(k, item.get<std::string>());
    }
    return out;
}

}  // namespace quor
