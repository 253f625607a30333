#include "support/batch_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(BatchQueue, BatchesKeepOrderStayWithinTheBudgetAndAnOversizedTextGoesAlone) {
    BatchQueue q(10);
    EXPECT_TRUE(q.push("aaaa"));  // the first push schedules the drain
    for (const char* t : {"bbbb", "cc", "dddddddddddddddd", "e", "ffff"}) EXPECT_FALSE(q.push(t));

    std::vector<std::string> batches;
    for (BatchQueue::Batch b = q.take();; b = q.take()) {
        batches.push_back(b.text);
        if (!b.more) break;
    }
    EXPECT_EQ(batches, (std::vector<std::string>{"aaaabbbbcc", "dddddddddddddddd", "effff"}));

    // Drained: the next push schedules again, and an empty take schedules nothing.
    EXPECT_TRUE(q.push("g"));
    EXPECT_EQ(q.take().text, "g");
    const auto empty = q.take();
    EXPECT_EQ(empty.text, "");
    EXPECT_FALSE(empty.more);
    EXPECT_TRUE(q.push("h"));
}

// Producers on many threads, one consumer that drains only when told to, as a main loop does:
// every text arrives once, each producer's in its order, and there is never more than one
// drain outstanding nor a text left behind with none scheduled.
TEST(BatchQueue, ConcurrentProducersLoseNothingAndNeverScheduleTwoDrains) {
    constexpr int kProducers = 6, kEach = 5000;
    BatchQueue q(64);
    std::mutex mu;
    std::condition_variable cv;
    int outstanding = 0, most_outstanding = 0;
    auto schedule = [&] {
        std::lock_guard lock(mu);
        most_outstanding = std::max(most_outstanding, ++outstanding);
        cv.notify_one();
    };

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                if (q.push(std::to_string(p) + ":" + std::to_string(i) + ";")) schedule();
        });

    std::vector<int> next(kProducers, 0);
    int received = 0;
    bool in_order = true, stalled = false;
    while (received < kProducers * kEach && !stalled) {
        {
            std::unique_lock lock(mu);
            stalled = !cv.wait_for(lock, std::chrono::seconds(30), [&] { return outstanding > 0; });
            if (stalled) break;
            --outstanding;
        }
        const auto b = q.take();
        if (b.more) schedule();
        for (std::size_t at = 0; at < b.text.size();) {
            const auto colon = b.text.find(':', at), end = b.text.find(';', colon);
            const int p = std::stoi(b.text.substr(at, colon - at));
            const int i = std::stoi(b.text.substr(colon + 1, end - colon - 1));
            in_order = in_order && i == next[p];
            next[p] = i + 1;
            ++received;
            at = end + 1;
        }
    }
    for (auto& t : producers) t.join();
    EXPECT_FALSE(stalled) << "texts left with no drain scheduled after " << received;
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received, kProducers * kEach);
    EXPECT_EQ(most_outstanding, 1);
}

}  // namespace
}  // namespace quor
