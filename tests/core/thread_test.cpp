/*
 * Creates a thread whose callback sets an atomic flag and checks that the flag stays 0 for 50 ms,
 * until EngineThreadResume lets the callback run.
 */
#include <gtest/gtest.h>
#include <atomic>
#include "engine/core/QvThread.h"

TEST(EngineThread, DoesNotRunBeforeResume) {
    std::atomic<int> ran{0};
    EngineThread thread{};
    ASSERT_EQ(EngineThreadCreate(&thread, [](EngineThread*, void* data) { *static_cast<std::atomic<int>*>(data) = 1; }, &ran),
              0);
    Sleep(50);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(EngineThreadResume(&thread), 1);
    EXPECT_EQ(WaitForSingleObject(thread.handle, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(ran.load(), 1);
    EngineThreadClose(&thread);
}
