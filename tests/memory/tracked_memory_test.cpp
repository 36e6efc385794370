/*
 * Drives the tracked allocator through its public calls and checks what a caller can observe:
 * contents, alignment, the block and byte counters, the leak report and the heap check. The heaps
 * and counters are shared by the whole process, so a test usually takes a snapshot first, compares
 * against it while blocks are live, and expects the same numbers back once they are released.
 * Later tests do this under random load and with several threads, where failures are collected in
 * an atomic and compared after the join. The termination test instead expects absolute counts,
 * since it discards the heaps. Misuse that stops the program runs as death tests, in a child
 * process whose damage never reaches this one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/QvClock.h"
#include "engine/core/QvHeap.h"
#include "engine/core/QvMemory.h"
#include "QvTestSupport.h"

namespace {

// A snapshot to measure differences from, so that blocks the process already holds do not disturb
// a test.
struct Counters {
    int64_t count;
    int64_t total;
};
// The two values are read by separate calls, so they belong together only while no other thread
// allocates or releases.
Counters Now() { return {GetTrackedAllocCount(), GetTrackedAllocTotal()}; }

TEST(TrackedMemory, ZeroBytesIsOneCountedBlock) {
    Counters before = Now();
    void* p = QV_ALLOC(0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(GetTrackedAllocCount(), before.count + 1);
    // A zero-byte request still has to yield a distinct block with room for one byte; writing it
    // must not trip the guard check in the release below.
    static_cast<char*>(p)[0] = 1;  // the one byte is usable
    EXPECT_EQ(QV_FREE(p), 0);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
    // Releasing null succeeds and must not lower the count, which the next line confirms.
    EXPECT_EQ(QV_FREE(nullptr), 0);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
}

TEST(TrackedMemory, AllocFreeRestoresCountersAndTotal) {
    struct Case { size_t size; };
    // The sizes sit on edges: 16 and 17 around the 16-byte rounding, 0x10000 and 0x10001 around
    // the border between the two heaps, and 3 MiB well inside the large one.
    for (Case c : {Case{1}, Case{16}, Case{17}, Case{4096}, Case{0x10000}, Case{0x10001}, Case{3 << 20}}) {
        SCOPED_TRACE(c.size);
        Counters before = Now();
        void* p = QV_ALLOC(c.size);
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5C, c.size);
        // The piece size must be asked of the heap that owns the block, so ownership decides here
        // rather than the requested size.
        Heap* heap = HeapOwnsPointer(GetTrackedSmallHeap(), p) ? GetTrackedSmallHeap() : GetTrackedLargeHeap();
        int64_t piece = static_cast<int64_t>(GetAllocSize(heap, p));
        // Only a lower bound, because rounding may make the piece larger than tag, request and
        // guard together. The total is charged with the whole piece, not with the requested bytes.
        EXPECT_GE(piece, static_cast<int64_t>(c.size + HEAP_TAG_SIZE + HEAP_GUARD_SIZE));
        EXPECT_EQ(GetTrackedAllocTotal(), before.total + piece);
        EXPECT_EQ(GetTrackedAllocCount(), before.count + 1);
        QV_FREE(p);
        EXPECT_EQ(GetTrackedAllocCount(), before.count);
        EXPECT_EQ(GetTrackedAllocTotal(), before.total);
        EXPECT_EQ(CheckTrackedHeaps(), 0);
    }
}

TEST(TrackedMemory, RequestsUpTo64KiBUseTheSmallHeap) {
    void* small = QV_ALLOC(0x10000);
    void* large = QV_ALLOC(0x10001);
    // Each pointer is tested against both heaps, so an ownership test that simply accepts
    // everything would fail too.
    EXPECT_EQ(HeapOwnsPointer(GetTrackedSmallHeap(), small), 1);
    EXPECT_EQ(HeapOwnsPointer(GetTrackedLargeHeap(), small), 0);
    EXPECT_EQ(HeapOwnsPointer(GetTrackedLargeHeap(), large), 1);
    EXPECT_EQ(HeapOwnsPointer(GetTrackedSmallHeap(), large), 0);
    QV_FREE(small);
    QV_FREE(large);
}

TEST(TrackedMemory, CallocZeroFillsReusedMemory) {
    auto* dirty = static_cast<unsigned char*>(QV_ALLOC(1000));
    // Leaves non-zero bytes behind in memory that the next request of the same size is likely to
    // get again. Fresh memory from the system could be zero anyway and would prove nothing.
    std::memset(dirty, 0xEE, 1000);
    QV_FREE(dirty);
    auto* clean = static_cast<unsigned char*>(QV_CALLOC(1000));
    ASSERT_NE(clean, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(clean[i], 0) << i;
    QV_FREE(clean);
}

TEST(TrackedMemory, ReallocKeepsContentsAndCount) {
    Counters before = Now();
    auto* p = static_cast<unsigned char*>(QV_REALLOC(nullptr, 100));  // null acts as an allocation
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GetTrackedAllocCount(), before.count + 1);
    for (int i = 0; i < 100; ++i) p[i] = static_cast<unsigned char>(i);
    // Shrink, grow a little, grow past the heap threshold, shrink again.
    for (size_t size : {size_t{40}, size_t{3000}, size_t{200000}, size_t{10}}) {
        SCOPED_TRACE(size);
        p = static_cast<unsigned char*>(QV_REALLOC(p, size));
        ASSERT_NE(p, nullptr);
        // The first resize cuts the block to 40 bytes, so only those still carry the original
        // pattern afterwards: 40 bytes are compared for sizes 40, 3000 and 200000, and 10 for the
        // last one.
        size_t kept = size < 40 ? size : 40;
        for (size_t i = 0; i < kept; ++i) ASSERT_EQ(p[i], i) << i;
        // Writes to the very end of the resized block, so that the heap check below notices a
        // piece that is too small. At size 3000 this fills 2960 bytes; at 40 and 10 it fills none.
        std::memset(p + kept, 0x77, size - kept);
        EXPECT_EQ(GetTrackedAllocCount(), before.count + 1);
        EXPECT_EQ(CheckTrackedHeaps(), 0);
    }
    QV_FREE(p);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
    EXPECT_EQ(GetTrackedAllocTotal(), before.total);
}

TEST(TrackedMemory, ReallocGrowsInPlaceIntoAFreeNeighbour) {
    // Both above the small-block sizes, so that they are neighbours in the heap.
    void* first = QV_ALLOC(20000);
    void* second = QV_ALLOC(6000);
    // Whichever lies lower, releasing the other one leaves free space right above it or not.
    void* lower = first < second ? first : second;
    void* upper = first < second ? second : first;
    QV_FREE(upper);
    // Both targets fit into the block plus the space just released: 20000 can grow to 25000 over
    // the freed 6000, and 6000 can grow to 15000 over the freed 20000. The pointer must therefore
    // stay the same.
    void* grown = QV_REALLOC(lower, lower == first ? 25000 : 15000);
    EXPECT_EQ(grown, lower);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
    QV_FREE(grown);
}

TEST(TrackedMemory, ImpossibleRequestFailsCleanly) {
    qvtest::LogCapture log;
    Counters before = Now();
    // With SIZE_MAX, adding the tag and guard would wrap around to a small number; 1 << 60 does
    // not wrap but cannot be satisfied. The two requests fail for different reasons.
    EXPECT_EQ(QV_ALLOC(SIZE_MAX), nullptr);
    EXPECT_EQ(QV_ALLOC(size_t{1} << 60), nullptr);
    void* p = QV_ALLOC(32);
    EXPECT_EQ(QV_REALLOC(p, SIZE_MAX), nullptr);  // the old block stays valid
    // The failed resize neither released the old block nor counted a new one, so exactly one is
    // live and the caller still has to free it.
    EXPECT_EQ(GetTrackedAllocCount(), before.count + 1);
    QV_FREE(p);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
    // A failed request also writes the allocation dump to the log.
    EXPECT_NE(log.Text().find("Alloc memory dump"), std::string::npos);
}

// The report line of one live block, byte for byte, and the closing total.
TEST(TrackedMemory, LeakReportListsLiveBlocks) {
    qvtest::LogCapture log;
    const char* path = "/projects/demo/source/leaky_loader.cpp";  // last 17: "ce/leaky_loader.cpp"
    auto* block = static_cast<unsigned char*>(TrackedAlloc(20, path, 4242));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 20; ++i) block[i] = static_cast<unsigned char>(0xA0 + i);
    auto* shortBlock = static_cast<unsigned char*>(TrackedAlloc(3, nullptr, -5));
    // 0xFF must print as "ff", without sign extension. This block also shows that the data column
    // stops at the block's size, while the 20-byte block above is cut after 16 bytes.
    shortBlock[0] = 1, shortBlock[1] = 2, shortBlock[2] = 0xFF;
    DumpTrackedAllocations();

    MemTag* tag = HeapTagOfPointer(GetTrackedSmallHeap(), block);
    ASSERT_NE(tag, nullptr);
    char expected[512];
    // Sizes, time, ID and address come from the live tag because they differ between runs. The
    // file column holds the last 17 characters of the path, here "/leaky_loader.cpp".
    std::snprintf(expected, sizeof(expected),
                  "\tsize:%10d(%10.3fkb)  user size:%10d(%10.3fkb)  time:%05d  file:%-26s  line:%-6d  ID:%-5d  "
                  "addr:%016llx  data:[a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af]\r\n",
                  static_cast<int>(tag->size), tag->size / 1024.0, 20, 20 / 1024.0, tag->time,
                  "rce/leaky_loader.cpp" + 3, 4242, tag->serialHigh << 16 | tag->serialLow,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(block)));
    std::string text = log.Text();
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find("file:NoName                      line:0       "), std::string::npos);
    EXPECT_NE(text.find("data:[01 02 ff]\r\n"), std::string::npos);
    EXPECT_NE(text.find("Alloc memory dump\r\n"), std::string::npos);
    char total[128];
    std::snprintf(total, sizeof(total), "\tTotal size:%d(%.3fkb)  Alloc num:%d\r\n", static_cast<int>(GetTrackedAllocTotal()),
                  GetTrackedAllocTotal() / 1024.0, static_cast<int>(GetTrackedAllocCount()));
    EXPECT_NE(text.find(total), std::string::npos) << text;

    TrackedFree(block);
    TrackedFree(shortBlock);
}

TEST(TrackedMemory, RandomisedMixOfCallsKeepsHeapsSound) {
    struct Live {
        unsigned char* pointer;
        size_t size;
        unsigned char seed;
    };
    // A fixed seed makes every run take the same steps, so a reported step number can be
    // reproduced.
    std::mt19937 random(20240611);
    std::vector<Live> live;
    Counters before = Now();
    auto fill = [](const Live& block) {
        // The pattern depends on both seed and position, so bytes copied from another block or
        // shifted within one are likely to show. With seed 250, byte 1 is 257, stored as 1.
        for (size_t i = 0; i < block.size; ++i) block.pointer[i] = static_cast<unsigned char>(block.seed + i * 7);
    };
    auto intact = [](const Live& block, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i) {
            if (block.pointer[i] != static_cast<unsigned char>(block.seed + i * 7)) return false;
        }
        return true;
    };
    // 70% of the sizes are 0 to 511, 25% are 512 to 66047, which reaches slightly past the 64 KiB
    // border, and 5% are 65536 to 665535.
    auto pickSize = [&]() -> size_t {
        unsigned roll = random() % 100;
        if (roll < 70) return random() % 512;
        if (roll < 95) return 512 + random() % 0x10000;
        return 0x10000 + random() % 600000;
    };
    for (int step = 1; step <= 6000; ++step) {
        unsigned action = random() % 10;
        // Actions 0 to 4 allocate, 5 and 6 resize, 7 to 9 release. An empty list forces an
        // allocation, and at 400 live blocks the allocating actions fall through to a resize,
        // which bounds the memory in use.
        if (live.empty() || (action < 5 && live.size() < 400)) {
            Live block{nullptr, pickSize(), static_cast<unsigned char>(random())};
            block.pointer = static_cast<unsigned char*>(random() % 4 ? QV_ALLOC(block.size) : QV_CALLOC(block.size));
            ASSERT_NE(block.pointer, nullptr);
            fill(block);
            live.push_back(block);
        } else if (action < 7) {
            Live& block = live[random() % live.size()];
            size_t newSize = pickSize();
            auto* moved = static_cast<unsigned char*>(QV_REALLOC(block.pointer, newSize));
            ASSERT_NE(moved, nullptr);
            // The pointer is updated before the check, which reads through it, but the size only
            // after it, because the old size limits how much of the pattern can have survived.
            block.pointer = moved;
            ASSERT_TRUE(intact(block, std::min(block.size, newSize))) << "step " << step;
            block.size = newSize;
            fill(block);
        } else {
            size_t index = random() % live.size();
            ASSERT_TRUE(intact(live[index], live[index].size)) << "step " << step;
            QV_FREE(live[index].pointer);
            // Fills the gap with the last entry instead of shifting the rest; order does not
            // matter here.
            live[index] = live.back();
            live.pop_back();
        }
        if (step % 200 == 0) {
            ASSERT_EQ(CheckTrackedHeaps(), 0) << "step " << step;
            ASSERT_EQ(GetTrackedAllocCount(), before.count + static_cast<int64_t>(live.size()));
        }
    }
    for (Live& block : live) QV_FREE(block.pointer);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
    EXPECT_EQ(GetTrackedAllocTotal(), before.total);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
}

TEST(TrackedMemory, ThreadsAllocateConcurrently) {
    Counters before = Now();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value, since the loop changes it while the thread runs.
        threads.emplace_back([t, &failures] {
            std::vector<unsigned char*> mine;
            for (int i = 0; i < 3000; ++i) {
                // Gives 1 to 3000 bytes in a sequence that differs per thread: thread 1 at i = 81
                // asks for 1 + 3008 % 3000 = 9.
                size_t size = 1 + (i * 37 + t * 11) % 3000;
                auto* p = static_cast<unsigned char*>(QV_ALLOC(size));
                if (!p) { failures++; continue; }
                std::memset(p, t, size);
                mine.push_back(p);
                if (mine.size() > 50) {
                    // The oldest block has lived through about 50 later allocations; a changed
                    // first byte means another thread was given the same memory.
                    if (mine.front()[0] != t) failures++;
                    QV_FREE(mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (auto* p : mine) QV_FREE(p);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
}

// The first thread takes the allocator's lock without an exchange until another thread comes;
// threads that come while it is inside the lock must wait for it, whichever of them ends that mode.
TEST(TrackedMemory, ThreadsJoiningTheFirstOneWhileItHoldsTheLock) {
    Counters before = Now();
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::atomic<int> finished{0};
    auto work = [&failures](int seed, int rounds) {
        for (int i = 0; i < rounds; ++i) {
            size_t size = 5000 + static_cast<size_t>((i * 97 + seed * 13) % 3000);  // heap blocks: always the lock
            auto* p = static_cast<unsigned char*>(QV_ALLOC(size));
            if (!p) { failures++; continue; }
            std::memset(p, seed, size);
            // Seeds are 0 for the main thread and 1 to 6 for the others, so a foreign value at
            // either end reveals overlapping pieces.
            if (p[0] != seed || p[size - 1] != seed) failures++;
            QV_FREE(p);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t <= 6; ++t) {
        threads.emplace_back([&, t] {
            // Spins so that the threads are already running when released, and their arrival is
            // governed by the short sleeps, 5 to 30 microseconds, rather than by thread creation.
            while (!go.load()) {}
            // Staggered: the later ones come while an earlier one is ending the single-thread mode.
            std::this_thread::sleep_for(std::chrono::microseconds(5 * t));
            work(t, 2000);
            finished++;
        });
    }
    go = true;
    // One block at a time with pauses between: the threads come while this thread is inside the
    // lock, and while its last release is what they see of it.
    while (finished.load() < 6) {
        work(0, 1);
        // The signal fence only restrains the compiler: it keeps the empty loop from being removed
        // without adding a hardware barrier that could hide a missing one in the lock.
        for (int spin = 0; spin < 2000; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    for (auto& thread : threads) thread.join();
    // Once the others are gone, the lock must still work for the thread that used it first.
    work(0, 50);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
}

TEST(TrackedMemory, TickStampsNewBlocksWithTheTimeInSeconds) {
    TrackedMemoryTick();
    int expected = GetMillisecondCount() / 1000;
    void* p = QV_ALLOC(8);
    MemTag* tag = HeapTagOfPointer(GetTrackedSmallHeap(), p);
    ASSERT_NE(tag, nullptr);
    // The tag's time is compared modulo 65536, so 70000 seconds would be 4464. One second of slack
    // covers a second that turns between the tick and the reading of the clock.
    EXPECT_LE(std::abs(static_cast<int>(tag->time) - static_cast<uint16_t>(expected)), 1);
    QV_FREE(p);
}

TEST(TrackedMemory, TerminationReleasesTheHeapsAndAllocationStartsAgain) {
    void* leaked = QV_ALLOC(100);
    ASSERT_NE(leaked, nullptr);
    // Discards the heaps with the block still in them; the leaked pointer is dead from here on and
    // must not be freed.
    TerminateTrackedMemory();
    EXPECT_EQ(GetTrackedAllocCount(), 0);
    EXPECT_EQ(GetTrackedAllocTotal(), 0);
    EXPECT_EQ(GetTrackedSmallHeap()->blockCount, 0);
    void* fresh = QV_ALLOC(100);
    ASSERT_NE(fresh, nullptr);
    // An absolute count, since termination reset it to zero: the first allocation afterwards sets
    // the heaps up again.
    EXPECT_EQ(GetTrackedAllocCount(), 1);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
    QV_FREE(fresh);
}

TEST(MemAreaList, ChainsZeroedBlocksAndFreesThemAll) {
    Counters before = Now();
    MemAreaList list{};
    auto* a = static_cast<unsigned char*>(QV_MEMAREA_ADD(10, &list));
    auto* b = static_cast<unsigned char*>(QV_MEMAREA_ADD(300, &list));
    auto* c = static_cast<unsigned char*>(QV_MEMAREA_ADD(0, &list));
    ASSERT_TRUE(a && b && c);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(b[i], 0);
    MemAreaListBlock* newest = list.newest;
    EXPECT_EQ(newest->data, c);
    // The user data begins 32 bytes into the block, right after the links, in the same allocation.
    // That is why three additions count as three tracked blocks below.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(newest) + 32, c);
    // Each block stores the running sum of requested bytes up to itself: 10, then 310, and still
    // 310 after the zero-byte one.
    EXPECT_EQ(newest->totalSize, 310);
    EXPECT_EQ(newest->newer, nullptr);
    EXPECT_EQ(newest->older->data, b);
    EXPECT_EQ(newest->older->newer, newest);
    EXPECT_EQ(newest->older->older->totalSize, 10);
    EXPECT_EQ(newest->older->older->older, nullptr);
    EXPECT_EQ(GetTrackedAllocCount(), before.count + 3);
    MemAreaListFreeAll(&list);
    EXPECT_EQ(list.newest, nullptr);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
    MemAreaListFreeAll(&list);  // an empty list stays empty
}

// ---- the program stops on misuse ----
class TrackedMemoryDeath : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary anew for each death statement instead of
    // continuing in a bare fork, which matters because earlier tests have started threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Byte 10 is the first past the request, so the guard must begin at the requested size and not at
// the size rounded up to 16. The damage is noticed at the release, not at the write.
TEST_F(TrackedMemoryDeath, OneByteOverrunIsCaughtAtRelease) {
    EXPECT_DEATH(
        {
            auto* p = static_cast<char*>(QV_ALLOC(10));
            p[10] = 0;
            QV_FREE(p);
        },
        "FreeMemory Error : デバッグ領域の破壊");
    EXPECT_DEATH(
        {
            auto* p = static_cast<char*>(QV_ALLOC(32));
            p[-9] = 0;  // an underrun into the debug area of the tag
            QV_FREE(p);
        },
        "FreeMemory Error : デバッグ領域の破壊");
}

TEST_F(TrackedMemoryDeath, SecondReleaseStops) {
    EXPECT_DEATH(
        {
            void* p = QV_ALLOC(48);
            QV_FREE(p);
            QV_FREE(p);
        },
        "FreeMemory Error : 解放済みのメモリに対して再度解放しようとしました");
    EXPECT_DEATH(
        {
            // Released between two live blocks, then merged with a released neighbour below.
            void* below = QV_ALLOC(48);
            void* p = QV_ALLOC(48);
            void* above = QV_ALLOC(48);
            QV_FREE(below);
            QV_FREE(p);
            QV_FREE(p);
            QV_FREE(above);
        },
        "解放済みのメモリに対して再度解放しようとしました");
}

TEST_F(TrackedMemoryDeath, ForeignPointerStops) {
    static char notOurs[64] alignas(16);
    EXPECT_DEATH(QV_FREE(notOurs + 16), "FreeMemory Error : メモリタグの MagicID が不正です");
    // The pointer is still aligned to 16, so alignment cannot give it away; the bytes in front of
    // it are user data, not a tag.
    EXPECT_DEATH(
        {
            auto* p = static_cast<char*>(QV_ALLOC(64));
            QV_FREE(p + 16);  // inside a block, not its start
        },
        "FreeMemory Error : メモリタグの MagicID が不正です");
    EXPECT_DEATH(QV_REALLOC(notOurs + 32, 10), "FreeMemory Error : メモリタグの MagicID が不正です");
}

}  // namespace
