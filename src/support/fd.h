#pragma once
// An owned file descriptor, a read that waits for data, and the system's text for an error number.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

namespace quor {

// Closes its descriptor once; -1 means "nothing to close".
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// One read(2) that waits for data: retried when a signal interrupts it, and on a non-blocking
// descriptor with nothing to read yet, after polling until there is. The byte count, 0 at the
// end of the stream, -1 on an error (errno tells which).
ssize_t read_waiting(int fd, char* buf, std::size_t len);

// The system's description of an error number, as strerror gives it ("No such file or directory").
std::string errno_text(int error);

}  // namespace quor
