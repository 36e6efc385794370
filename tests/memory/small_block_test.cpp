// Small blocks (slots of pages carved from the small heap, served from per-thread caches) against
// a model of what the tracked allocator promises: contents, alignment, counters, the leak report
// and the heap check, across the border to the heap's own pieces and across threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/QvHeap.h"
#include "engine/core/QvHeapSmallLocal.h"
#include "engine/core/QvMemory.h"
#include "QvTestSupport.h"

namespace {

struct Counters {
    int64_t count;
    int64_t total;
};
Counters Now() { return {GetTrackedAllocCount(), GetTrackedAllocTotal()}; }

// What the model remembers of a live block.
struct ModelBlock {
    size_t size;
    unsigned char seed;
    const char* file;
    int line;
};

void FillBlock(void* pointer, const ModelBlock& block) {
    auto* bytes = static_cast<unsigned char*>(pointer);
    for (size_t i = 0; i < block.size; ++i) bytes[i] = static_cast<unsigned char>(block.seed + i * 13);
}
bool BlockIntact(const void* pointer, const ModelBlock& block, size_t bytes) {
    auto* data = static_cast<const unsigned char*>(pointer);
    for (size_t i = 0; i < bytes; ++i) {
        if (data[i] != static_cast<unsigned char>(block.seed + i * 13)) return false;
    }
    return true;
}

// The piece size a block of `size` bytes is charged (and occupies, for a small block).
int64_t ChargeOf(const void* pointer) {
    Heap* heap = HeapOwnsPointer(GetTrackedSmallHeap(), pointer) ? GetTrackedSmallHeap() : GetTrackedLargeHeap();
    return static_cast<int64_t>(GetAllocSize(heap, pointer));
}

// The expected leak-report line of a live block, up to its data, in two parts: the sizes in bytes
// and what follows their KiB values (whose rounding is the log formatter's).
struct ReportLine {
    std::string sizes;
    std::string rest;
};
ReportLine ReportLineOf(const void* pointer) {
    MemTag* tag = HeapTagOfPointer(GetTrackedSmallHeap(), pointer);
    if (!tag) tag = HeapTagOfPointer(GetTrackedLargeHeap(), pointer);
    if (!tag) return {"(no tag)", "(no tag)"};
    char sizes[128], rest[256];
    std::snprintf(sizes, sizeof(sizes), "\tsize:%10d(", static_cast<int>(tag->size));
    std::snprintf(rest, sizeof(rest), "kb)  time:%05d  file:%-26s  line:%-6d  ID:%-5d  addr:%016llx", tag->time, tag->name,
                  (tag->flags & MEMTAG_FLAG_LINE_HIGH) << 16 | tag->line, tag->serialHigh << 16 | tag->serialLow,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointer)));
    char userSize[64];
    std::snprintf(userSize, sizeof(userSize), "user size:%10d(", static_cast<int>(tag->userSize));
    return {std::string(sizes) + "|" + userSize, rest};
}

// The report line that ends with `rest`, or an empty string; `count` receives how many do.
std::string FindReportLine(const std::string& text, const std::string& rest, int* count) {
    std::string found;
    *count = 0;
    for (size_t at = text.find(rest); at != std::string::npos; at = text.find(rest, at + 1)) {
        size_t begin = text.rfind('\n', at);
        found = text.substr(begin == std::string::npos ? 0 : begin + 1, at - (begin == std::string::npos ? 0 : begin + 1));
        ++*count;
    }
    return found;
}

