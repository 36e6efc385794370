// The engine lock: first come, first served, and re-entrant.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/system/QvSystem.h"

namespace {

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
    EXPECT_FALSE(entered.load()) << "the lock is still held once";
    LeaveEngineLock();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(EngineLock, WaitersEnterInArrivalOrder) {
    EnterEngineLock();
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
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

TEST(EngineLock, ManyThreadsNeverOverlap) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                EnterEngineLock();
                if (inside.fetch_add(1) != 0) overlaps++;
                inside.fetch_sub(1);
                LeaveEngineLock();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
