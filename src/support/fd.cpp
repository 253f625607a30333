/*
 * Reads from a descriptor whether or not it is blocking, and turns an error number into text with
 * either form of strerror_r.
 */
#include "support/fd.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace quor {

ssize_t read_waiting(int fd, char* buf, std::size_t len) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, len);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
        if (errno == EAGAIN) {
            // The result of poll is not looked at: whatever ended it, the next read decides.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
        }
    }
}

std::string errno_text(int e) {
    char buf[256];
    // GNU strerror_r may answer a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return strerror_r(e, buf, sizeof buf);
#else
    if (strerror_r(e, buf, sizeof buf) != 0) return "error " + std::to_string(e);
    return buf;
#endif
}

}  // namespace quor