TEST(SmallBlocks, RandomisedCallsAgreeWithAModel) {
    // More source files than a thread remembers tag names of, some with the same last 17 characters.
    static const char* const kFiles[] = {"engine/model/QvModelLoader.cpp", "a.cpp", "engine/font/QvFontCache.cpp",
                                         "engine/sound/QvSoundMixer.cpp", "/other/tree/engine/font/QvFontCache.cpp",
                                         "engine/image/QvImageLoadPng.cpp"};
    std::mt19937 random(31);
    std::map<void*, ModelBlock> model;
    Counters before = Now();
    auto pickSize = [&]() -> size_t {
        unsigned roll = random() % 100;
        if (roll < 60) return random() % (SMALL_BLOCK_LIMIT + 1);                    // small blocks
        if (roll < 80) return SMALL_BLOCK_LIMIT - 8 + random() % 17;                 // around the border
        if (roll < 97) return SMALL_BLOCK_LIMIT + random() % 5000;
        return 0x10000 + random() % 100000;                                         // the large heap
    };
    auto check = [&](int step) {
        ASSERT_EQ(CheckTrackedHeaps(), 0) << "step " << step;
        ASSERT_EQ(GetTrackedAllocCount(), before.count + static_cast<int64_t>(model.size())) << "step " << step;
        int64_t charged = 0;
        for (auto& [pointer, block] : model) {
            ASSERT_TRUE(BlockIntact(pointer, block, block.size)) << "step " << step;
            charged += ChargeOf(pointer);
        }
        ASSERT_EQ(GetTrackedAllocTotal(), before.total + charged) << "step " << step;
    };
    for (int step = 1; step <= 8000; ++step) {
        unsigned action = random() % 10;
        if (model.empty() || (action < 5 && model.size() < 600)) {
            ModelBlock block{pickSize(), static_cast<unsigned char>(random()), kFiles[random() % 6], step};
            void* pointer = random() % 5 ? TrackedAlloc(block.size, block.file, block.line)
                                         : TrackedCalloc(block.size, block.file, block.line);
            ASSERT_NE(pointer, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(pointer) % 16, 0u);
            ASSERT_EQ(model.count(pointer), 0u) << "handed out twice";
            FillBlock(pointer, block);
            model[pointer] = block;
        } else if (action < 7) {
            auto it = std::next(model.begin(), random() % model.size());
            ModelBlock block = it->second;
            size_t newSize = random() % 2 ? pickSize() : block.size + random() % 40;  // sometimes within the class
            block.file = kFiles[random() % 6];
            block.line = step;
            void* moved = TrackedRealloc(it->first, newSize, block.file, block.line);
            ASSERT_NE(moved, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(moved) % 16, 0u);
            ASSERT_TRUE(BlockIntact(moved, block, std::min(block.size, newSize))) << "step " << step;
            model.erase(it);
            ASSERT_EQ(model.count(moved), 0u) << "handed out twice";
            block.size = newSize;
            FillBlock(moved, block);
            model[moved] = block;
        } else {
            auto it = std::next(model.begin(), random() % model.size());
            ASSERT_TRUE(BlockIntact(it->first, it->second, it->second.size)) << "step " << step;
            EXPECT_EQ(TrackedFree(it->first), 0);
            model.erase(it);
        }
        if (step % 500 == 0) check(step);
        if (HasFatalFailure()) return;
    }
    check(0);

    // Every live block is in the report exactly once, as the heap describes it; the total agrees.
    qvtest::LogCapture log;
    DumpTrackedAllocations();
    std::string text = log.Text();
    for (auto& [pointer, block] : model) {
        ReportLine expected = ReportLineOf(pointer);
        char name[32];
        std::snprintf(name, sizeof(name), "file:%-26.17s", std::strlen(block.file) > 17 ? block.file + std::strlen(block.file) - 17 : block.file);
        EXPECT_NE(expected.rest.find(name), std::string::npos) << expected.rest;
        int count = 0;
        std::string line = FindReportLine(text, expected.rest, &count);
        EXPECT_EQ(count, 1) << expected.rest;
        std::string sizes = expected.sizes.substr(0, expected.sizes.find('|'));
        std::string userSize = expected.sizes.substr(expected.sizes.find('|') + 1);
        EXPECT_NE(line.find(sizes), std::string::npos) << line;
        EXPECT_NE(line.find(userSize), std::string::npos) << line;
    }
    char total[128];
    std::snprintf(total, sizeof(total), "\tTotal size:%d(%.3fkb)  Alloc num:%d\r\n", static_cast<int>(GetTrackedAllocTotal()),
                  GetTrackedAllocTotal() / 1024.0, static_cast<int>(GetTrackedAllocCount()));
    EXPECT_NE(text.find(total), std::string::npos);

    for (auto& [pointer, block] : model) TrackedFree(pointer);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
    EXPECT_EQ(GetTrackedAllocTotal(), before.total);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
}

