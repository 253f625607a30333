#pragma once
// A starter for one-shot background jobs whose threads the test can wait for.
#include <functional>
#include <thread>
#include <vector>

#include "support/runtime.h"

namespace quor::test {

class Jobs {
public:
    rt::Starter starter() {
        return [this](std::function<void()> job) { threads_.emplace_back(std::move(job)); };
    }
    size_t started() const { return started_ + threads_.size(); }
    // Waits for every job started so far.
    void join() {
        started_ += threads_.size();
        threads_.clear();
    }

private:
    size_t started_ = 0;
    std::vector<std::jthread> threads_;  // joined when cleared or destroyed
};

}  // namespace quor::test
