// Memory let go goes back to the system once enough has been let go, on the thread that runs it.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/memory_return.h"
#include "testlib/eventually.h"

namespace quor {
namespace {

using namespace std::chrono_literals;

TEST(MemoryReturn, TrimsOnceEnoughIsLetGoAndEndsWithItsStop) {
    std::atomic<int> trims{0};
    MemoryReturn memory(1000, 50ms, [&] { ++trims; });
    static_assert(noexcept(memory.let_go(1)), "it is called where answers are destroyed");
    std::jthread runner([&](std::stop_token stop) { memory.run(stop); });
    memory.let_go(999);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(trims.load(), 0) << "not enough let go yet";
    memory.let_go(1);
    EXPECT_TRUE(test::eventually([&] { return trims.load() == 1; }));
    memory.let_go(4000);
    EXPECT_TRUE(test::eventually([&] { return trims.load() == 2; })) << "counted afresh after a trim";
    runner.request_stop();
    runner.join();
}

}  // namespace
}  // namespace quor
