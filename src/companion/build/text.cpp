/*
 * Turns bytes and process results into text for logs, splits tool output into words and lines, and
 * writes diagnostic lines. The escaping, word splitting and shortening share one walk over UTF-8
 * that hands out byte ranges, so ill-formed input is reported to the caller instead of stopping
 * the walk. Diagnostic lines go to a replaceable sink, guarded by a mutex, or to stderr when none
 * is set.
 */
#include "companion/build/text.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "support/text.h"

namespace quor::companion::build {

namespace {

bool is_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Code points of valid UTF-8 text with their byte offsets.
template <class Fn>
void each_code_point(std::string_view s, Fn fn) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < len) {
        const int32_t start = i;
        UChar32 c;
        // Moves i past the code point, or past the ill-formed bytes, so each call of fn gets the
        // half-open range from start to i and the ranges join without gaps.
        U8_NEXT(p, i, len, c);
        fn(start, i, c);  // c < 0 for an ill-formed sequence
    }
}

std::mutex sink_mu;
// Callers hold sink_mu while they use the reference. The static is made on first use, so it is
// ready even for a call during program start.
std::function<void(const std::string&)>& sink() {
    static std::function<void(const std::string&)> s;
    return s;
}

}  // namespace

std::string quoted_form(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    each_code_point(bytes, [&](int32_t b, int32_t e, UChar32 c) {
        if (c < 0) {
            // An ill-formed sequence can span several bytes, and each is written on its own: a
            // lone byte 0xC3 becomes \xC3.
            for (int32_t k = b; k < e; ++k) {
                const auto byte = static_cast<unsigned char>(bytes[k]);
                out += "\\x";
                out += static_cast<char>(std::toupper(kHex[byte >> 4]));
                out += static_cast<char>(std::toupper(kHex[byte & 0xf]));
            }
            return;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                return;
            case '\\':
                out += "\\\\";
                return;
            case '\t':
                out += "\\t";
                return;
            case '\r':
                out += "\\r";
                return;
            case '\n':
                out += "\\n";
                return;
            case 0:
                out += "\\0";
                return;
            default:
                break;
        }
        if (u_charType(c) == U_CONTROL_CHAR) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
            out += buf;
            return;
        }
        out.append(bytes.substr(b, e - b));
    });
    out += '"';
    return out;
}

std::string optional_form(const std::optional<std::string>& value) {
    return value ? "Some(" + quoted_form(*value) + ")" : "None";
}

std::string list_form(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted_form(items[i]);
    return out + "]";
}

// A process ended by a signal has no exit code, so the status is ignored then: status 65 with
// signal 0 gives "Some(65)", and any other signal gives "None".
std::string exit_code_form(int status, int signal) {
    return signal != 0 ? "None" : "Some(" + std::to_string(status) + ")";
}

std::string exit_status_text(int status, int signal) {
    return signal != 0 ? "signal: " + std::to_string(signal) : "exit status: " + std::to_string(status);
}

std::vector<std::string> split_space(std::string_view text) {
    // Ill-formed bytes are replaced first, and the offsets below belong to this copy, not to the
    // argument.
    const std::string s = text::lossy_utf8(text);
    std::vector<std::string> out;
    std::size_t start = std::string::npos;
    each_code_point(s, [&](int32_t b, int32_t e, UChar32 c) {
        if (is_space(c)) {
            // A piece is stored only if one was open, so runs of spaces give no empty entries: " a
            // b" gives "a" and "b".
            if (start != std::string::npos) out.push_back(s.substr(start, static_cast<std::size_t>(b) - start));
            start = std::string::npos;
        } else if (start == std::string::npos) {
            start = static_cast<std::size_t>(b);
        }
    });
    if (start != std::string::npos) out.push_back(s.substr(start));
    return out;
}

// Empty lines are kept, but a final newline adds none: "a\r\n\nb\n" gives "a", "" and "b". A
// carriage return is removed only before a newline, so a last line without one keeps it.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.emplace_back(text);
            break;
        }
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t end = 0, count = 0;
    each_code_point(text, [&](int32_t, int32_t e, UChar32) {
        // The end moves only for the first n code points, so a character is never cut: with n = 2,
        // "héllo" ends at byte 3, since "é" takes two bytes.
        if (count++ < n) end = static_cast<std::size_t>(e);
    });
    return std::string(text.substr(0, end));
}

void diag(std::string line) {
    {
        std::lock_guard lock(sink_mu);
        if (sink()) {
            // Runs with sink_mu held, so calls to the sink never overlap; a sink must not call
            // diag or set_diag_sink itself, as the mutex cannot be locked twice by one thread.
            sink()(line);
            return;
        }
    }
    // One write per line: lines of concurrent writers never mix.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) break;
        // A write may take only part of the text, so the loop goes on with what is left.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// An empty function sends the lines to stderr again.
void set_diag_sink(std::function<void(const std::string&)> s) {
    std::lock_guard lock(sink_mu);
    sink() = std::move(s);
}

}  // namespace quor::companion::build
