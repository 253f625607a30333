/*
 * Checks, repairs, measures and reshapes UTF-8 text without any shared mutable state. Repair,
 * validation and the search for an unfinished tail rest on one pair of helpers, lead() and
 * continues(), so they agree on what is well formed. Trimming and the letter-or-digit test decode
 * with ICU's macros instead, where a negative code point marks ill-formed bytes.
 */
#include "support/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quor::text {

namespace {

// U+FFFD takes three bytes, so repaired text can be longer than its input.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a lead byte promises: the sequence's length (0: not a lead byte) and the range its
// second byte must fall in, which rules out overlong forms, surrogates and code points
// above U+10FFFF.
struct Lead {
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
};

// Continuation bytes, C0, C1 and everything from F5 up fall through to length 0.
Lead lead(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {2};
    if (c == 0xE0) return {3, 0xA0};
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c == 0xF0) return {4, 0x90};
    if (c >= 0xF1 && c <= 0xF3) return {4};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {};
}

// k is the byte's offset from the lead. Only offset 1 has a narrowed range: after E0 the byte 80
// is refused, because lo is A0.
bool continues(const Lead& l, std::size_t k, unsigned char b) {
    return k == 1 ? (b >= l.lo && b <= l.hi) : (b >= 0x80 && b <= 0xBF);
}

bool white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

}  // namespace

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        const Lead l = lead(c);
        if (l.len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix; a broken sequence becomes one replacement character.
        std::size_t k = 1;
        while (k < l.len && i + k < n && continues(l, k, static_cast<unsigned char>(s[i + k]))) ++k;
        if (k == l.len) out.append(s.substr(i, l.len));
        else out += kReplacement;
        // Skips only the bytes that matched, so the one that broke the sequence is read afresh: E2
        // 82 41 gives one replacement character and then "A".
        i += k;
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const Lead l = lead(c);
        // The length test comes first, so the loop below can't read past the end.
        if (l.len == 0 || i + l.len > s.size()) return false;
        for (std::size_t k = 1; k < l.len; ++k)
            if (!continues(l, k, static_cast<unsigned char>(s[i + k]))) return false;
        i += l.len;
    }
    return true;
}

// Looks back at most three bytes, since an unfinished character lacks at least one of its four at
// most. For a text ending in E2 82, the second step back finds E2, which promises three bytes, and
// the answer is 2.
std::size_t incomplete_utf8_tail(std::string_view s) {
    const std::size_t n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back for the lead
        const Lead l = lead(c);
        // With back equal to the promised length the character is already complete; with back
        // greater, stray continuation bytes follow it.
        if (l.len == 0 || back >= l.len) return 0;
        for (std::size_t k = 1; k < back; ++k)
            if (!continues(l, k, static_cast<unsigned char>(s[n - back + k]))) return 0;
        return back;
    }
    return 0;
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t n = 0;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) ++n;  // each character once, at its first byte
        if (c >= 0xF0) ++n;           // beyond U+FFFF: a surrogate pair
    }
    return n;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string unicode_lower(std::string_view utf8) {
    std::string out;
    // The root locale keeps the result independent of the user's language settings.
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string_view trim(std::string_view s) {
    const auto len = static_cast<int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, len, c);
        // Ill-formed bytes stop the trimming and stay in the result.
        if (c < 0 || !white_space(c)) break;
        begin = next;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        // Bounded by begin, so the two scans can't cross; text that is all white space gives an
        // empty view. The result points into the caller's bytes.
        U8_PREV(bytes, begin, prev, c);
        if (c < 0 || !white_space(c)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string clip(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // text[end] is the first byte left out: step back while it continues a character.
    std::size_t end = max_bytes;
    // With max_bytes 4 and "abc€" (six bytes), text[4] is a continuation byte and text[3] the
    // lead, so end becomes 3 and the answer is "abc…". Three steps are enough for valid UTF-8 and
    // bound the walk on other bytes.
    for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k) --end;
    std::string out(text.substr(0, end));
    // The mark comes on top of max_bytes, so the result may be longer than that limit.
    out += "…";
    return out;
}

bool letters_digits_or(std::string_view s, std::string_view also) {
    const auto len = static_cast<int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(bytes, i, len, c);
        if (c < 0) return false;  // not UTF-8
        // The ASCII test must come before the cast: a larger code point cut down to a char could
        // match something in `also` by accident.
        if (c < 0x80 && also.find(static_cast<char>(c)) != std::string_view::npos) continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        const auto type = u_charType(c);
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

}  // namespace quor::text
