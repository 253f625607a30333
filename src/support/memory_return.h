#pragma once
// Hands memory the process has let go of back to the system. Large buffers (a server's answers)
// come from the heap once the allocator has raised its threshold for mapping them on their own,
// and their pages stay with the process when they are freed: once `after` bytes have been let
// go, at most once every `every`, the heap is trimmed on the thread that runs `run`.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <stop_token>

namespace quor {

class MemoryReturn {
public:
    // `trim` hands the memory back (malloc_trim where the C library has it; tests count calls).
    explicit MemoryReturn(std::size_t after = 4 * 1024 * 1024,
                          std::chrono::milliseconds every = std::chrono::seconds(1),
                          std::function<void()> trim = default_trim());
    // From wherever memory is let go, destructors among them: counts and wakes, never throws nor
    // blocks.
    void let_go(std::size_t bytes) noexcept;
    // Trims as memory is let go, until `stop`.
    void run(std::stop_token stop);

    static std::function<void()> default_trim();

private:
    const std::size_t after_;
    const std::chrono::milliseconds every_;
    const std::function<void()> trim_;
    std::atomic<std::size_t> pending_{0};
    std::condition_variable_any wake_;
};

}  // namespace quor
