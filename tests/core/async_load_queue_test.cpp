// The loading threads' request queue: loads run on loading threads, a load no
// thread took can be cancelled (its discard runs instead), and loads left at the threads' end are
// discarded.
#include <gtest/gtest.h>

#include <atomic>

#include "QvTestSupport.h"
#include "engine/core/QvAsyncLoad.h"
#include "engine/system/QvSystem.h"
#include "engine/window/QvWindow.h"
#include "platform/win32/QvKernel.h"

namespace {

struct Counters {
    std::atomic<int> ran{0}, onLoadingThread{0}, discarded{0}, entered{0};
    HANDLE release = nullptr;
};

void CountRun(void* data) {
    auto* c = static_cast<Counters*>(data);
    c->onLoadingThread += IsAsyncLoadThread();
    ++c->ran;
}
void BlockRun(void* data) {
    auto* c = static_cast<Counters*>(data);
    ++c->entered;
    WaitForSingleObject(c->release, INFINITE);
    ++c->ran;
}
void CountDiscard(void* data) { ++static_cast<Counters*>(data)->discarded; }

void WaitUntil(const std::atomic<int>& value, int wanted) {
    for (int i = 0; i < 5000 && value.load() < wanted; ++i) Sleep(1);
}

class AsyncLoadQueue : public ::testing::Test {
protected:
    void SetUp() override {
        ChangeWindowMode(1);
        ASSERT_EQ(InitializeEngine(), 0);
    }
    void TearDown() override {
        if (counters.release) SetEvent(counters.release);
        ShutdownEngine();
        if (counters.release) CloseHandle(counters.release);
    }
    Counters counters;
};

TEST_F(AsyncLoadQueue, JobsRunOnTheLoadingThreads) {
    for (int i = 0; i < 100; ++i) ASSERT_GE(QueueAsyncLoad(CountRun, CountDiscard, &counters), 0);
    WaitUntil(counters.ran, 100);
    EXPECT_EQ(counters.ran.load(), 100);
    EXPECT_EQ(counters.onLoadingThread.load(), 100);
    EXPECT_EQ(counters.discarded.load(), 0);
    EXPECT_EQ(QueueAsyncLoad(nullptr, nullptr, nullptr), -1);
}

TEST_F(AsyncLoadQueue, AJobNoThreadTookIsCancelledAndTheRestDiscardedAtTheEnd) {
    counters.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const int threads = GetAsyncLoadThreadCount();
    ASSERT_GT(threads, 0);
    for (int i = 0; i < threads; ++i) ASSERT_GE(QueueAsyncLoad(BlockRun, CountDiscard, &counters), 0);
    WaitUntil(counters.entered, threads);
    ASSERT_EQ(counters.entered.load(), threads) << "every thread busy";
    int waiting = QueueAsyncLoad(CountRun, CountDiscard, &counters);
    int left = QueueAsyncLoad(CountRun, CountDiscard, &counters);
    ASSERT_GE(waiting, 0);
    ASSERT_GE(left, 0);
    EXPECT_EQ(GetAsyncLoadRequestCount(), threads + 2);
    EXPECT_EQ(CancelAsyncLoad(waiting), 1);
    EXPECT_EQ(CancelAsyncLoad(waiting), 0) << "already gone";
    EXPECT_EQ(counters.discarded.load(), 1);
    EXPECT_EQ(counters.ran.load(), 0);
    // The blocked threads end with the engine; the job still queued either runs before they see
    // the stop or is discarded, never both and never lost.
    SetEvent(counters.release);
    ShutdownEngine();
    EXPECT_EQ(counters.ran.load() + counters.discarded.load(), threads + 2);
    EXPECT_EQ(QueueAsyncLoad(CountRun, CountDiscard, &counters), -1) << "no loading thread";
    ChangeWindowMode(1);
    ASSERT_EQ(InitializeEngine(), 0);
}

}  // namespace
