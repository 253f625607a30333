// Text and hashing helpers that every module leans on.
#include <gtest/gtest.h>

#include "support/hash.h"
#include "support/text.h"

namespace quor {
namespace {

using namespace text;

TEST(LossyUtf8, OneReplacementPerMaximalIllFormedSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xC3", "a" + r},                   // cut at the end
        {"\xE2\x82x", r + "x"},               // a broken three-byte sequence is one replacement
        {"\xF0\x9F\x98", r},                  // so is a broken four-byte one
        {"\xC0\xAF", r + r},                  // overlong: neither byte starts a valid prefix
        {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\x80\xBF", r + r},                  // stray continuation bytes
        {"\xFF", r},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.in), c.out) << testing::PrintToString(c.in);
        // The check and the repair must agree on what is well formed.
        EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << testing::PrintToString(c.in);
    }
}

TEST(Utf8Tail, KeepsOnlyBytesThatMayStillBecomeACharacter) {
    struct Case {
        std::string bytes;
        size_t tail;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"a\xC3", 1},             // é cut after its first byte
        {"\xC3\xA9", 0},          // é whole
        {"\xE2", 1},              // € cut after one byte
        {"x\xE2\x82", 2},         // € cut after two
        {"\xE2\x82\xAC", 0},      // € whole
        {"\xF0\x9F\x98", 3},      // 😀 cut after three
        {"\xF0\x9F\x98\x80", 0},  // 😀 whole
        {"\xE0\x80", 0},          // overlong start: can never become valid
        {"\xED\xA0", 0},          // surrogate: never valid
        {"\xF4\x90", 0},          // beyond U+10FFFF
        {"\x80", 0},              // stray continuation byte
        {"\x80\x80\x80", 0},
        {"\xC0", 0},
        {"\xFF", 0},
        {"\xC3\xA9\xC3", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(incomplete_utf8_tail(c.bytes), c.tail) << testing::PrintToString(c.bytes);
}

TEST(NameRules, LettersAndNumbersOfAnyScriptPlusTheGivenPunctuation) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"", true},
        {"abc_1-2", true},
        {"\xC3\xA9t\xC3\xA9", true},  // été
        {"\xD9\xA3", true},           // Arabic-Indic digit three
        {"\xE2\x85\xA0", true},       // Roman numeral one (a letter number)
        {"a b", false},
        {"a.b", false},
        {"a/b", false},
        {"a;b", false},
        {"\xC3", false},  // not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(letters_digits_or(c.name, "-_"), c.ok) << c.name;
    EXPECT_TRUE(letters_digits_or("v1.2", "."));
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(trim("   "), "");
}

TEST(Utf16Length, CountsWhatJavaScriptCounts) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc\n"), 4u);
    EXPECT_EQ(utf16_length("\xC3\xA9\xE2\x82\xAC"), 2u);  // é €: one unit each
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80x"), 3u);     // 😀 is a surrogate pair
    EXPECT_EQ(utf16_length("\xEF\xBF\xBD"), 1u);          // U+FFFD
}

TEST(Clip, WholeUpToTheLimitElseAMarkedPrefixOfWholeCharacters) {
    const std::string mark = "\xE2\x80\xA6";
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},  // at the limit: untouched, unmarked
        {"abcde", 4, "abcd" + mark},
        {"ab" + euro, 4, "ab" + mark},             // the cut would split the euro sign: all of it goes
        {"abc" + euro, 4, "abc" + mark},           // the cut falls after its lead byte
        {"a" + euro + "x", 4, "a" + euro + mark},  // it fits whole
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 5, "\xF0\x9F\x98\x80" + mark},
        {"\xF0\x9F\x98\x80z", 3, mark},                       // not even one character fits
        {"\x80\x80\x80\x80\x80\x80x", 5, "\x80\x80" + mark},  // not UTF-8: at most three bytes are given back
    };
    for (const Case& c : cases) EXPECT_EQ(clip(c.in, c.max), c.out) << testing::PrintToString(c.in) << " to " << c.max;
    const std::string huge(2 << 20, 'p');
    EXPECT_EQ(clip(huge), std::string(kEchoBytes, 'p') + mark);
}

TEST(Case, AsciiForTokensUnicodeForNames) {
    EXPECT_EQ(ascii_lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");  // É untouched
    EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");        // ÉTÉ → été
    EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");          // ΟΣ → ος (final sigma)
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quor
