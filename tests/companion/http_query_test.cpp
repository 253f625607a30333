// Decoding a request's query string as a form.
#include <gtest/gtest.h>

#include "companion/http/query.h"

namespace quor::companion::http {
namespace {

TEST(HttpQuery, FormDecodeTakesPlusAndEscapesAndKeepsBrokenOnes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a+b", "a b"},
        {"%41%62%2b", "Ab+"},    // either case of hex digits; an escaped '+' stays a '+'
        {"%C3%A9", "\xC3\xA9"},  // escapes are bytes, joined into UTF-8
        {"100%", "100%"},        // an escape cut short by the end
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},     // not hex
        {"%%41", "%A"},           // the first '%' is kept, the second starts an escape
        {"%FF", "\xEF\xBF\xBD"},  // a byte that is not UTF-8 is replaced
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(form_decode(in), out) << in;
}

TEST(HttpQuery, MapSplitsPiecesAndTheLastRepeatedKeyWins) {
    using Map = std::map<std::string, std::string>;
    const std::vector<std::pair<std::string, Map>> cases = {
        {"token=abc", {{"token", "abc"}}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"k=1&k=2", {{"k", "2"}}},
        {"flag&x=", {{"flag", ""}, {"x", ""}}},
        {"&&a=1&", {{"a", "1"}}},                   // empty pieces are skipped
        {"a=b=c", {{"a", "b=c"}}},                  // split at the first '='
        {"to%6Ben=x+y%26z", {{"token", "x y&z"}}},  // both sides decoded, after the split
        {"=v", {{"", "v"}}},
        {"", {}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(query_map(in), out) << in;
}

}  // namespace
}  // namespace quor::companion::http
