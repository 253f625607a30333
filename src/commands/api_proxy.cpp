#include "commands/api_proxy.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/text.h"

#ifndef WEB_SERVICE_BASE_URL
#define WEB_SERVICE_BASE_URL ""
#endif

namespace quor::commands {

namespace {

// A token goes into a header line: anything but visible ASCII, space or tab could end the
// line and add headers of the sender's choosing.
bool header_value_safe(std::string_view v) {
    for (const unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// The path is glued to the origin: without exactly one leading '/' it could change the host
// ("@other.host/x", "//other.host/x") and carry the token there.
bool path_safe(std::string_view p) { return !p.empty() && p[0] == '/' && (p.size() == 1 || p[1] != '/'); }

std::string charset_of(std::string_view content_type) {
    size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        const size_t next = content_type.find(';', pos + 1);
        std::string_view param = content_type.substr(pos + 1, next == std::string_view::npos ? next : next - pos - 1);
        pos = next;
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (text::ascii_lower(text::trim(param.substr(0, eq))) != "charset") continue;
        std::string_view value = text::trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

// Some converters substitute U+001A for what they can't decode; text from outside gets U+FFFD,
// like every other undecodable byte here.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) return;
    static const UChar kReplacement = 0xFFFD;
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

}  // namespace

std::string_view web_service_base_url() { return WEB_SERVICE_BASE_URL; }

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const std::string charset = charset_of(content_type);
    const std::string lower = text::ascii_lower(charset);
    // An empty name would open the platform's default converter, and UTF-8 needs no converter.
    if (lower.empty() || lower == "utf-8" || lower == "utf8") return text::lossy_utf8(bytes);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset.c_str(), &status), ucnv_close);
    // A character set nobody knows is read as UTF-8.
    if (U_FAILURE(status) || !conv) return text::lossy_utf8(bytes);
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
    icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), status);
    if (U_FAILURE(status)) return text::lossy_utf8(bytes);
    std::string out;
    u.toUTF8String(out);
    return out;
}

Result<std::string> api_proxy(const std::string& path, const TextMap& body, const std::string& token) {
    return api_proxy(web_service_base_url(), path, body, token);
}

Result<std::string> api_proxy(std::string_view base_url, const std::string& path, const TextMap& body,
                              const std::string& token) {
    if (base_url.empty()) return err("The web service's address is not set in this build (WEB_SERVICE_BASE_URL)");
    if (!path_safe(path)) return err("Invalid path: it must begin with a single \"/\"");
    if (!header_value_safe(token)) return err("Invalid token: only visible ASCII characters, spaces and tabs");

    const std::string payload = nlohmann::json(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::vector<std::string> headers{"Content-Type: application/json",
                                     // curl would otherwise hold larger bodies back waiting for a "100 Continue".
                                     "Expect:"};
    if (!token.empty()) headers.push_back("X-App-Token: " + token);
    // The service answers in its own time and size; its error statuses carry the text to show.
    http::FetchOptions opts;
    opts.connect_timeout = opts.total_timeout = std::chrono::milliseconds(0);
    opts.schemes = http::Schemes::http_or_https;
    opts.follow_redirects = false;
    opts.max_bytes = std::numeric_limits<std::size_t>::max();
    opts.fail_on_error_status = false;
    http::Client client;
    Result<http::Response> answer = client.post(std::string(base_url) + path, payload, headers, opts);
    if (!answer) return err(answer.error());
    const long status = answer->status;
    std::string text = decode_body(answer->body, answer->content_type);

    if (status == 429) return err("Rate limit exceeded. Try again later.");
    if (status == 401) return err("Unauthorized");
    if (status < 400) return text;
    return err(std::move(text));
}

}  // namespace quor::commands
