/*
 * Checks the web assets compiled into the program: which ones exist, how a path is mapped to
 * content and type, and how the script's hash enters the content security policy. The hash is
 * computed again here from the served script, so a stored value that no longer fits the bundle
 * makes the test fail.
 */
#include "shell/embedded.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <regex>

namespace quor::shell {
namespace {

std::string script_hash_of(const std::string& bundle) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bundle.data()), bundle.size(), digest);
    // Base64 turns the 32 digest bytes into 44 characters and a terminating zero, which fits in
    // 64.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

TEST(EmbeddedAssets, HoldThePageOneScriptAndOneStylesheet) {
    ASSERT_EQ(generated::kAssetCount, 3u);
    const std::regex name(R"(/assets/index-[A-Za-z0-9_-]{8}\.(js|css))");
    std::string script, style;
    for (size_t i = 0; i < generated::kAssetCount; ++i) {
        const std::string path = generated::kAssets[i].path;
        // With exactly three assets, skipping the page leaves two. Both variables can be filled
        // only if one is a script and the other a stylesheet.
        if (path == "/index.html") continue;
        ASSERT_TRUE(std::regex_match(path, name)) << path;
        (path.ends_with(".js") ? script : style) = path;
    }
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());

    const ServedAsset page = serve_asset("/index.html");
    EXPECT_TRUE(page.is_page);
    EXPECT_EQ(page.mime, "text/html");
    EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos);
    EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
    EXPECT_NE(page.body.find("type=\"module\" crossorigin src=\"" + script + "\""), std::string::npos);
    EXPECT_NE(page.body.find("crossorigin href=\"" + style + "\""), std::string::npos);

    // A module script served with another type leaves the window blank.
    EXPECT_EQ(serve_asset(script).mime, "text/javascript");
    EXPECT_EQ(serve_asset(style).mime, "text/css");
    EXPECT_FALSE(serve_asset(script).is_page);

    // The stored hash is the bundle's, as the policy needs it.
    const std::string hash = generated::kScriptHash;
    // The length is 8 for the opening quote and "sha256-", 44 for the Base64 text and 1 for the
    // closing quote.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_EQ(hash, script_hash_of(serve_asset(script).body));
}

TEST(EmbeddedAssets, UnknownPathsFallBackToThePage) {
    const std::string page = serve_asset("/index.html").body;
    // Paths without a matching asset, even one under /assets/, get the page itself instead of an
    // error, and the reported path changes to /index.html.
    for (const char* path : {"/", "", "/index", "/nowhere", "/assets/missing.js", "/a/b/c"}) {
        const ServedAsset a = serve_asset(path);
        EXPECT_EQ(a.path, "/index.html") << path;
        EXPECT_EQ(a.body, page) << path;
    }
}

TEST(EmbeddedAssets, PolicyGainsTheScriptHashInScriptSrc) {
    const std::string csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: https: data:; "
        "connect-src 'self' https://api.github.com";
    EXPECT_EQ(csp.size(), 150u);
    // The hash goes at the end of the script-src sources; default-src, style-src and the other
    // directives stay as they were.
    EXPECT_EQ(policy_with_script_hash(csp, "'sha256-X'"),
              "default-src 'self'; script-src 'self' 'sha256-X'; style-src 'self' 'unsafe-inline'; img-src 'self' "
              "asset: https: data:; connect-src 'self' https://api.github.com");
}

TEST(EmbeddedAssets, DamagedStreamIsRefused) {
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    // Damaged input gives an empty optional, so a caller has to check the result before using it.
    EXPECT_FALSE(brotli_decompress(junk, sizeof junk).has_value());
}

}  // namespace
}  // namespace quor::shell
