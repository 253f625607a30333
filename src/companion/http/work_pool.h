#pragma once
// A fixed set of threads for route work that blocks (the file system, a short child process),
// so that such work never holds an event-loop thread and never grows without bound: however
// many requests wait, at most `threads` of them run at once, in arrival order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::companion::http {

class WorkPool {
public:
    explicit WorkPool(std::size_t threads);
    // Runs what is queued, then joins.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void post(std::function<void()> job);
    std::size_t size() const { return threads_.size(); }

private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The default size: the machine's hardware threads, at least 4.
std::size_t default_pool_size();

}  // namespace quor::companion::http
