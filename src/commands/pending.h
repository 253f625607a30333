/*
 * Inline text and path helpers built on ICU and on support/paths.h. The text functions walk UTF-8
 * one code point at a time, so that white space, letters and numbers of any script are recognised.
 * Lengths are held as int32_t, so the input has to fit that range.
 */
#pragma once
// Stand-ins for the shared text and path helpers that are moving into src/support; replaced by
// them once they are there.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/paths.h"

namespace quor::commands::pending {

inline std::string lossy_utf8(std::string_view s) { return paths::lossy_utf8(s); }
// Conversion alters malformed bytes, so text that comes back unchanged was valid.
inline bool valid_utf8(std::string_view s) { return paths::lossy_utf8(s) == s; }

inline std::optional<std::filesystem::path> workspace_home() {
    const char* h = std::getenv("HOME");
    if (!h || !valid_utf8(h)) return std::nullopt;
    return std::filesystem::path(h);
}
inline std::filesystem::path workspace_root() { return workspace_home().value_or("/tmp") / "Quorvantis"; }

inline std::string unicode_lower(std::string_view utf8) {
    std::string out;
    // The root locale keeps the result the same for every user; Turkish rules would turn "I" into
    // a dotless i.
    icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// The result is a view into the caller's text and must not outlive it. For "  hi " begin stops at
// 2 and end at 4, which leaves "hi"; malformed bytes stop the trimming.
inline std::string_view trim(std::string_view s) {
    const auto len = static_cast<int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t begin = 0;
    while (begin < len) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, len, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin = next;
    }
    int32_t end = len;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(bytes, begin, prev, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = prev;
    }
    return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

inline bool letters_digits_or(std::string_view s, std::string_view also) {
    const auto len = static_cast<int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    int32_t i = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(bytes, i, len, c);
        if (c < 0) return false;
        // The ASCII test guards the narrowing cast: U+012D would otherwise shrink to 0x2D and pass
        // as '-'.
        if (c < 0x80 && also.find(static_cast<char>(c)) != std::string_view::npos) continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        const auto type = u_charType(c);
        // These number types admit characters that are not alphabetic, such as "7" and "½".
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

}  // namespace quor::commands::pending
