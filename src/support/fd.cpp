#include "support/fd.h"

#include <cstring>

namespace quor {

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
