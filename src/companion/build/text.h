#pragma once
// Text helpers of the remote build: the forms in which values appear in its diagnostic lines,
// splitting at Unicode white space and at line ends, and the diagnostic sink itself.
//
// Every build diagnostic is one whole line on standard error, written in one call so lines from
// concurrent builds and forwarders never interleave mid-line. Tests may divert them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::companion::build {

// The text in double quotes: '"' and '\\' escaped, \t \r \n \0 as such, other control
// characters as \u{..}; bytes that are not UTF-8 as \xNN.
std::string quoted_form(std::string_view bytes);
// Some("...") with the quoted value, or None.
std::string optional_form(const std::optional<std::string>& value);
// ["a", "b"]: each item quoted.
std::string list_form(const std::vector<std::string>& items);
// Some(code) for a normal exit, None for a child ended by a signal.
std::string exit_code_form(int status, int signal);
// "exit status: N" for a normal exit, "signal: N" for a child ended by one.
std::string exit_status_text(int status, int signal);

// Pieces separated by runs of Unicode White_Space; no piece is empty.
std::vector<std::string> split_space(std::string_view text);
// Lines split at '\n', one '\r' before it dropped; a non-empty remainder is a last line.
std::vector<std::string> split_lines(std::string_view text);
// At most `n` characters (not bytes) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// Writes one diagnostic line (it must end in "\n") to standard error, or to the test sink.
void diag(std::string line);
// Replaces standard error as the diagnostic sink; an empty function restores it.
void set_diag_sink(std::function<void(const std::string&)> sink);

}  // namespace quor::companion::build
