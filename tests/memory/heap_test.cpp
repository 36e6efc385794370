/*
 * Exercises the heap of QvHeap.h through its public calls and through direct reads and writes of
 * its fields and tags. The fixture gives each test its own heap with a 4 MiB growth unit, which
 * SetUp initializes and TearDown terminates. The usual path is to allocate, find the tag behind a
 * pointer, change or release something, then let HeapErrorCheck compare the counters, lists and
 * bitmaps: 0 means consistent, -1 means damage was found and logged. Tests on growth swap the
 * heap's system callbacks for SystemDouble, whose static state outlives a test and so has to be
 * set before use. The last test needs no heap and checks how sizes map to free-list categories.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/QvHeap.h"
#include "QvTestSupport.h"

namespace {

// A heap of its own, so that damage done on purpose never reaches the tracked heaps.
class HeapFixture : public ::testing::Test {
protected:
    void SetUp() override { InitializeHeap(heap.get(), 0x400000); }
    void TearDown() override { TerminateHeap(heap.get()); }
    // __FILE__ and __LINE__ expand here, so each tag made through this helper carries the same
    // name and line. Tests that look at those fields call HeapAllocMemory directly.
    void* Alloc(uint64_t size, uint32_t alignment = 0) { return HeapAllocMemory(heap.get(), size, alignment, __FILE__, __LINE__); }
    std::unique_ptr<Heap> heap = std::make_unique<Heap>();
};

TEST_F(HeapFixture, ReleasedNeighboursMergeBackIntoOneFreeTag) {
    std::vector<void*> blocks;
    // Sizes run from 100 to 2060 bytes in steps of 40, so the merges below join pieces of
    // different sizes.
    for (int i = 0; i < 50; ++i) blocks.push_back(Alloc(100 + i * 40));
    EXPECT_EQ(heap->useTagNum, 50);
    // Release every other block first (no merges possible between live blocks), then the rest.
    for (size_t i = 0; i < blocks.size(); i += 2) FreeMemory(heap.get(), blocks[i]);
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    // By now the blocks at even positions are free, so these releases have to join with free
    // neighbours to bring the tag count down.
    for (size_t i = 1; i < blocks.size(); i += 2) FreeMemory(heap.get(), blocks[i]);
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    EXPECT_EQ(heap->useTagNum, 0);
    // Fully merged, each system block is a single free tag, which makes the two counts equal. One
    // missed merge would leave freeTagNum higher.
    EXPECT_EQ(heap->freeTagNum, heap->blockCount);
    EXPECT_EQ(heap->totalUseSize, 0);
}

TEST_F(HeapFixture, TagsCarryNameLineSerialAndTime) {
    SetHeapTime(heap.get(), 77);
    void* a = HeapAllocMemory(heap.get(), 10, 0, "short.cpp", 0x2ABCD);  // line beyond 16 bits
    void* b = HeapAllocMemory(heap.get(), 10, 0, nullptr, -3);
    MemTag* tagA = HeapTagOfPointer(heap.get(), a);
    MemTag* tagB = HeapTagOfPointer(heap.get(), b);
    ASSERT_TRUE(tagA && tagB);
    EXPECT_STREQ(tagA->name, "short.cpp");
    // The line is split over two fields: 0xABCD sits in line and 2 in the low bits of flags. 2 <<
    // 16 is 0x20000, and joined with 0xABCD it gives 0x2ABCD back.
    EXPECT_EQ((tagA->flags & MEMTAG_FLAG_LINE_HIGH) << 16 | tagA->line, 0x2ABCD);
    EXPECT_EQ(tagA->time, 77);
    // A null name is replaced by a fixed text, and a negative line is stored as 0 with its high
    // bits clear too.
    EXPECT_STREQ(tagB->name, "NoName");
    EXPECT_EQ(tagB->line, 0);
    EXPECT_EQ((tagB->flags & MEMTAG_FLAG_LINE_HIGH), 0);
    uint32_t serialA = tagA->serialHigh << 16 | tagA->serialLow;
    uint32_t serialB = tagB->serialHigh << 16 | tagB->serialLow;
    // The mask keeps the comparison right even if the first serial is the last one before the
    // wrap.
    EXPECT_EQ(serialB, (serialA + 1) & HEAP_SERIAL_MASK);
    FreeMemory(heap.get(), a);
    FreeMemory(heap.get(), b);
}

TEST_F(HeapFixture, SerialNumbersWrapAt24Bits) {
    // tagSerial holds the number the next tag receives, so a gets 0xFFFFFF and b, one later, gets
    // 0.
    heap->tagSerial = HEAP_SERIAL_MASK;
    void* a = Alloc(1);
    void* b = Alloc(1);
    MemTag* tagA = HeapTagOfPointer(heap.get(), a);
    MemTag* tagB = HeapTagOfPointer(heap.get(), b);
    EXPECT_EQ(tagA->serialHigh << 16 | tagA->serialLow, 0xFFFFFF);
    EXPECT_EQ(tagB->serialHigh << 16 | tagB->serialLow, 0);
    FreeMemory(heap.get(), a);
    FreeMemory(heap.get(), b);
}

TEST_F(HeapFixture, AlignmentRequestsAreHonoured) {
    for (uint32_t alignment : {32u, 64u, 256u, 4096u}) {
        SCOPED_TRACE(alignment);
        void* p = Alloc(100, alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
        std::memset(p, 1, 100);
        // ReallocMemory takes no alignment argument, so the heap must reuse the one given at
        // allocation.
        void* q = ReallocMemory(heap.get(), p, 100000, __FILE__, __LINE__);  // moves, keeping alignment
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % alignment, 0u);
        // Byte 99 is the last of the 100 bytes written before the move, so the copy has to cover
        // the whole old size.
        EXPECT_EQ(static_cast<unsigned char*>(q)[99], 1);
        FreeMemory(heap.get(), q);
    }
    EXPECT_EQ(Alloc(16, 48), nullptr);  // not a power of two
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
}

TEST_F(HeapFixture, GrowsByNewSystemBlocksAndReturnsThem) {
    void* big = Alloc(10 << 20);  // beyond the 4 MiB growth unit
    ASSERT_NE(big, nullptr);
    std::memset(big, 3, 10 << 20);
    void* second = Alloc(6 << 20);  // more than the first block has left
    ASSERT_NE(second, nullptr);
    EXPECT_GE(heap->blockCount, 2);
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    FreeMemory(heap.get(), big);
    // Only big lived in its system block, so after its release the walk must find a block whose
    // used count is 0.
    HeapMemInfo* unused = heap->blockList;
    while (unused && unused->useMemTagCount) unused = unused->next;
    ASSERT_NE(unused, nullptr);
    int blocks = heap->blockCount;
    EXPECT_EQ(SubHeapMemory(heap.get(), unused), 0);
    EXPECT_EQ(heap->blockCount, blocks - 1);
    // A tag points to the system block it lies in. That block still holds second, so the heap must
    // refuse to give it up and stay unchanged.
    HeapMemInfo* used = HeapTagOfPointer(heap.get(), second)->memInfo;
    EXPECT_EQ(SubHeapMemory(heap.get(), used), -1);  // still holds a block
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    FreeMemory(heap.get(), second);
}

// System-block callbacks that refuse requests above a limit and remember what was asked.
struct SystemDouble {
    // The callbacks receive no context argument, so what they record and the settings they follow
    // are static.
    static inline std::vector<uint64_t> requests;
    static inline uint64_t limit = 0;
    static inline int released = 0;
    // Selects the fixed 256-byte buffer in Obtain and suppresses free in Release. It must not
    // change while a block is held, or Release would treat that block the wrong way.
    static inline bool tiny = false;
    static int Obtain(uint64_t size, HeapSystemBlock* block) {
        requests.push_back(size);
        if (tiny) {
            // Static, because the heap goes on using the buffer after Obtain has returned.
            alignas(16) static unsigned char small[256];
            *block = HeapSystemBlock{small, sizeof(small), {0, 0}};
            return 0;
        }
        // The request was recorded before this refusal, so failed tries count in requests as well.
        if (size > limit) return -1;
        *block = HeapSystemBlock{std::malloc(size), size, {0, 0}};
        return 0;
    }
    static int Release(HeapSystemBlock* block) {
        ++released;
        if (!tiny) std::free(block->address);
        return 0;
    }
};

TEST_F(HeapFixture, GrowthHalvesItsUnitWhenTheSystemRefuses) {
    SystemDouble::requests.clear();
    SystemDouble::released = 0;
    SystemDouble::tiny = false;
    heap->system.obtain = SystemDouble::Obtain;
    heap->system.release = SystemDouble::Release;
    // Only a request with at most a 2 MiB growth unit fits.
    SystemDouble::limit = (1 << 20) * 4;
    void* p = Alloc(1000);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(SystemDouble::requests.size(), 3u);  // two tries for the block, then its range table
    // Both requests carry the same extra bytes on top of the unit, so these cancel out: 0x400000 -
    // 0x200000 = 0x200000. Those extra bytes also push the first request over the 4 MiB limit.
    EXPECT_EQ(SystemDouble::requests[0] - SystemDouble::requests[1], 0x200000u);  // 4 MiB unit, then 2 MiB
    FreeMemory(heap.get(), p);
    // Nothing fits at all: the 4, 2 MiB attempts fail and the allocation fails.
    SystemDouble::requests.clear();
    SystemDouble::limit = 0;
    // 8 MiB cannot fit the block kept from before, so the heap has to ask the system again, and
    // halving ends after the second refusal.
    EXPECT_EQ(Alloc(8 << 20), nullptr);
    EXPECT_EQ(SystemDouble::requests.size(), 2u);
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    TerminateHeap(heap.get());
    EXPECT_EQ(SystemDouble::released, 2);  // the block and the range table
    // TearDown terminates the heap once more, so it has to be initialized again here.
    InitializeHeap(heap.get(), 0x400000);
}

TEST_F(HeapFixture, TooSmallSystemBlockIsRefusedAndReturned) {
    qvtest::LogCapture log;
    SystemDouble::requests.clear();
    SystemDouble::released = 0;
    SystemDouble::tiny = true;
    heap->system.obtain = SystemDouble::Obtain;
    heap->system.release = SystemDouble::Release;
    EXPECT_EQ(Alloc(100), nullptr);
    // The block was obtained but cannot be used, so it must go back to the system exactly once
    // instead of leaking.
    EXPECT_EQ(SystemDouble::released, 1);
    // The message names the size obtained, 256 bytes, and the minimum, 320 bytes.
    EXPECT_NE(log.Text().find("ヒープの自動確保サイズ( 256byte )が小さすぎます、最低でも 320byte 必要です"), std::string::npos)
        << log.Text();
    // Reset only after the small block has been handed back, since Release reads this flag.
    SystemDouble::tiny = false;
}

TEST_F(HeapFixture, GivenMemoryMustHoldAtLeastOneTag) {
    qvtest::LogCapture log;
    alignas(16) static unsigned char tiny[200];
    // Static, because the heap refers to this memory until TearDown, after the test body has
    // ended.
    alignas(16) static unsigned char roomy[4096];
    EXPECT_EQ(AddHeapMemory(heap.get(), tiny, sizeof(tiny)), -1);
    EXPECT_NE(log.Text().find("ヒープのサイズ( 200byte )が小さすぎます、最低でも 320byte 必要です"), std::string::npos);
    EXPECT_EQ(AddHeapMemory(heap.get(), roomy, sizeof(roomy)), 0);
    void* p = Alloc(1000);  // fits the given memory: no system block needed
    EXPECT_EQ(HeapOwnsPointer(heap.get(), p), 1);
    EXPECT_GE(reinterpret_cast<unsigned char*>(p), roomy);
    EXPECT_LT(reinterpret_cast<unsigned char*>(p), roomy + sizeof(roomy));
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    FreeMemory(heap.get(), p);
}

TEST_F(HeapFixture, PointersAreMatchedToTheirBlockAmongHundreds) {
    constexpr int kRegions = 400;
    constexpr size_t kStride = 1024, kSize = 1000;
    // The spare stride keeps the probe past the last region inside the array. Each region uses
    // 1000 of its 1024 bytes, leaving a gap of 24.
    static unsigned char memory[(kRegions + 1) * kStride] alignas(16);  // one spare stride past the last region
    // Added in a scrambled order; the heap keeps them sorted.
    for (int i = 0; i < kRegions; ++i) {
        // 7919 % 400 is 319, which shares no factor with 400, so each region comes up exactly
        // once: 0, 319, 238 and so on.
        int region = (i * 7919) % kRegions;
        ASSERT_EQ(AddHeapMemory(heap.get(), memory + region * kStride, kSize), 0) << region;
    }
    EXPECT_EQ(heap->blockCount, kRegions);
    for (int region = 0; region < kRegions; ++region) {
        unsigned char* start = memory + region * kStride;
        EXPECT_EQ(HeapOwnsPointer(heap.get(), start + 200), 1) << region;
        // Offset 1008 is 8 bytes past the region's end and 16 before the next one, so a lookup
        // that only finds the nearest lower start would wrongly claim it.
        EXPECT_EQ(HeapOwnsPointer(heap.get(), start + kSize + 8), 0) << region;  // the gap between regions
    }
    EXPECT_EQ(HeapOwnsPointer(heap.get(), memory + kRegions * kStride + 64), 0);
    std::vector<void*> blocks;
    for (int i = 0; i < 300; ++i) blocks.push_back(Alloc(500));
    for (void* p : blocks) EXPECT_EQ(GetAllocSize(heap.get(), p) > 0, true);
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    for (void* p : blocks) FreeMemory(heap.get(), p);
    EXPECT_EQ(heap->useTagNum, 0);
}

// Each row damages one thing, expects HeapErrorCheck to name it, then repairs it.
struct Damage {
    const char* what;
    // Does the damage and returns the function that undoes it. The returned function captures by
    // value, because the parameters are gone by the time it runs.
    std::function<std::function<void()>(Heap*, unsigned char* used, MemTag* freeTag)> apply;
    // The text expected right after the "HeapErrorCheck Error : " prefix.
    const char* message;
};

TEST_F(HeapFixture, ErrorCheckNamesEachKindOfDamage) {
    auto* used = static_cast<unsigned char*>(Alloc(40));
    // Stays allocated so that the released block cannot merge with its neighbour on this side;
    // keep does the same on the other.
    void* spacer = Alloc(40);
    void* released = Alloc(500);
    void* keep = Alloc(40);
    FreeMemory(heap.get(), released);  // a free tag between two used ones
    // With no merge, the tag of the released block survives and its old user pointer still leads
    // to it.
    MemTag* freeTag = HeapTagOfPointer(heap.get(), released);
    ASSERT_EQ(HeapErrorCheck(heap.get()), 0);

    const Damage table[] = {
        {"guard byte after the user area", [](Heap*, unsigned char* u, MemTag*) {
             // The user area is 40 bytes, so index 40 is the first byte behind it. A second XOR
             // restores whatever value was there.
             u[40] ^= 0xFF;
             return [u] { u[40] ^= 0xFF; };
         }, "デバッグ領域の破壊を確認しました"},
        {"debug area of a free tag", [](Heap*, unsigned char*, MemTag* f) {
             f->debugArea[3] = 0;
             return [f] { f->debugArea[3] = HEAP_GUARD_BYTE; };
         }, "デバッグ領域の破壊を確認しました"},
        {"MagicID", [](Heap*, unsigned char*, MemTag* f) {
             f->magicId ^= 1;
             return [f] { f->magicId ^= 1; };
         }, "メモリタグの MagicID が不正です"},
        {"used count", [](Heap* h, unsigned char*, MemTag*) {
             h->useTagNum++;
             return [h] { h->useTagNum--; };
         }, "使用メモリタグの数が一致しません"},
        {"free size total", [](Heap* h, unsigned char*, MemTag*) {
             h->totalFreeSize += 16;
             return [h] { h->totalFreeSize -= 16; };
         }, "空きメモリのサイズが一致しません"},
        {"sum of the totals", [](Heap* h, unsigned char*, MemTag*) {
             h->totalUseSize += 32;
             return [h] { h->totalUseSize -= 32; };
         }, "総メモリサイズが一致しません"},
        {"second-level bitmap", [](Heap* h, unsigned char*, MemTag*) {
             // Both levels are set so that they agree with each other and only the empty list
             // behind them gives the error away. Row 40 stands for sizes from 2^40 bytes, which
             // this heap never holds, so clearing the row is a full repair.
             h->secondLevelBitmap[40] |= 1;
             h->firstLevelBitmap |= 1ull << 40;
             return [h] { h->secondLevelBitmap[40] = 0; h->firstLevelBitmap &= ~(1ull << 40); };
         }, "TLSFエラー　　カテゴリ２テーブルエラー"},
        {"first-level bitmap", [](Heap* h, unsigned char*, MemTag*) {
             // Here the first level alone changes, so it claims a free size that its second-level
             // row does not show.
             h->firstLevelBitmap ^= 1ull << 50;
             return [h] { h->firstLevelBitmap ^= 1ull << 50; };
         }, "TLSFエラー　　カテゴリ１テーブルエラー"},
        {"category stored in a free tag", [](Heap*, unsigned char*, MemTag* f) {
             // The stored category no longer matches the one the tag's size maps to.
             f->sli ^= 1;
             return [f] { f->sli ^= 1; };
         }, "TLSFエラー　　空きメモリタグカテゴリ情報エラー"},
        {"free tag marked used", [](Heap*, unsigned char*, MemTag* f) {
             f->flags |= MEMTAG_FLAG_IN_USE;
             return [f] { f->flags &= ~MEMTAG_FLAG_IN_USE; };
         }, "TLSFエラー　　空きメモリタグリストに使用メモリタグが含まれていました"},
        {"used tag marked free", [](Heap*, unsigned char* u, MemTag*) {
             MemTag* t = HeapTagOfOwnPointer(u);
             t->flags &= ~MEMTAG_FLAG_IN_USE;
             return [t] { t->flags |= MEMTAG_FLAG_IN_USE; };
         }, "使用メモリタグのリストの中に空きメモリタグがありました"},
        {"address link", [](Heap*, unsigned char*, MemTag* f) {
             MemTag* next = f->next;
             // The cast to char* moves the link by 16 bytes; arithmetic on a MemTag pointer would
             // step over whole tags.
             f->next = reinterpret_cast<MemTag*>(reinterpret_cast<char*>(next) + 16);
             return [f, next] { f->next = next; };
         }, "メモリタグの連結情報が不正です  MemTag->Next:"},
        {"back link", [](Heap*, unsigned char*, MemTag* f) {
             MemTag* prev = f->prev;
             // The tag names itself as predecessor, so its predecessor's address plus size no
             // longer gives its own address.
             f->prev = f;
             return [f, prev] { f->prev = prev; };
         }, "メモリタグの連結情報が不正です  ( MemTag->Prev + MemTag->Prev->Size )"},
        {"user address alignment", [](Heap*, unsigned char* u, MemTag*) {
             MemTag* t = HeapTagOfOwnPointer(u);
             // Address and offset move together and the size drops from 40 to 20, so the area ends
             // at byte 24 of the old one, still inside its piece. Only the alignment rule is
             // broken.
             t->userAddress += 4;
             t->userOffset += 4;
             t->userSize -= 20;
             return [t] { t->userAddress -= 4; t->userOffset -= 4; t->userSize += 20; };
         }, "ユーザーメモリのアラインが指定されたアラインと異なります"},
        {"user area outside the piece", [](Heap*, unsigned char* u, MemTag*) {
             MemTag* t = HeapTagOfOwnPointer(u);
             t->userSize = 1 << 20;
             return [t] { t->userSize = 40; };
         }, "ユーザーメモリが確保したヒープメモリの範囲にありません  Heap->UseSeparateInfo = FALSE"},
        {"used list pointing outside the heap", [](Heap* h, unsigned char*, MemTag*) {
             MemTag* head = h->useList;
             MemTag* second = head->listNext;
             // A static tag is readable memory, so the check can meet the address without a crash,
             // yet it belongs to no block of the heap.
             static MemTag outside;
             head->listNext = &outside;
             return [head, second] { head->listNext = second; };
         }, "メモリタグが確保したヒープメモリの範囲にありません  Heap->UseSeparateInfo = FALSE"},
        {"free list pointing outside the heap", [](Heap*, unsigned char*, MemTag* f) {
             MemTag* next = f->listNext;
             static MemTag outside;
             f->listNext = &outside;
             return [f, next] { f->listNext = next; };
         }, "メモリタグが確保したヒープメモリの範囲にありません  Heap->UseSeparateInfo = FALSE"},
        {"free-predecessor flag", [](Heap*, unsigned char*, MemTag* f) {
             // The tag after a free one carries this flag, so flipping it contradicts the free tag
             // before it.
             MemTag* next = f->next;
             next->flags ^= MEMTAG_FLAG_PREV_FREE;
             return [next] { next->flags ^= MEMTAG_FLAG_PREV_FREE; };
         }, "メモリタグの連結情報が不正です  ( MemTag->Prev + MemTag->Prev->Size )"},
    };
    for (const Damage& damage : table) {
        SCOPED_TRACE(damage.what);
        qvtest::LogCapture log;
        std::function<void()> repair = damage.apply(heap.get(), used, freeTag);
        EXPECT_EQ(HeapErrorCheck(heap.get()), -1);
        EXPECT_NE(log.Text().find(std::string("HeapErrorCheck Error : ") + damage.message), std::string::npos)
            << log.Text();
        repair();
        // Each row starts from a sound heap, so a repair that leaves something behind fails here
        // and not in a later row.
        EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    }
    FreeMemory(heap.get(), used);
    FreeMemory(heap.get(), spacer);
    FreeMemory(heap.get(), keep);
}

TEST_F(HeapFixture, AdjacentFreeTagsAreReported) {
    void* a = Alloc(200);
    void* b = Alloc(200);
    // Stays allocated while the flag of b is changed.
    void* c = Alloc(200);
    MemTag* tagA = HeapTagOfPointer(heap.get(), a);
    MemTag* tagB = HeapTagOfPointer(heap.get(), b);
    FreeMemory(heap.get(), a);
    // Mark b free behind the heap's back: now two free tags touch.
    tagB->flags &= ~MEMTAG_FLAG_IN_USE;
    qvtest::LogCapture log;
    EXPECT_EQ(HeapErrorCheck(heap.get()), -1);
    std::string text = log.Text();
    // Of two touching free tags, one has its free neighbour at the lower address and the other at
    // the higher, so both messages must appear.
    EXPECT_NE(text.find("空きメモリタグが下位メモリアドレス方向に連続しています"), std::string::npos);
    EXPECT_NE(text.find("空きメモリタグが上位メモリアドレス方向に連続しています"), std::string::npos);
    // Restored before the release, so that FreeMemory meets b as a used tag.
    tagB->flags |= MEMTAG_FLAG_IN_USE;
    (void)tagA;
    FreeMemory(heap.get(), b);
    FreeMemory(heap.get(), c);
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
}

// The tracked allocator's heaps keep no used list: their check counts the used tags by walking
// the blocks, and a counter that disagrees with the walk is still found.
TEST_F(HeapFixture, AHeapWithoutAUsedListIsCheckedByItsBlocks) {
    // Set before the first allocation, so no tag is ever linked into the used list.
    heap->keepsUseList = 0;
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(Alloc(64 + i * 72));
    EXPECT_EQ(heap->useList, nullptr);
    // Releases positions 0, 3, up to 39, which is 14 of the 40 blocks and leaves holes between
    // live ones.
    for (size_t i = 0; i < blocks.size(); i += 3) FreeMemory(heap.get(), blocks[i]);
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    // The walk finds 26 used tags while the counter now says 27.
    heap->useTagNum++;
    {
        qvtest::LogCapture log;
        EXPECT_EQ(HeapErrorCheck(heap.get()), -1);
        EXPECT_NE(log.Text().find("使用メモリタグの数が一致しません"), std::string::npos) << log.Text();
    }
    heap->useTagNum--;
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (i % 3) FreeMemory(heap.get(), blocks[i]);
    }
    EXPECT_EQ(HeapErrorCheck(heap.get()), 0);
    EXPECT_EQ(heap->useTagNum, 0);
    EXPECT_EQ(heap->freeTagNum, heap->blockCount);
}

// fli is the index of the highest set bit and sli the value of the five bits below it; lower bits
// are dropped. For 160, binary 10100000, the top bit is 7 and the next five are 01000, which is 8.
TEST(HeapMapping, SizesMapToTheirTopBitAndNextFiveBits) {
    struct Case { uint64_t size; int fli, sli; };
    // 255 and 256 sit on either side of a category edge: the last of the 32 subdivisions of 7,
    // then the first of 8. The final case needs 64-bit arithmetic, as its bits lie above bit 31.
    for (Case c : {Case{160, 7, 8}, Case{255, 7, 31}, Case{256, 8, 0}, Case{0x10000, 16, 0},
                   Case{0x1F800, 16, 31}, Case{(1ull << 40) + (3ull << 35), 40, 3}}) {
        int fli, sli;
        HeapMapSize(c.size, &fli, &sli);
        EXPECT_EQ(fli, c.fli) << c.size;
        EXPECT_EQ(sli, c.sli) << c.size;
    }
}

}  // namespace
