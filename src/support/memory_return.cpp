#include "support/memory_return.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>

namespace quor {

MemoryReturn::MemoryReturn(std::size_t after, std::chrono::milliseconds every, std::function<void()> trim)
    : after_(after), every_(every), trim_(std::move(trim)) {}

std::function<void()> MemoryReturn::default_trim() {
    return [] {
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
    };
}

void MemoryReturn::let_go(std::size_t bytes) noexcept {
    if (pending_.fetch_add(bytes, std::memory_order_relaxed) + bytes >= after_) wake_.notify_one();
}

void MemoryReturn::run(std::stop_token stop) {
    std::mutex mu;
    std::unique_lock lock(mu);
    const auto due = [this] { return pending_.load(std::memory_order_relaxed) >= after_; };
    while (!stop.stop_requested()) {
        // The waker takes no lock: a wake between the test and the wait is caught by the next
        // period's test.
        if (!wake_.wait_for(lock, stop, every_, due)) continue;
        pending_.store(0, std::memory_order_relaxed);
        trim_();
        wake_.wait_for(lock, stop, every_, [] { return false; });
    }
}

}  // namespace quor
