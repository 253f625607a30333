/*
 * Finds the table entry for a request path and decompresses its brotli bytes anew on each call,
 * keeping no state between requests. Each fallback ends at "/index.html" and that entry is read
 * directly, so the table must contain it. A separate helper edits a policy string.
 */
#include "shell/embedded.h"

#include <brotli/decode.h>

#include <cstring>

namespace quor::shell {

std::optional<std::string> brotli_decompress(const unsigned char* data, size_t size) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::string out;
    size_t avail_in = size;
    const uint8_t* next_in = data;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Each pass adds 64 KiB of room and then trims what the decoder left unused: 100,000 bytes
    // take two passes, 65,536 and 34,464. Truncated input also ends the loop, with a result other
    // than success, so no partial body is returned.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        const size_t chunk = 64 * 1024;
        const size_t old = out.size();
        out.resize(old + chunk);
        size_t avail_out = chunk;
        // Taken after the resize, which may have moved the buffer.
        auto* next_out = reinterpret_cast<uint8_t*>(out.data() + old);
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.resize(old + chunk - avail_out);
    }
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

namespace {

const EmbeddedAsset* find(std::string_view path) {
    for (size_t i = 0; i < generated::kAssetCount; ++i)
        if (path == generated::kAssets[i].path) return &generated::kAssets[i];
    return nullptr;
}

}  // namespace

ServedAsset serve_asset(std::string_view request_path) {
    const EmbeddedAsset* a = nullptr;
    if (request_path.empty() || request_path == "/") {
        a = find("/index.html");
    } else {
        const std::string p(request_path);
        if (!(a = find(p)) && !(a = find(p + ".html")) && !(a = find(p + "/index.html"))) a = find("/index.html");
    }
    ServedAsset out;
    out.path = a->path;
    out.mime = a->mime;
    // Judged by the entry that answered, so an unknown path that fell back to the page counts as
    // the page too.
    out.is_page = out.path == "/index.html";
    // The table is built and checked at build time; a damaged stream would be a build fault.
    out.body = brotli_decompress(a->data, a->size).value_or(std::string());
    return out;
}

std::string policy_with_script_hash(const std::string& csp, const std::string& hash) {
    const std::string key = "script-src";
    auto pos = csp.find(key);
    if (pos == std::string::npos) return csp + "; script-src 'self' " + hash;
    // The hash goes at the end of the directive, before its semicolon or at the end of the policy.
    auto end = csp.find(';', pos);
    if (end == std::string::npos) end = csp.size();
    return csp.substr(0, end) + " " + hash + csp.substr(end);
}

}  // namespace quor::shell
