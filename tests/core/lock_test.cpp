// The engine lock: first come, first served, and re-entrant.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/system/QvSystem.h"

namespace {

// Two enters and one leave keep the lock held, so the other thread may get in only after the
// second leave.
TEST(EngineLock, ReentersOnTheOwningThread) {
    EnterEngineLock();
    EnterEngineLock();
    LeaveEngineLock();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterEngineLock();
        entered = true;
        LeaveEngineLock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // EXPECT rather than ASSERT, since returning here would leave the lock held and the thread
    // unjoined.
    EXPECT_FALSE(entered.load()) << "the lock is still held once";
    LeaveEngineLock();
    other.join();
    EXPECT_TRUE(entered.load());
}

// The main thread holds the lock while the five waiters line up, so the order recorded after the
// release is the order in which they were served.
TEST(EngineLock, WaitersEnterInArrivalOrder) {
    EnterEngineLock();
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        // i is captured by value; by reference, a waiter would record whatever the loop had
        // reached by then.
        waiters.emplace_back([&, i] {
            EnterEngineLock();
            {
                std::lock_guard<std::mutex> guard(orderLock);
                order.push_back(i);
            }
            LeaveEngineLock();
        });
        // Let each waiter reach the queue before the next one starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    LeaveEngineLock();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// ctest runs each case in a process of its own, so here the threads also race for the lock's
// first use: they are held at a gate and released together, and all must share one lock.
TEST(EngineLock, ManyThreadsNeverOverlap) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < 200; ++i) {
                EnterEngineLock();
                if (inside.fetch_add(1) != 0) overlaps++;
                inside.fetch_sub(1);
                LeaveEngineLock();
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
