/*
 * Checks a bounded broadcast channel in which each receiver reads at its own pace and send() does
 * not wait for readers. A sender stores an item and gets back the number of receivers it reached.
 * Each receiver then pulls items with try_recv(), recv() or recv_for(), or asks for one callback.
 * A result holds an item, a count of skipped items, nothing yet, or the news that all senders are
 * gone. Receivers share the stored items, so one that falls behind by more than the capacity loses
 * the oldest.
 */
#include "support/broadcast.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quor::broadcast {
namespace {

using namespace std::chrono_literals;

TEST(Broadcast, SendWithoutReceiversIsLostAndNotSeenByLaterSubscribers) {
    auto [tx, rx0] = channel<int>(4);
    { auto drop = std::move(rx0); }
    // With rx0 destroyed the receiver count is 0, which is what send() returns.
    EXPECT_EQ(tx.send(1), 0u);
    auto rx = tx.subscribe();
    EXPECT_TRUE(rx.try_recv().empty());
    EXPECT_EQ(tx.send(2), 1u);
    auto r = rx.try_recv();
    ASSERT_TRUE(r.has_item());
    EXPECT_EQ(*r.item, 2);
}

TEST(Broadcast, NewSubscriberSeesOnlyLaterItems) {
    auto [tx, early] = channel<std::string>(8);
    tx.send("a");
    tx.send("b");
    auto late = tx.subscribe();
    tx.send("c");

    std::vector<std::string> got_early, got_late;
    // The loop variable is refreshed by each read, and the first result without an item ends the
    // loop.
    for (auto r = early.try_recv(); r.has_item(); r = early.try_recv()) got_early.push_back(*r.item);
    for (auto r = late.try_recv(); r.has_item(); r = late.try_recv()) got_late.push_back(*r.item);
    EXPECT_EQ(got_early, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(got_late, (std::vector<std::string>{"c"}));
}

TEST(Broadcast, SlowReceiverSkipsWhatItMissedAndIsToldHowMany) {
    auto [tx, slow] = channel<int>(4);
    auto fast = tx.subscribe();
    std::vector<int> fast_got;
    for (int i = 0; i < 10; ++i) {
        tx.send(i);
        // Reading after each send keeps this receiver at most one item behind, so the capacity of
        // 4 never costs it anything.
        auto r = fast.try_recv();
        ASSERT_TRUE(r.has_item());
        fast_got.push_back(*r.item);
    }
    EXPECT_EQ(fast_got.size(), 10u);

    auto r = slow.try_recv();
    ASSERT_TRUE(r.lagged());
    // Ten items were sent and the last four are held, so 10 - 4 = 6 are lost. The lag report
    // carries no item itself; the next read returns 6.
    EXPECT_EQ(r.skipped, 6u);
    std::vector<int> rest;
    for (r = slow.try_recv(); r.has_item(); r = slow.try_recv()) rest.push_back(*r.item);
    EXPECT_EQ(rest, (std::vector<int>{6, 7, 8, 9}));
    // Here r is the result that ended the loop: empty, since the sender still lives and the
    // channel is open.
    EXPECT_TRUE(r.empty());
}

TEST(Broadcast, SenderNeverWaitsOnAReceiverThatNeverReads) {
    // A blocking send would hang here (and the test time out): nobody ever reads.
    auto [tx, idle] = channel<std::string>(2);
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(tx.send(std::to_string(i)), 1u);
    auto r = idle.try_recv();
    ASSERT_TRUE(r.lagged());
    // 100000 sent less the 2 held. Numbering starts at 0, so the oldest one left is also "99998".
    EXPECT_EQ(r.skipped, 99998u);
    EXPECT_EQ(*idle.try_recv().item, "99998");
}

TEST(Broadcast, RecvWaitsForTheNextItemAndReportsClosedAfterTheLastSender) {
    auto [tx, rx] = channel<int>(4);
    std::thread producer([tx = std::move(tx)]() mutable {
        tx.send(7);
        auto copy = tx;  // two senders: the channel closes only when both are gone
        tx = Sender<int>();
        copy.send(8);
    });
    auto a = rx.recv();
    auto b = rx.recv();
    producer.join();
    ASSERT_TRUE(a.has_item());
    ASSERT_TRUE(b.has_item());
    EXPECT_EQ(*a.item, 7);
    EXPECT_EQ(*b.item, 8);
    EXPECT_TRUE(rx.recv().closed());
    // A closed channel is reported as such even by the timed wait, not as a timeout.
    EXPECT_TRUE(rx.recv_for(1ms).closed());
}

TEST(Broadcast, NotifyWhenReadyFiresOnceOnSendInlineWhenReadyAndNotAfterTheReceiverIsGone) {
    auto [tx, rx] = channel<int>(4);
    int calls = 0;
    rx.notify_when_ready([&] { ++calls; });
    EXPECT_EQ(calls, 0);
    tx.send(1);
    tx.send(2);
    // The first send uses the callback up, so the second finds none registered.
    EXPECT_EQ(calls, 1);

    rx.notify_when_ready([&] { ++calls; });  // something is waiting: runs at once
    EXPECT_EQ(calls, 2);

    auto other = tx.subscribe();
    int other_calls = 0;
    other.notify_when_ready([&] { ++other_calls; });
    { auto gone = std::move(other); }
    tx.send(3);
    EXPECT_EQ(other_calls, 0);
}

TEST(Broadcast, ItemsAreReleasedWhenTheLastReceiverLeaves) {
    auto [tx, rx] = channel<std::shared_ptr<const std::string>>(64);
    auto frame = std::make_shared<const std::string>(1 << 20, 'x');
    std::weak_ptr<const std::string> watch = frame;
    // Moving the pointer in leaves the channel as the sole owner; a copy kept here would stop the
    // weak pointer from ever expiring.
    tx.send(std::move(frame));
    EXPECT_FALSE(watch.expired());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, ConcurrentReceiversSeeIncreasingItemsAndAccountForEverySkip) {
    constexpr int kItems = 20000;
    auto [tx, rx0] = channel<int>(16);
    std::vector<Receiver<int>> rxs;
    // All four subscribe before the first send, so each one's count rightly starts at 0.
    for (int i = 0; i < 4; ++i) rxs.push_back(tx.subscribe());
    { auto drop = std::move(rx0); }

    // Each reader predicts the next value from what it received and what it was told it missed.
    std::vector<std::thread> readers;
    std::vector<std::uint64_t> expected(rxs.size(), 0);
    std::atomic<bool> exact{true};
    for (std::size_t i = 0; i < rxs.size(); ++i) {
        readers.emplace_back([&, i] {
            while (true) {
                auto r = rxs[i].recv();
                if (r.closed()) break;
                if (r.lagged()) {
                    // Values equal their send index, so a skip moves the prediction by its size:
                    // expecting 5 and told 10 were missed, the reader next expects 15.
                    expected[i] += r.skipped;
                    continue;
                }
                if (static_cast<std::uint64_t>(*r.item) != expected[i]) exact = false;
                ++expected[i];
            }
        });
    }
    for (int i = 0; i < kItems; ++i) tx.send(i);
    // Dropping the last sender is what lets the readers leave their loops; without it the joins
    // below would hang.
    tx = Sender<int>();
    for (auto& t : readers) t.join();
    EXPECT_TRUE(exact);
    for (auto n : expected) EXPECT_EQ(n, static_cast<std::uint64_t>(kItems));
}

}  // namespace
}  // namespace quor::broadcast
