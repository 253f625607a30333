#pragma once
// Texts pushed from any thread and taken on one consumer thread, in push order, in batches of
// bounded size, with at most one drain scheduled at a time.
//
//   if (q.push(text)) schedule_drain();   // true: no drain is scheduled yet, start one
//   // in the drain:
//   auto b = q.take();                    // b.text: the oldest texts joined, up to the budget
//   if (b.more) schedule_drain();         // texts remain; the queue still counts a drain as scheduled
//
// A text larger than the budget goes alone in a batch of its own; nothing is split or dropped.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace quor {

class BatchQueue {
public:
    explicit BatchQueue(std::size_t budget) : budget_(budget) {}

    bool push(std::string text) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(text));
        if (scheduled_) return false;
        scheduled_ = true;
        return true;
    }

    struct Batch {
        std::string text;
        bool more = false;
    };

    Batch take() {
        Batch b;
        std::lock_guard lock(mu_);
        while (!queue_.empty() && (b.text.empty() || b.text.size() + queue_.front().size() <= budget_)) {
            b.text += queue_.front();
            queue_.pop_front();
        }
        b.more = scheduled_ = !queue_.empty();
        return b;
    }

private:
    const std::size_t budget_;
    std::mutex mu_;
    std::deque<std::string> queue_;
    bool scheduled_ = false;
};

}  // namespace quor
