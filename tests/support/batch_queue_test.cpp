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

std::string joined(const BatchQueue::Batch& b) {
    std::string out;
    for (const auto& item : b.items) out += item.text;
    return out;
}

TEST(BatchQueue, BatchesKeepOrderStayWithinTheBudgetAndAnOversizedTextGoesAlone) {
    BatchQueue q(10);
    EXPECT_TRUE(q.push("", "", "aaaa"));  // the first push schedules the drain
    for (const char* t : {"bbbb", "cc", "dddddddddddddddd", "e", "ffff"}) EXPECT_FALSE(q.push("", "", t));

    std::vector<std::string> batches;
    for (BatchQueue::Batch b = q.take();; b = q.take()) {
        batches.push_back(joined(b));
        if (!b.more) break;
    }
    EXPECT_EQ(batches, (std::vector<std::string>{"aaaabbbbcc", "dddddddddddddddd", "effff"}));

    // Drained: the next push schedules again, and an empty take schedules nothing.
    EXPECT_TRUE(q.push("", "", "g"));
    EXPECT_EQ(joined(q.take()), "g");
    const auto empty = q.take();
    EXPECT_TRUE(empty.items.empty());
    EXPECT_FALSE(empty.more);
    EXPECT_TRUE(q.push("", "", "h"));
}

// Each text names its lane: "A1" is lane A's first.
std::vector<std::string> texts(const BatchQueue::Batch& b) {
    std::vector<std::string> out;
    for (const auto& item : b.items) out.push_back(item.text);
    return out;
}

TEST(BatchQueue, LanesTakeTurnsAndAPreferredLaneGoesFirst) {
    using V = std::vector<std::string>;
    BatchQueue q(6);
    // Lane A floods before B and C have anything: each still gets the next turn.
    for (const char* t : {"A1", "A2", "A3", "A4", "A5"}) q.push("A", "", t);
    q.push("B", "", "B1");
    q.push("C", "", "C1");
    q.push("B", "", "B2");
    EXPECT_EQ(texts(q.take()), (V{"A1", "B1", "C1"}));
    EXPECT_EQ(texts(q.take()), (V{"A2", "B2", "A3"}));

    // Typing into C: its output goes ahead of A's backlog, once.
    q.prefer("C");
    q.push("C", "", "C2");
    q.push("C", "", "C3");
    EXPECT_EQ(texts(q.take()), (V{"C2", "A4", "C3"}));
    // A preference noted before the output arrives still holds when it comes.
    q.prefer("B");
    q.push("B", "", "B3");
    const auto last = q.take();
    EXPECT_EQ(texts(last), (V{"B3", "A5"}));
    EXPECT_FALSE(last.more);
}

TEST(BatchQueue, AdjacentTextsOfALaneWithOneKeyMergeUpToTheBudgetAndNothingElseDoes) {
    BatchQueue q(8);
    q.push("A", "out", "ab");
    q.push("A", "out", "cd");
    q.push("B", "out", "xy");  // another lane: its own item
    q.push("A", "", "|");      // no key: never merged, and it keeps its place
    q.push("A", "out", "ef");
    q.push("A", "out", "ghijklm");  // would pass the budget: a new item
    const auto b = q.take();
    ASSERT_EQ(b.items.size(), 3u);
    EXPECT_EQ(b.items[0].text, "abcd");
    EXPECT_EQ(b.items[0].key, "out");
    EXPECT_EQ(b.items[1].text, "xy");
    EXPECT_EQ(b.items[2].text, "|");
    EXPECT_EQ(texts(q.take()), (std::vector<std::string>{"ef"}));
    EXPECT_EQ(texts(q.take()), (std::vector<std::string>{"ghijklm"}));
}

// Producers on many threads, each in a lane of its own and some preferring their lane now and
// then, one consumer that drains only when told to, as a main loop does: every text arrives
// once, each producer's in its order, and there is never more than one drain outstanding nor a
// text left behind with none scheduled. Half the producers' texts share a key and may merge.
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
            const std::string lane = std::to_string(p);
            for (int i = 0; i < kEach; ++i) {
                if (i % 97 == 0) q.prefer(lane);
                if (q.push(lane, p % 2 ? "out" : "", lane + ":" + std::to_string(i) + ";")) schedule();
            }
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
        const std::string text = joined(b);
        for (std::size_t at = 0; at < text.size();) {
            const auto colon = text.find(':', at), end = text.find(';', colon);
            const int p = std::stoi(text.substr(at, colon - at));
            const int i = std::stoi(text.substr(colon + 1, end - colon - 1));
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
