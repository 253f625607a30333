#pragma once
// A fixed set of threads for route work that blocks (the file system, a short child process),
// so that such work never holds an event-loop thread and never grows without bound: however
// many requests wait, at most `threads` of them run at once, in arrival order, and at most
// `max_queued` wait; past that a job is refused, and its request answered as busy.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quor::companion::http {

class WorkPool {
public:
    // `max_queued` 0: kQueuedPerThread for each thread.
    explicit WorkPool(std::size_t threads, std::size_t max_queued = 0);
    // Runs what is queued, then joins.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues `job`; false, leaving `job` as it was, when the queue is full. A job that throws
    // is logged and the pool runs on. A job posted with a `cancel` token must return at once
    // once it is cancelled: a full queue makes room by running such jobs on the caller's
    // thread, so that work nobody waits for never keeps a request out.
    [[nodiscard]] bool post(std::function<void()>&& job, std::stop_token cancel = {});
    std::size_t size() const { return threads_.size(); }
    std::size_t max_queued() const { return max_queued_; }

    static constexpr std::size_t kQueuedPerThread = 128;

private:
    void run();
    std::mutex mu_;
    std::condition_variable cv_;
    struct Job {
        std::function<void()> run;
        std::stop_token cancel;
    };
    std::deque<Job> jobs_;
    const std::size_t max_queued_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The default size: the machine's hardware threads, at least 4.
std::size_t default_pool_size();

}  // namespace quor::companion::http
