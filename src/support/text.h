#pragma once
// Text helpers shared by every module: lenient UTF-8 for outside bytes, letter case, trimming,
// clipping what a message echoes.
#include <cstddef>
#include <string>
#include <string_view>

namespace quor::text {

// Lenient UTF-8: each ill-formed sequence becomes U+FFFD (one per maximal ill-formed
// subpart), so outside text is always safe in JSON.
std::string lossy_utf8(std::string_view bytes);
bool valid_utf8(std::string_view bytes);

// How many bytes at the end of `bytes` begin a UTF-8 character that more input may still
// complete (0 when the text ends on a boundary or in bytes that can never become valid).
std::size_t incomplete_utf8_tail(std::string_view bytes);

// The length of valid UTF-8 text in UTF-16 code units: what a JavaScript string's length says
// of the same text.
std::size_t utf16_length(std::string_view utf8);

// ASCII letters lower-cased, every other byte unchanged: for protocol tokens (header names,
// media types, hexadecimal digests, file extensions).
std::string ascii_lower(std::string_view s);

// Unicode's default full lower-case mapping (final sigma included), for text a person wrote.
std::string unicode_lower(std::string_view utf8);

// Without Unicode white space (the White_Space property) at either end; `utf8` is valid UTF-8.
std::string_view trim(std::string_view utf8);

// How much of a text from outside an answer or a log line may echo. Enough to recognise a path
// or a name; an echo of everything would let a client make the server hold, send or write
// megabytes for the price of sending them once.
inline constexpr std::size_t kEchoBytes = 256;

// `text` itself when it has at most `max_bytes` bytes; else its first bytes up to that many, cut
// before a character that would not fit whole, followed by "…" to mark the cut.
std::string clip(std::string_view text, std::size_t max_bytes = kEchoBytes);

// Whether `utf8` is valid UTF-8 whose every character is a letter or a number in the Unicode
// sense (the Alphabetic property or a numeric general category, in any script) or one of the
// ASCII characters in `also`. The empty text passes.
bool letters_digits_or(std::string_view utf8, std::string_view also);

}  // namespace quor::text
