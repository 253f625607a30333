/*
 * Runs posted jobs on a fixed set of threads that share one bounded queue. post() appends under
 * mu_ and wakes one thread; run() takes from the front and executes outside the lock, so a slow
 * job doesn't hold up posting or the other threads. Destruction sets stopping_, and the threads
 * leave only once the queue is empty.
 */
#include "companion/http/work_pool.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <iterator>

namespace quor::companion::http {

// With 4 threads and max_queued 0 the queue holds 4 * 128 = 512 jobs; 0 threads count as 1.
WorkPool::WorkPool(std::size_t threads, std::size_t max_queued)
    : max_queued_(max_queued ? max_queued : kQueuedPerThread * std::max<std::size_t>(threads, 1)) {
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mu_);
        // Set under mu_, so a thread between its check and its wait can't miss the wake-up.
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

bool WorkPool::post(std::function<void()>&& job, std::stop_token cancel) {
    std::vector<Job> cancelled;
    {
        std::lock_guard lock(mu_);
        if (jobs_.size() >= max_queued_) {
            // Jobs still wanted keep their arrival order; the cancelled ones are moved out and run
            // below, after mu_ is released.
            auto kept = std::stable_partition(jobs_.begin(), jobs_.end(),
                                              [](const Job& j) { return !j.cancel.stop_requested(); });
            std::move(kept, jobs_.end(), std::back_inserter(cancelled));
            jobs_.erase(kept, jobs_.end());
        }
        if (jobs_.size() >= max_queued_) return false;
        jobs_.push_back({std::move(job), std::move(cancel)});
    }
    cv_.notify_one();
    for (Job& j : cancelled) j.run();
    return true;
}

void WorkPool::run() {
    for (;;) {
        // Local to each round, so the job and what it captured are gone before the thread waits
        // again.
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front().run);
            jobs_.pop_front();
        }
        // One failing job must not end the process: whoever waited on it is answered when the
        // job, and with it its reply, is dropped.
        try {
            job();
        } catch (const std::exception& e) {
            std::cerr << "[Webcam Server] A background job failed: " << e.what() << "\n" << std::flush;
        } catch (...) {
            std::cerr << "[Webcam Server] A background job failed\n" << std::flush;
        }
    }
}

// hardware_concurrency() may return 0 when the count is unknown; that gives 4 as well.
std::size_t default_pool_size() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace quor::companion::http