TEST(SmallBlocks, ReallocKeepsContentsAcrossTheBorder) {
    struct Case {
        size_t from, to;
        bool samePointer;   // stays in its slot (the same class) or in place in the heap
    };
    const Case cases[] = {
        {100, 110, true},  {110, 100, true},  {16, 1, true},     {100, 90, false},  {16, SMALL_BLOCK_LIMIT, false},
        {SMALL_BLOCK_LIMIT, SMALL_BLOCK_LIMIT + 1, false},        {SMALL_BLOCK_LIMIT + 1, 10, true},
        {600, 0x20000, false},  {0, 700, false},
        // Within a wider class (577-640 bytes): same slot, charged by the new size.
        {600, 630, true},  {630, 577, true},  {600, 700, false},  {1000, 4096, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        Counters before = Now();
        ModelBlock block{c.from, 0x3C, "resize.cpp", 1};
        void* pointer = TrackedAlloc(c.from, block.file, block.line);
        FillBlock(pointer, block);
        void* moved = TrackedRealloc(pointer, c.to, "resize.cpp", 2);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(moved == pointer, c.samePointer);
        EXPECT_TRUE(BlockIntact(moved, block, std::min(c.from, c.to)));
        std::memset(moved, 0x11, c.to);
        EXPECT_EQ(GetTrackedAllocCount(), before.count + 1);
        EXPECT_EQ(GetTrackedAllocTotal(), before.total + ChargeOf(moved));
        MemTag* tag = HeapTagOfPointer(GetTrackedSmallHeap(), moved);
        if (!tag) tag = HeapTagOfPointer(GetTrackedLargeHeap(), moved);
        ASSERT_NE(tag, nullptr);
        EXPECT_EQ(tag->userSize, c.to ? c.to : 1);
        EXPECT_EQ(tag->line, 2);
        EXPECT_EQ(CheckTrackedHeaps(), 0);
        TrackedFree(moved);
        EXPECT_EQ(GetTrackedAllocCount(), before.count);
        EXPECT_EQ(GetTrackedAllocTotal(), before.total);
    }
}

// A small block takes a slot of a compact tag, its class's user area (the size rounded up to 16
// bytes up to 512, to an eighth of the doubling above) and one guard, and is charged (and
// reported) as the heap piece it would otherwise be.
TEST(SmallBlocks, ChargedAsTheHeapPieceItWouldBe) {
    struct Case {
        size_t size, capacity;
    };
    const Case cases[] = {{0, 16},      {1, 16},      {16, 16},     {17, 32},     {64, 64},    {512, 512},
                          {513, 576},   {600, 640},   {1000, 1024}, {1024, 1024}, {1025, 1152}, {2047, 2048},
                          {2049, 2304}, {4000, 4096}, {SMALL_BLOCK_LIMIT, SMALL_BLOCK_LIMIT}};
    for (const Case& c : cases) {
        size_t size = c.size;
        SCOPED_TRACE(size);
        Counters before = Now();
        void* pointer = QV_ALLOC(size);
        SmallPage* page = SmallPageOf(GetTrackedSmallPool(), pointer);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->slotSize, SMALL_TAG_SIZE + c.capacity + HEAP_GUARD_SIZE);
        size_t rounded = size ? (size + 15) / 16 * 16 : 16;
        EXPECT_EQ(ChargeOf(pointer), static_cast<int64_t>(HEAP_TAG_SIZE + rounded + HEAP_GUARD_SIZE));
        EXPECT_EQ(GetTrackedAllocTotal(), before.total + ChargeOf(pointer));
        QV_FREE(pointer);
    }
    void* heapBlock = QV_ALLOC(SMALL_BLOCK_LIMIT + 1);
    EXPECT_EQ(SmallPageOf(GetTrackedSmallPool(), heapBlock), nullptr);
    QV_FREE(heapBlock);
}

