/*
 * Collects an upload's bytes without a visible name and names them in one go at the end. The
 * constructor settles the form: if it gets a descriptor, write() and commit() work on the unnamed
 * file, otherwise fd_ stays -1 and both use memory_. Writing has to be finished before commit(),
 * since after the link the descriptor still refers to the now named file.
 */
#include "companion/http/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quor::companion::http {

namespace fs = std::filesystem;

namespace {

fs::path nearest_existing_folder(fs::path p) {
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return p;
        // A relative path none of whose folders exist ends here as an empty path; opening that
        // fails, so the Spool falls back to memory.
        if (!p.has_relative_path()) return p;
        p = p.parent_path();
    }
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// A new file with the whole content, or nothing: never replaces one, removes what it made on failure.
int write_new_file(const fs::path& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return errno;
    int error = write_all(fd, content);
    // Close may be the first to report a failed write; an earlier error is kept.
    if (::close(fd) != 0 && !error && errno != EINTR) error = errno;
    if (error) ::unlink(path.c_str());
    return error;
}

}  // namespace

Spool::Spool(const fs::path& dest, bool unnamed) {
#ifdef O_TMPFILE
    if (unnamed) fd_ = ::open(nearest_existing_folder(dest).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
#endif
}

Spool::~Spool() {
    if (fd_ >= 0) ::close(fd_);
}

int Spool::write(std::string_view bytes) {
    // With 50 bytes held and 40 arriving, 14 are taken to reach 64.
    if (head_.size() < kHeadBytes) head_.append(bytes.substr(0, kHeadBytes - head_.size()));
    if (fd_ < 0) memory_.append(bytes);
    else if (int e = write_all(fd_, bytes)) return e;
    size_ += bytes.size();
    return 0;
}

int Spool::commit(const fs::path& path) {
    if (committed_) return EEXIST;
    if (fd_ < 0) {
        const int e = write_new_file(path, memory_);
        committed_ = e == 0;
        return e;
    }
    // Linking by descriptor needs a privilege; the /proc name of the descriptor does not.
    int e = 0;
#ifdef AT_EMPTY_PATH
    if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
        committed_ = true;
        return 0;
    }
    e = errno;
#endif
    // A taken name is final; other failures get a second try through /proc.
    if (e == EEXIST) return e;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        committed_ = true;
        return 0;
    }
    return errno;
}

}  // namespace quor::companion::http
