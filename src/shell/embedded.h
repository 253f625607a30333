#pragma once
// The interface compiled into the program: three brotli-compressed files, the policy hash of
// the script bundle, the page-side bridge and the packaged configuration.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quor::shell {

struct EmbeddedAsset {
    const char* path;
    const char* mime;
    const unsigned char* data;  // brotli stream
    size_t size;
};

namespace generated {
extern const EmbeddedAsset kAssets[];
extern const size_t kAssetCount;
extern const char kScriptHash[];
extern const char* const kBridgeJs;
extern const char* const kConfigJson;
extern const unsigned char* const kIconRgba;  // the default window icon, 32x32 RGBA
extern const unsigned char* const kLogoPng;   // the application's icon at 128x128, a PNG file
extern const size_t kLogoPngSize;
}  // namespace generated

struct ServedAsset {
    std::string path;  // the table path that answered
    std::string mime;
    std::string body;  // decompressed
    bool is_page = false;
};

// Answers a request path of the app origin: "/" and "" mean the page; a listed path answers
// itself; otherwise the path with ".html", then with "/index.html" appended; otherwise the page.
ServedAsset serve_asset(std::string_view request_path);

// The security policy with the bundle's hash added to script-src.
std::string policy_with_script_hash(const std::string& csp, const std::string& hash);

// The brotli-compressed bytes decompressed; nullopt when the stream is damaged.
std::optional<std::string> brotli_decompress(const unsigned char* data, size_t size);

}  // namespace quor::shell