// The heap check looks into every slot, free or in use.
TEST(SmallBlocks, CheckFindsDamageInSlots) {
    struct Case {
        const char* what;
        bool release;       // damage the slot after releasing it
        int offset;         // from the user address
        const char* message;
    };
    const Case cases[] = {
        {"byte after a live block", false, 40, "デバッグ領域の破壊"},
        {"debug area of a live block", false, -9, "デバッグ領域の破壊"},
        {"debug area of a released slot", true, -9, "デバッグ領域の破壊"},
        {"guard of a released slot", true, 40, "デバッグ領域の破壊"},
        {"MagicID of a released slot", true, static_cast<int>(offsetof(SmallTag, magic)) - static_cast<int>(SMALL_TAG_SIZE),
         "メモリタグの MagicID が不正です"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::LogCapture log;
        auto* block = static_cast<unsigned char*>(QV_ALLOC(40));
        void* neighbour = QV_ALLOC(40);  // keeps the page in use either way
        if (c.release) QV_FREE(block);
        unsigned char saved = block[c.offset];
        block[c.offset] ^= 0x5A;
        EXPECT_EQ(CheckTrackedHeaps(), -1);
        EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
        block[c.offset] = saved;
        EXPECT_EQ(CheckTrackedHeaps(), 0);
        if (!c.release) QV_FREE(block);
        QV_FREE(neighbour);
    }
}

// Threads allocate, hand blocks to each other and release them while the report and the check
// run; the counters come out exact once the threads are gone.
TEST(SmallBlocks, ThreadsShareBlocksWhileReportsRun) {
    Counters before = Now();
    constexpr int kThreads = 4;
    std::atomic<int> failures{0};
    std::atomic<int> running{kThreads};
    std::mutex handOffLock;
    std::vector<unsigned char*> handOff;  // blocks released by another thread than their own
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(100 + t);
            std::vector<unsigned char*> mine;
            for (int i = 0; i < 20000; ++i) {
                size_t size = 1 + random() % 700;
                auto* p = static_cast<unsigned char*>(TrackedAlloc(size, "worker.cpp", t));
                if (!p) {
                    failures++;
                    continue;
                }
                std::memset(p, t + 1, size);
                mine.push_back(p);
                if (mine.size() > 64) {
                    size_t index = random() % mine.size();
                    unsigned char* victim = mine[index];
                    mine[index] = mine.back();
                    mine.pop_back();
                    if (victim[0] != t + 1) failures++;
                    if (random() % 4 == 0) {
                        std::lock_guard<std::mutex> guard(handOffLock);
                        handOff.push_back(victim);
                    } else {
                        TrackedFree(victim);
                    }
                }
                if (i % 64 == 0) {
                    std::vector<unsigned char*> theirs;
                    {
                        std::lock_guard<std::mutex> guard(handOffLock);
                        theirs.swap(handOff);
                    }
                    for (unsigned char* p : theirs) TrackedFree(p);
                }
            }
            for (unsigned char* p : mine) TrackedFree(p);
            running--;
        });
    }
    {
        qvtest::LogCapture log;
        while (running.load() > 0) {
            DumpTrackedAllocations();
            if (CheckTrackedHeaps() != 0) failures++;
            int64_t count = GetTrackedAllocCount();
            if (count < before.count) failures++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_NE(log.Text().find("file:worker.cpp"), std::string::npos);
    }
    for (auto& thread : threads) thread.join();
    for (unsigned char* p : handOff) TrackedFree(p);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetTrackedAllocCount(), before.count);
    EXPECT_EQ(GetTrackedAllocTotal(), before.total);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
}

// A thread that kept free slots in its cache across the heaps' release starts afresh.
TEST(SmallBlocks, AThreadCacheSurvivesTermination) {
    std::atomic<int> phase{0};
    std::atomic<int> failures{0};
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) TrackedFree(QV_ALLOC(48));  // fills this thread's cache
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        void* p = QV_ALLOC(48);
        if (!p || SmallPageOf(GetTrackedSmallPool(), p) == nullptr) failures++;
        if (GetTrackedAllocCount() != 1) failures++;
        TrackedFree(p);
    });
    while (phase.load() != 1) std::this_thread::yield();
    TerminateTrackedMemory();
    phase = 2;
    worker.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetTrackedAllocCount(), 0);
    EXPECT_EQ(CheckTrackedHeaps(), 0);
}

}  // namespace
