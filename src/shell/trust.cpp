/*
 * Judges navigations and page messages from plain strings and JSON, both through the same origin
 * test. The key from make_bridge_key must go unchanged to bridge_script_with_key, which writes it
 * into the script, and to bridge_message_trusted, which compares it with the one a message
 * carries.
 */
#include "shell/trust.h"

#include <sys/random.h>

#include <array>
#include <cstdint>

namespace quor::shell {

namespace {
constexpr std::string_view kKeyPlaceholder = "__QUOR_BRIDGE_KEY__";
}

bool is_app_uri(const char* uri) {
    const std::string_view u = uri ? uri : "";
    return u.substr(0, kAppOrigin.size()) == kAppOrigin &&
           (u.size() == kAppOrigin.size() || u[kAppOrigin.size()] == '/');
}

Navigation judge_navigation(bool new_window, const char* uri, bool user_gesture) {
    if (!new_window && is_app_uri(uri)) return Navigation::Stay;
    // A new window never stays, even for the application's own address.
    return uri && user_gesture ? Navigation::OpenOutside : Navigation::Refuse;
}

std::string make_bridge_key() {
    std::array<std::uint8_t, 32> bytes{};
    std::size_t got = 0;
    // getrandom may return fewer bytes or be interrupted, so the loop runs until all 32 are
    // filled.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (std::uint8_t b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

std::string bridge_script_with_key(std::string_view script, std::string_view key) {
    std::string out(script);
    if (const std::size_t at = out.find(kKeyPlaceholder); at != std::string::npos)
        out.replace(at, kKeyPlaceholder.size(), key);
    return out;
}

bool bridge_message_trusted(const char* main_frame_uri, const nlohmann::json& message, std::string_view key) {
    // An empty key is refused outright, since it would equal an empty one in the message.
    if (!is_app_uri(main_frame_uri) || key.empty() || !message.is_object()) return false;
    const auto it = message.find("key");
    if (it == message.end() || !it->is_string()) return false;
    const std::string& given = it->get_ref<const std::string&>();
    // Equal lengths keep the index below within both strings.
    if (given.size() != key.size()) return false;
    unsigned char diff = 0;  // every byte compared, so the time taken tells nothing
    for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
    return diff == 0;
}

}  // namespace quor::shell
