#pragma once
// Where an upload's content waits until it has passed its checks: an unnamed file (O_TMPFILE)
// on the file system of its destination, not memory. It gets its name only in commit(), whole,
// in one step; dropped uncommitted, it leaves nothing behind, even if the process dies.
// Where no unnamed file can be made (the file system or the system lacks them, or the folder
// can't be written), the content is kept in memory as before, and commit() writes a new file.
// Every call may block: use it from a WorkPool job, never on an event-loop thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quor::companion::http {

class Spool {
public:
    // Bytes of the content kept in memory for signature checks.
    static constexpr std::size_t kHeadBytes = 64;

    // `dest` need not exist: the file is made in its nearest existing folder, so that the
    // folder itself can be created after the checks. `unnamed` false forces the memory form.
    explicit Spool(const std::filesystem::path& dest, bool unnamed = true);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // 0, or the errno of a failed write.
    int write(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    const std::string& head() const { return head_; }
    bool in_memory() const { return fd_ < 0; }

    // Gives the content the name `path`; never replaces a file (EEXIST when the name is taken).
    // 0, or the errno. Commits once.
    int commit(const std::filesystem::path& path);

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string head_;
    std::string memory_;
    bool committed_ = false;
};

}  // namespace quor::companion::http
