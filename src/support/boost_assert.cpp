// Boost's assertions in builds without NDEBUG (sanitizer, fuzzing and debug builds) come here
// instead of to assert(). They fail as before, with one exception: Beast 1.81's chunked-body
// parser asserts that a final chunk arrives with at least five bytes at once, while a client
// may send it a byte at a time; the code after the assertion handles that case correctly
// (later Beast releases relax the assertion). Without this, any client could abort such a build.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expr, msg ? ": " : "",
                 msg ? msg : "");
    std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
    if (std::string_view(file).ends_with("beast/http/impl/basic_parser.ipp") && std::strcmp(expr, "n >= 5") == 0)
        return;
    assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
