// The engine heap: TLSF over system blocks, with tags and guard bytes around every piece.
//
// A system block starts with its HeapMemInfo; the rest is a chain of tags in address order, each
// followed by its user area and guard, and the last one ending exactly at the block's end. Free
// tags sit in the TLSF lists (first level = highest set bit of the size, second level = the next
// five bits); used tags sit in the heap's used list. Two free tags are never adjacent.
#include "engine/core/QvHeap.h"

#include <cstdio>
#include <cstring>

#include "engine/core/QvHeapLocal.h"
#include "engine/core/QvHeapSmallLocal.h"
#include "engine/core/QvLog.h"
#include "platform/win32/QvKernel.h"

using namespace heaptag;

namespace {

// ============================================================================================
// messages
// ============================================================================================
constexpr char16_t kMsgFreeMagic[] =
    u"FreeMemory Error : メモリタグの MagicID が不正です、誤ったメモリアドレスが渡されたか、メモリが破壊されています\n";
constexpr char16_t kMsgFreeGuard[] =
    u"FreeMemory Error : デバッグ領域の破壊を確認しました、メモリの不正なアクセスが発生したことが考えられます\n";
constexpr char16_t kMsgFreeTwice[] =
    u"FreeMemory Error : 解放済みのメモリに対して再度解放しようとしました\n";
constexpr char16_t kMsgTlsfCategory1[] = u"TLSF カテゴリ構造エラー 1  MemTag->Size %lld";
constexpr char16_t kMsgTlsfCategory2[] = u"TLSF カテゴリ構造エラー 2  MemTag->Size %lld";
constexpr char16_t kMsgAutoBlockTooSmall[] =
    u"ヒープの自動確保サイズ( %dbyte )が小さすぎます、最低でも %dbyte 必要です";
constexpr char16_t kMsgGivenBlockTooSmall[] =
    u"ヒープのサイズ( %dbyte )が小さすぎます、最低でも %dbyte 必要です";

#define HEC u"HeapErrorCheck Error : "
constexpr char16_t kCheckMagic[] = HEC u"メモリタグの MagicID が不正です、誤ったメモリアドレスが渡されたか、メモリが破壊されています";
// The *Separate variants belong to heaps that keep their tags outside the heap memory; both of
// the tracked allocator's heaps keep them inside, so only the other variant can occur.
constexpr char16_t kCheckTagRangeSeparate[] = HEC u"メモリタグが確保したヒープメモリの範囲にありません  Heap->UseSeparateInfo = TRUE";
constexpr char16_t kCheckTagRange[] = HEC u"メモリタグが確保したヒープメモリの範囲にありません  Heap->UseSeparateInfo = FALSE";
constexpr char16_t kCheckDebugArea[] = HEC u"デバッグ領域の破壊を確認しました、メモリの不正なアクセスが発生したことが考えられます";
constexpr char16_t kCheckTagAlignSeparate[] = HEC u"メモリタグのアラインが不正です  Heap->UseSeparateInfo = TRUE";
constexpr char16_t kCheckTagAlign[] = HEC u"メモリタグのアラインが不正です  Heap->UseSeparateInfo = FALSE";
constexpr char16_t kCheckTotalVsCounters[] =
    HEC u"総メモリサイズが一致しません  TotalSize:%lld   ( Heap->TotalUseSize + Heap->TotalFreeSize ):%lld";
constexpr char16_t kCheckTotalVsTags[] = HEC u"総メモリサイズが一致しません  TotalSize:%lld   TotalSize2:%lld";
[[maybe_unused]] constexpr char16_t kCheckPrevLinkSeparate[] =
    HEC u"メモリタグの連結情報が不正です  ( MemTag->Prev->AllocAddress + MemTag->Prev->Size ):0x%016llx  MemTag->AllocAddress:0x%016llx";
[[maybe_unused]] constexpr char16_t kCheckNextLinkSeparate[] =
    HEC u"メモリタグの連結情報が不正です  MemTag->Next->AllocAddress:0x%016llx  ( MemTag->AllocAddress + MemTag->Size ):0x%016llx";
constexpr char16_t kCheckPrevLink[] =
    HEC u"メモリタグの連結情報が不正です  ( MemTag->Prev + MemTag->Prev->Size ):0x%016llx  MemTag:0x%016llx";
constexpr char16_t kCheckNextLink[] =
    HEC u"メモリタグの連結情報が不正です  MemTag->Next:0x%016llx  ( MemTag + MemTag->Size ):0x%016llx";
constexpr char16_t kCheckFreeBelow[] = HEC u"空きメモリタグが下位メモリアドレス方向に連続しています";
constexpr char16_t kCheckFreeAbove[] = HEC u"空きメモリタグが上位メモリアドレス方向に連続しています";
[[maybe_unused]] constexpr char16_t kCheckSepTagCount[] =
    HEC u"タグ配列分離タイプの未使用タグの数が一致しません  TagNum:%d  ( Heap->SepTagArrayLength - Heap->SepTagArrayUseNum ):%d";
[[maybe_unused]] constexpr char16_t kCheckSepInfoCount[] =
    HEC u"ヒープメモリ情報分離タイプの未使用情報の数が一致しません  HeapMemNum:%d  ( Heap->SepHeapMemArrayLength - Heap->SepHeapMemArrayUseNum ):%d";
constexpr char16_t kCheckFreeInUseList[] = HEC u"使用メモリタグのリストの中に空きメモリタグがありました";
constexpr char16_t kCheckUseCount[] = HEC u"使用メモリタグの数が一致しません  UseNum:%d  Heap->UseTagNum:%d";
constexpr char16_t kCheckUseSize[] = HEC u"使用メモリのサイズが一致しません  TotalUseSize:%lld  Heap->TotalUseSize:%lld";
// For heaps with a plain free list; a TLSF heap reports the same fault with kCheckTlsfUsedInFree.
[[maybe_unused]] constexpr char16_t kCheckUsedInFreeList[] = HEC u"空きメモリタグのリストの中に使用メモリタグがありました";
constexpr char16_t kCheckTlsfSecondTable[] = HEC u"TLSFエラー　　カテゴリ２テーブルエラー";
constexpr char16_t kCheckTlsfSize[] = HEC u"TLSFエラー　　空きメモリタグサイズエラー  MSB:%d  i:%d  SLI:%d  j:%d";
constexpr char16_t kCheckTlsfCategory[] =
    HEC u"TLSFエラー　　空きメモリタグカテゴリ情報エラー  MemTag->FLI:%d  MSB:%d  MemTag->SLI:%d  SLI:%d";
constexpr char16_t kCheckTlsfUsedInFree[] = HEC u"TLSFエラー　　空きメモリタグリストに使用メモリタグが含まれていました";
constexpr char16_t kCheckTlsfFirstTable[] = HEC u"TLSFエラー　　カテゴリ１テーブルエラー";
constexpr char16_t kCheckFreeCount[] = HEC u"空きメモリタグの数が一致しません  FreeNum:%d  Heap->FreeTagNum:%d";
constexpr char16_t kCheckFreeSize[] = HEC u"空きメモリのサイズが一致しません  TotalFreeSize:%lld  Heap->TotalFreeSize:%lld";
constexpr char16_t kCheckUserAlign[] =
    HEC u"ユーザーメモリのアラインが指定されたアラインと異なります  MemTag->UserAddress:0x%016llx  Heap->Aligned:0x%08x";
constexpr char16_t kCheckUserRangeSeparate[] = HEC u"ユーザーメモリが確保したヒープメモリの範囲にありません  Heap->UseSeparateInfo = TRUE";
constexpr char16_t kCheckUserRange[] = HEC u"ユーザーメモリが確保したヒープメモリの範囲にありません  Heap->UseSeparateInfo = FALSE";
#undef HEC

// ============================================================================================
// small helpers
// ============================================================================================
// The few helpers every allocation and release runs through are folded into their callers.
constexpr uint64_t kGrowStep = 0x100000;            // 1 MiB
constexpr uint64_t kMinGrowthUnit = 0x200000;       // growth gives up below 2 MiB
constexpr uint64_t kLargePageSize = 0x200000;       // the system's large page
constexpr uint64_t kMaxRequest = 1ull << 56;        // larger requests cannot be mapped anyway

inline uintptr_t Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }
inline MemTag* TagAt(uintptr_t address) { return reinterpret_cast<MemTag*>(address); }
inline int HighestBit(uint64_t value) { return 63 - __builtin_clzll(value); }
inline int LowestBit(uint64_t value) { return __builtin_ctzll(value); }

const char16_t* CheckVariant(const Heap* heap, const char16_t* inside, const char16_t* separate) {
    return heap->useSeparateInfo ? separate : inside;
}

// Writes a fatal message to the log and the console and ends the process: a damaged heap is not
// something to continue with.
[[noreturn]] void StopOnHeapFault(const char16_t* message, const MemTag* tag) {
    LogText(message);
    if (tag) HeapPrintTag(tag);
    char narrow[512];
    QvUtf16ToUtf8(message, narrow, sizeof(narrow));
    std::fputs(narrow, stderr);
    std::fflush(stderr);
    ExitProcess(static_cast<UINT>(-1));
}

[[noreturn]] void StopOnCategoryFault(const char16_t* format, uint64_t size) {
    LogFormat(format, static_cast<long long>(size));
    char narrow[256];
    QvUtf16ToUtf8(format, narrow, sizeof(narrow));
    std::fprintf(stderr, "%s (%llu)\n", narrow, static_cast<unsigned long long>(size));
    ExitProcess(static_cast<UINT>(-1));
}

// ============================================================================================
// TLSF lists
// ============================================================================================
// Any size of at least 1 (a damaged tag's size, in the check).
inline void MapSize(uint64_t size, int* fli, int* sli) {
    int fl = HighestBit(size);
    *fli = fl;
    *sli = fl >= HEAP_SECOND_LEVEL_BITS
        ? static_cast<int>((size >> (fl - HEAP_SECOND_LEVEL_BITS)) & (HEAP_SECOND_LEVEL_COUNT - 1))
        : 0;
}
// A piece size: never below HEAP_MIN_PIECE_SIZE, so it always has five bits below its top bit.
QV_HEAP_HOT void MapPieceSize(uint64_t size, int* fli, int* sli) {
    int fl = HighestBit(size);
    *fli = fl;
    *sli = static_cast<int>((size >> (fl - HEAP_SECOND_LEVEL_BITS)) & (HEAP_SECOND_LEVEL_COUNT - 1));
}
static_assert(HEAP_MIN_PIECE_SIZE >= (1u << HEAP_SECOND_LEVEL_BITS), "piece sizes have a second level");

// Links a free tag into the list of its size class (no counters).
void LinkFree(Heap* heap, MemTag* tag) {
    int fl, sl;
    MapPieceSize(tag->size, &fl, &sl);
    tag->fli = static_cast<uint8_t>(fl);
    tag->sli = static_cast<uint8_t>(sl);
    MemTag* head = heap->freeLists[fl][sl];
    tag->listPrev = nullptr;
    tag->listNext = head;
    if (head) head->listPrev = tag;
    heap->freeLists[fl][sl] = tag;
    heap->secondLevelBitmap[fl] |= 1u << sl;
    heap->firstLevelBitmap |= 1ull << fl;
}

void UnlinkFree(Heap* heap, MemTag* tag) {
    int fl = tag->fli, sl = tag->sli;
    if (tag->listPrev) tag->listPrev->listNext = tag->listNext;
    else heap->freeLists[fl][sl] = tag->listNext;
    if (tag->listNext) tag->listNext->listPrev = tag->listPrev;
    if (!heap->freeLists[fl][sl]) {
        heap->secondLevelBitmap[fl] &= ~(1u << sl);
        if (!heap->secondLevelBitmap[fl]) heap->firstLevelBitmap &= ~(1ull << fl);
    }
}

void InsertFree(Heap* heap, MemTag* tag) {
    LinkFree(heap, tag);
    heap->freeTagNum++;
    heap->totalFreeSize += static_cast<int64_t>(tag->size);
}

void RemoveFree(Heap* heap, MemTag* tag) {
    UnlinkFree(heap, tag);
    heap->freeTagNum--;
    heap->totalFreeSize -= static_cast<int64_t>(tag->size);
}

// Accounts for a listed free tag whose size changed from `oldSize`, moving it to another list
// only when its size class changed.
QV_HEAP_HOT void UpdateFreeTagSize(Heap* heap, MemTag* tag, uint64_t oldSize) {
    heap->totalFreeSize += static_cast<int64_t>(tag->size) - static_cast<int64_t>(oldSize);
    int fl, sl;
    MapPieceSize(tag->size, &fl, &sl);
    if (fl == tag->fli && sl == tag->sli) return;
    UnlinkFree(heap, tag);
    LinkFree(heap, tag);
}

void InsertUsed(Heap* heap, MemTag* tag) {
    if (heap->keepsUseList) {
        tag->listPrev = nullptr;
        tag->listNext = heap->useList;
        if (heap->useList) heap->useList->listPrev = tag;
        heap->useList = tag;
    }
    heap->useTagNum++;
    heap->totalUseSize += static_cast<int64_t>(tag->size);
    tag->memInfo->useMemTagCount++;
}

void RemoveUsed(Heap* heap, MemTag* tag, HeapMemInfo* info) {
    if (heap->keepsUseList) {
        if (tag->listPrev) tag->listPrev->listNext = tag->listNext;
        else heap->useList = tag->listNext;
        if (tag->listNext) tag->listNext->listPrev = tag->listPrev;
    }
    heap->useTagNum--;
    heap->totalUseSize -= static_cast<int64_t>(tag->size);
    info->useMemTagCount--;
}

// Marks a tag free: not in use, an empty user area right after the tag, fresh guards. Touches
// only the tag's release line, which is all a second release of the same pointer looks at.
void MarkFree(MemTag* tag) {
    tag->magicId = HEAP_MAGIC_ID;
    tag->flags &= MEMTAG_FLAGS_PLACE;
    tag->line = 0;
    tag->userSize = 0;
    tag->userOffset = static_cast<uint32_t>(HEAP_TAG_SIZE);
    FillGuard16(reinterpret_cast<uint8_t*>(tag) + HEAP_TAG_SIZE);
}

// Completes a free tag that stays a tag of its own (one merged into its predecessor does not).
void NameFreeTag(MemTag* tag) {
    std::memcpy(tag->name, "Free", 5);
    tag->userAddress = reinterpret_cast<uint8_t*>(tag) + HEAP_TAG_SIZE;
}

// A new free tag at `address` of `size` bytes following `prev` in the same block.
MemTag* MakeFreeTagAfter(Heap* heap, MemTag* prev, uintptr_t address, uint64_t size) {
    MemTag* tag = TagAt(address);
    tag->size = size;
    tag->flags = static_cast<uint8_t>(MEMTAG_FLAG_NOT_FIRST | (prev->flags & MEMTAG_FLAG_HAS_NEXT));
    tag->prev = prev;
    tag->next = prev->next;
    if (tag->flags & MEMTAG_FLAG_HAS_NEXT) tag->next->prev = tag;
    prev->next = tag;
    prev->flags |= MEMTAG_FLAG_HAS_NEXT;
    tag->heap = heap;
    tag->memInfo = prev->memInfo;
    tag->serialHigh = 0;
    tag->serialLow = 0;
    tag->time = 0;
    tag->alignShift = 0;
    tag->kind = MEMTAG_KIND_BLOCK;
    FillGuard16(tag->debugArea);
    MarkFree(tag);
    NameFreeTag(tag);
    return tag;
}

inline bool NextIsFree(const MemTag* tag) {
    return (tag->flags & MEMTAG_FLAG_HAS_NEXT) && !(tag->next->flags & MEMTAG_FLAG_IN_USE);
}
// Read from the tag's own flags, so that releasing a block next to a used one never touches it.
inline bool PrevIsFree(const MemTag* tag) { return (tag->flags & MEMTAG_FLAG_PREV_FREE) != 0; }

// Tells the tag after `tag` (when there is one) whether `tag` is free.
inline void MarkNextPrevFree(MemTag* tag, bool isFree) {
    if (!(tag->flags & MEMTAG_FLAG_HAS_NEXT)) return;
    if (isFree) tag->next->flags |= MEMTAG_FLAG_PREV_FREE;
    else tag->next->flags &= static_cast<uint8_t>(~MEMTAG_FLAG_PREV_FREE);
}

// Joins the tag after `tag` into it: size, address links and the has-next flag (no lists).
void JoinNextTag(MemTag* tag) {
    MemTag* next = tag->next;
    tag->size += next->size;
    tag->flags = static_cast<uint8_t>((tag->flags & ~MEMTAG_FLAG_HAS_NEXT) | (next->flags & MEMTAG_FLAG_HAS_NEXT));
    tag->next = next->next;
    if (tag->flags & MEMTAG_FLAG_HAS_NEXT) tag->next->prev = tag;
}

// Splits the bytes of a used tag beyond `keep` off as a free tag, when they are worth a tag.
void TrimUsedTag(Heap* heap, MemTag* tag, uint64_t keep) {
    uint64_t rest = tag->size - keep;
    if (rest < HEAP_MIN_PIECE_SIZE) return;
    tag->size = keep;
    heap->totalUseSize -= static_cast<int64_t>(rest);
    MemTag* remainder = MakeFreeTagAfter(heap, tag, Address(tag) + keep, rest);
    if (NextIsFree(remainder)) {
        RemoveFree(heap, remainder->next);
        JoinNextTag(remainder);
    }
    MarkNextPrevFree(remainder, true);
    InsertFree(heap, remainder);
}

// Fills in a used tag for a user area of `userSize` bytes at `user`.
// `placeFlags` are the tag's neighbour bits; `alignShift` is log2 of the user area's alignment.
QV_HEAP_HOT void StampUsedTag(Heap* heap, MemTag* tag, uint8_t* user, uint64_t userSize, const char* file, int line,
                              uint8_t placeFlags, uint8_t alignShift) {
    uint32_t lineBits = line < 0 ? 0u : static_cast<uint32_t>(line) & 0x3FFFFu;
    uint16_t nameTail = CopyTagName(&heap->names, tag, file);
    uint32_t serial = heap->tagSerial;
    heap->tagSerial = (serial + 1) & HEAP_SERIAL_MASK;
    StoreSerialWord(tag, nameTail, serial);
    StoreMagicWord(tag, static_cast<uint8_t>(placeFlags | MEMTAG_FLAG_IN_USE | (lineBits >> 16)), alignShift);
    uint32_t offset = static_cast<uint32_t>(user - reinterpret_cast<uint8_t*>(tag));
    // userOffset is the last field of the tag, so for a user area right after it this one word
    // also stores the distance in front of the user area.
    StoreTimeWord(tag, heap->time, static_cast<uint16_t>(lineBits), offset);
    if (offset != HEAP_TAG_SIZE) std::memcpy(user - sizeof(uint32_t), &offset, sizeof(offset));
    tag->userAddress = user;
    tag->userSize = userSize;
    FillUserGuard(user, userSize);
}

// ============================================================================================
// system blocks
// ============================================================================================
uint64_t PageSize() {
    static uint64_t pageSize = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return static_cast<uint64_t>(info.dwPageSize ? info.dwPageSize : 4096);
    }();
    return pageSize;
}

int ObtainSystemBlock(uint64_t size, HeapSystemBlock* block) {
    // Large pages where the system offers them on request: a heap of many blocks spread over
    // tens of megabytes otherwise spends a page-table walk on most of the tags it touches. A
    // block of whole large pages is placed on a large-page boundary, so none of it is left to
    // small pages. Only a hint; the block is as usable without it.
    uint64_t granule = size >= kLargePageSize ? kLargePageSize : PageSize();
    uint64_t mapped = AlignUp(size, granule);
    const DWORD largePages = granule == kLargePageSize ? MEM_LARGE_PAGES : 0;
    void* address = VirtualAlloc(nullptr, static_cast<SIZE_T>(mapped), MEM_COMMIT | MEM_RESERVE | largePages, PAGE_READWRITE);
    if (!address) return -1;
    std::memset(block, 0, sizeof(*block));
    block->address = address;
    // The mapping is page-granular: the real size is the request rounded up to whole pages
    // (large ones for a large block), all of it the heap's to use.
    block->size = mapped;
    return 0;
}
int ReleaseSystemBlock(HeapSystemBlock* block) { return VirtualFree(block->address, 0, MEM_RELEASE) ? 0 : -1; }
void* SystemBlockAddress(const HeapSystemBlock* block) { return block->address; }
uint64_t SystemBlockSize(const HeapSystemBlock* block) { return block->size; }

// Makes room in the range table for `count` blocks; 0, or -1 when the system has no memory.
int ReserveRanges(Heap* heap, int count) {
    if (count <= heap->rangeCapacity) return 0;
    int capacity = heap->rangeCapacity ? heap->rangeCapacity * 2 : static_cast<int>(PageSize() / sizeof(HeapBlockRange));
    while (capacity < count) capacity *= 2;
    HeapSystemBlock store;
    if (heap->system.obtain(static_cast<uint64_t>(capacity) * sizeof(HeapBlockRange), &store) != 0) return -1;
    auto* ranges = static_cast<HeapBlockRange*>(heap->system.address(&store));
    if (heap->rangeCount) std::memcpy(ranges, heap->ranges, static_cast<size_t>(heap->rangeCount) * sizeof(HeapBlockRange));
    if (heap->ranges) heap->system.release(&heap->rangeStore);
    heap->ranges = ranges;
    heap->rangeStore = store;
    heap->rangeCapacity = capacity;
    return 0;
}

void RebuildRanges(Heap* heap) {
    heap->rangeCount = 0;
    heap->lastRange = 0;
    for (HeapMemInfo* info = heap->blockList; info; info = info->next) {
        HeapBlockRange& range = heap->ranges[heap->rangeCount++];
        range.start = Address(info->alignedStart);
        range.end = range.start + info->usableSize;
        range.info = info;
    }
}

// Makes a block of memory part of the heap: a HeapMemInfo at its start, one free tag after it.
int AttachBlock(Heap* heap, void* address, uint64_t size, const HeapSystemBlock* systemBlock, int automatic) {
    uintptr_t start = AlignUp(Address(address), kHeapAlignment);
    uintptr_t end = (Address(address) + size) & ~(kHeapAlignment - 1);
    uintptr_t tagStart = AlignUp(start + sizeof(HeapMemInfo), kHeapAlignment);
    if (end < tagStart || end - start < HEAP_MIN_BLOCK_SIZE || end - tagStart < HEAP_MIN_PIECE_SIZE) {
        LogFormat(automatic ? kMsgAutoBlockTooSmall : kMsgGivenBlockTooSmall, static_cast<int>(size),
                  static_cast<int>(HEAP_MIN_BLOCK_SIZE));
        return -1;
    }
    if (ReserveRanges(heap, heap->blockCount + 1) != 0) return -1;
    auto* info = reinterpret_cast<HeapMemInfo*>(start);
    std::memset(info, 0, sizeof(*info));
    info->blockAddress = address;
    info->blockSize = size;
    info->alignedStart = reinterpret_cast<uint8_t*>(tagStart);
    info->usableSize = end - tagStart;
    info->obtainedByHeap = systemBlock ? 1 : 0;
    if (systemBlock) info->systemBlock = *systemBlock;

    MemTag* tag = TagAt(tagStart);
    std::memset(tag, 0, sizeof(*tag));
    tag->size = info->usableSize;
    tag->heap = heap;
    tag->memInfo = info;
    FillGuard16(tag->debugArea);
    MarkFree(tag);
    NameFreeTag(tag);
    info->firstTag = tag;
    InsertFree(heap, tag);

    // Keep the block list in address order so that reports walk the heap in address order.
    HeapMemInfo** link = &heap->blockList;
    while (*link && Address(*link) < Address(info)) link = &(*link)->next;
    info->next = *link;
    *link = info;
    heap->blockCount++;
    RebuildRanges(heap);
    return 0;
}

// Grows the heap by a free tag whose TLSF class lies above (fl), (sl), the class of `needed`. 0 or -1.
int GrowHeap(Heap* heap, uint64_t needed, int fl, int sl) {
    if (!heap->autoGrow) return -1;
    uint64_t size = needed;
    for (;;) {
        int sizeFl, sizeSl;
        MapPieceSize(size, &sizeFl, &sizeSl);
        if (sizeFl > fl || (sizeFl == fl && sizeSl > sl)) break;
        uint64_t onePercent = size / 100;
        size += onePercent <= 0x100001 ? kGrowStep : onePercent;
    }
    // The block also carries its HeapMemInfo; the growth unit leaves room for it and for more.
    for (uint64_t unit = heap->growthUnit; unit >= kMinGrowthUnit; unit /= 2) {
        uint64_t request = size + unit;
        request = request < kGrowStep ? kGrowStep + 0x10 : ((request + 31) & ~uint64_t{15});
        HeapSystemBlock block;
        if (heap->system.obtain(request, &block) != 0) continue;
        void* address = heap->system.address(&block);
        uint64_t blockSize = heap->system.size(&block);
        if (AttachBlock(heap, address, blockSize, &block, 1) == 0) return 0;
        heap->system.release(&block);
        return -1;
    }
    return -1;
}

// The block holding `address`, or null: the block found last time, else a binary search over the
// blocks' ranges.
QV_HEAP_HOT HeapMemInfo* BlockOf(const Heap* heap, uintptr_t address) {
    if (heap->rangeCount) {
        const HeapBlockRange& last = heap->ranges[heap->lastRange];
        if (address >= last.start && address < last.end) return last.info;
    }
    int low = 0, high = heap->rangeCount;  // the answer is the last range starting at or below
    while (low < high) {
        int middle = (low + high) / 2;
        if (heap->ranges[middle].start <= address) low = middle + 1;
        else high = middle;
    }
    if (low == 0) return nullptr;
    const HeapBlockRange& range = heap->ranges[low - 1];
    if (address >= range.end) return nullptr;
    heap->lastRange = low - 1;
    return range.info;
}

// ============================================================================================
// allocation core
// ============================================================================================
// The first listed free tag whose class lies above (fl, sl), or null; stops the program when
// the tag found is smaller than `needed`, which only a damaged table can cause.
// A free tag spans two or three cache lines and a carve may read or write all of them; they are
// requested together rather than one after the other.
// The tag may be null (an empty list's end): the second address is formed as an integer so that
// no pointer arithmetic is done on null; a prefetch of any address is harmless.
QV_HEAP_HOT void PrefetchTag(const MemTag* tag) {
    __builtin_prefetch(tag, 1);
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(tag) + HEAP_TAG_SIZE - 1), 1);
}

QV_HEAP_HOT MemTag* SearchFreeLists(Heap* heap, uint64_t needed, int fl, int sl) {
    uint32_t secondMap = heap->secondLevelBitmap[fl] & (~0u << sl);
    if (secondMap) {
        MemTag* tag = heap->freeLists[fl][LowestBit(secondMap)];
        PrefetchTag(tag);
        if (tag->size < needed) StopOnCategoryFault(kMsgTlsfCategory1, tag->size);
        return tag;
    }
    uint64_t firstMap = fl + 1 < HEAP_FIRST_LEVEL_COUNT ? heap->firstLevelBitmap & (~0ull << (fl + 1)) : 0;
    if (!firstMap) return nullptr;
    int foundFl = LowestBit(firstMap);
    MemTag* tag = heap->freeLists[foundFl][LowestBit(heap->secondLevelBitmap[foundFl])];
    PrefetchTag(tag);
    if (tag->size < needed) StopOnCategoryFault(kMsgTlsfCategory2, tag->size);
    return tag;
}

__attribute__((noinline)) MemTag* GrowAndSearch(Heap* heap, uint64_t needed, int neededFl, int neededSl, int fl, int sl) {
    if (GrowHeap(heap, needed, neededFl, neededSl) != 0) return nullptr;
    return SearchFreeLists(heap, needed, fl, sl);
}

// Finds a free tag of at least `needed` bytes (still listed), growing the heap when none is
// free. Null on failure.
QV_HEAP_HOT MemTag* FindFreeTag(Heap* heap, uint64_t needed) {
    int neededFl, neededSl;
    MapPieceSize(needed, &neededFl, &neededSl);
    int fl = neededFl, sl = neededSl;
    // Round up to the next class so that every tag in the chosen list is large enough.
    if (++sl == HEAP_SECOND_LEVEL_COUNT) {
        sl = 0;
        ++fl;
    }
    if (fl >= HEAP_FIRST_LEVEL_COUNT) return nullptr;
    MemTag* tag = SearchFreeLists(heap, needed, fl, sl);
    if (__builtin_expect(tag != nullptr, 1)) return tag;
    return GrowAndSearch(heap, needed, neededFl, neededSl, fl, sl);
}

// The tag in front of a user pointer that lies in `info`'s block, or null; reads nothing outside
// the block.
MemTag* FindTagInBlock(const HeapMemInfo* info, uintptr_t user) {
    if (user & (kHeapAlignment - 1)) return nullptr;
    uintptr_t start = Address(info->alignedStart);
    if (user < start + HEAP_TAG_SIZE) return nullptr;
    uint32_t offset;
    std::memcpy(&offset, reinterpret_cast<const void*>(user - sizeof(uint32_t)), sizeof(offset));
    if (offset < HEAP_TAG_SIZE || (offset & (kHeapAlignment - 1)) || offset > user - start) return nullptr;
    return TagAt(user - offset);
}

// As FindTagInBlock for a pointer anywhere; also gives the block.
MemTag* FindTag(const Heap* heap, const void* pointer, HeapMemInfo** infoOut) {
    HeapMemInfo* info = BlockOf(heap, Address(pointer));
    if (!info) return nullptr;
    *infoOut = info;
    return FindTagInBlock(info, Address(pointer));
}

// A tag whose user area starts at `pointer`, with the offset stored in front of the user area.
inline bool IsTagOf(const MemTag* tag, const void* pointer) {
    return tag && tag->magicId == HEAP_MAGIC_ID && UserAreaOf(tag) == pointer;
}

// Starts loading what a release of `tag` writes besides the tag itself: its used-list
// neighbours and the address neighbours it may merge with, so that these misses overlap with
// the guard checks instead of following one another. The tag is not checked yet, but a prefetch
// of any address is harmless.
QV_HEAP_HOT void PrefetchReleaseNeighbours(const Heap* heap, const MemTag* tag) {
    if (heap->keepsUseList) {
        __builtin_prefetch(tag->listPrev, 1);
        __builtin_prefetch(tag->listNext, 1);
    }
    PrefetchTag(tag->next);
    if (tag->flags & MEMTAG_FLAG_PREV_FREE) {
        __builtin_prefetch(reinterpret_cast<const uint8_t*>(tag->prev) + offsetof(MemTag, magicId), 1);
    }
}

// Stops the program unless `tag` is the live tag of `pointer` with its guards intact.
QV_HEAP_HOT void CheckReleasable(MemTag* tag, const void* pointer) {
    // A piece the heap keeps for itself (a small-block page) is never the caller's to release,
    // and a slot of one is released through its page.
    if (!IsTagOf(tag, pointer) || tag->kind != MEMTAG_KIND_BLOCK || (tag->flags & MEMTAG_FLAG_SMALL)) StopOnBadPointer();
    if (!AreTagGuardsIntact(tag)) StopOnDamagedGuard(tag);
    if (!(tag->flags & MEMTAG_FLAG_IN_USE)) StopOnSecondRelease(tag);
}

MemTag* TagForRelease(const Heap* heap, void* pointer, HeapMemInfo** infoOut) {
    MemTag* tag = FindTag(heap, pointer, infoOut);
    CheckReleasable(tag, pointer);
    return tag;
}

QV_HEAP_HOT void ReleaseTag(Heap* heap, MemTag* tag, HeapMemInfo* info) {
    RemoveUsed(heap, tag, info);
    // A second release of the same pointer finds the tag with its guards as they were and the
    // in-use bit clear, whether or not the tag survives as a free tag of its own.
    tag->flags &= static_cast<uint8_t>(~MEMTAG_FLAG_IN_USE);
    if (NextIsFree(tag)) {
        RemoveFree(heap, tag->next);
        JoinNextTag(tag);
    }
    MarkNextPrevFree(tag, true);
    if (PrevIsFree(tag)) {
        // The free tag below just widens; it keeps its list unless its size class changes.
        MemTag* prev = tag->prev;
        uint64_t oldSize = prev->size;
        JoinNextTag(prev);
        UpdateFreeTagSize(heap, prev, oldSize);
        return;
    }
    MarkFree(tag);
    NameFreeTag(tag);
    InsertFree(heap, tag);
}

struct HeapLockGuard {
    Heap* heap;
    explicit HeapLockGuard(Heap* h) : heap(h) { QV_LOCK(&heap->lock); }
    ~HeapLockGuard() { QV_UNLOCK(&heap->lock); }
};

}  // namespace

// ============================================================================================
// shared tag helpers (QvHeapLocal.h)
// ============================================================================================
namespace heaptag {

uint16_t CopyTagNameSlow(HeapNameCache* cache, MemTag* tag, const char* file) {
    if (!file) {
        std::memcpy(tag->name, "NoName", 7);
    } else {
        size_t length = std::strlen(file);
        if (length < HEAP_TAG_NAME_LENGTH) {
            std::memcpy(tag->name, file, length + 1);
        } else {
            size_t offset = length - HEAP_TAG_NAME_LENGTH;
            std::memcpy(tag->name, file + offset, HEAP_TAG_NAME_LENGTH + 1);
            cache->source = file;
            cache->offset = offset;
            std::memcpy(cache->bytes, file + offset, HEAP_TAG_NAME_LENGTH + 1);
        }
    }
    uint16_t tail;
    std::memcpy(&tail, tag->name + 16, 2);
    return tail;
}

void StopOnBadPointer() { StopOnHeapFault(kMsgFreeMagic, nullptr); }
void StopOnDamagedGuard(const MemTag* tag) { StopOnHeapFault(kMsgFreeGuard, tag); }
void StopOnSecondRelease(const MemTag* tag) { StopOnHeapFault(kMsgFreeTwice, tag); }

}  // namespace heaptag

// ============================================================================================
// set-up and termination
// ============================================================================================
int InitializeHeap(Heap* heap, uint64_t growthUnit) {
    std::memset(static_cast<void*>(heap), 0, sizeof(*heap));
    heap->mode = HEAP_MODE_TLSF;
    heap->aligned = static_cast<uint32_t>(kHeapAlignment);
    heap->autoGrow = 1;
    heap->growthUnit = growthUnit;
    heap->useSeparateInfo = 0;
    heap->keepsUseList = 1;
    heap->system = {ObtainSystemBlock, ReleaseSystemBlock, SystemBlockAddress, SystemBlockSize};
    TracedCriticalSectionInit(&heap->lock);
    heap->initialised = 1;
    return 0;
}

int TerminateHeap(Heap* heap) {
    if (!heap->initialised) return -1;
    HeapMemInfo* info = heap->blockList;
    while (info) {
        HeapMemInfo* next = info->next;
        if (info->obtainedByHeap) {
            HeapSystemBlock block = info->systemBlock;
            heap->system.release(&block);
        }
        info = next;
    }
    if (heap->ranges) heap->system.release(&heap->rangeStore);
    TracedCriticalSectionDelete(&heap->lock);
    std::memset(static_cast<void*>(heap), 0, sizeof(*heap));
    return 0;
}

// ============================================================================================
// allocate, release, resize
// ============================================================================================
namespace {

// Allocation with a power-of-two alignment of at least 16; folded into its callers so that the
// common 16-byte case is compiled with the alignment as a constant.
QV_HEAP_HOT void* AllocAligned(Heap* heap, uint64_t size, uint64_t align, const char* file, int line) {
    uint64_t needed = PieceSizeFor(HEAP_TAG_SIZE + (align - kHeapAlignment), size);
    MemTag* freeTag = FindFreeTag(heap, needed);
    if (!freeTag) return nullptr;

    // The piece is carved from the top end of the free tag, so that the free tag keeps its place
    // (and usually its list); a remainder too small for a tag of its own stays with the piece.
    // The free tag's fields are read once up front: the stores below may alias them as far as
    // the compiler knows.
    uintptr_t start = Address(freeTag);
    uint64_t freeSize = freeTag->size;
    uint8_t freeFlags = freeTag->flags;
    MemTag* next = freeTag->next;
    uintptr_t end = start + freeSize;
    uintptr_t user = (end - AlignUp(size, kHeapAlignment) - HEAP_GUARD_SIZE) & ~(align - 1);
    uintptr_t tagAddress = user - HEAP_TAG_SIZE;
    // The new tag's lines, the guard, the next tag's links and the start of the user area (which
    // the caller writes first) are all written soon; start those misses now, together. A store
    // that misses would otherwise hold up the allocator lock's next atomic exchange.
    __builtin_prefetch(reinterpret_cast<const void*>(end + offsetof(MemTag, magicId)), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(tagAddress), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(tagAddress + offsetof(MemTag, magicId)), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(user), 1);
    __builtin_prefetch(reinterpret_cast<const void*>(end - HEAP_GUARD_SIZE), 1);
    MemTag* tag;
    uint8_t placeFlags;
    if (tagAddress - start >= HEAP_MIN_PIECE_SIZE) {
        tag = TagAt(tagAddress);
        HeapMemInfo* info = freeTag->memInfo;
        int freeFl = freeTag->fli, freeSl = freeTag->sli;
        uint64_t remaining = tagAddress - start;
        placeFlags = static_cast<uint8_t>(MEMTAG_FLAG_NOT_FIRST | MEMTAG_FLAG_PREV_FREE | (freeFlags & MEMTAG_FLAG_HAS_NEXT));
        tag->size = end - tagAddress;
        tag->prev = freeTag;
        tag->next = next;
        tag->heap = heap;
        tag->memInfo = info;
        FillGuard16(tag->debugArea);
        if (freeFlags & MEMTAG_FLAG_HAS_NEXT) next->prev = tag;
        freeTag->next = tag;
        freeTag->flags = static_cast<uint8_t>(freeFlags | MEMTAG_FLAG_HAS_NEXT);
        freeTag->size = remaining;
        heap->totalFreeSize -= static_cast<int64_t>(freeSize - remaining);
        // The free tag stays in its list unless its size class changed.
        int fl, sl;
        MapPieceSize(remaining, &fl, &sl);
        if (fl != freeFl || sl != freeSl) {
            UnlinkFree(heap, freeTag);
            LinkFree(heap, freeTag);
        }
    } else {
        RemoveFree(heap, freeTag);
        tag = freeTag;
        placeFlags = static_cast<uint8_t>(freeFlags & MEMTAG_FLAGS_PLACE);
        user = AlignUp(start + HEAP_TAG_SIZE, align);
    }
    // The tag after the piece no longer follows a free tag.
    if (freeFlags & MEMTAG_FLAG_HAS_NEXT) next->flags &= static_cast<uint8_t>(~MEMTAG_FLAG_PREV_FREE);
    InsertUsed(heap, tag);
    StampUsedTag(heap, tag, reinterpret_cast<uint8_t*>(user), size, file, line, placeFlags,
                 static_cast<uint8_t>(LowestBit(align)));
    return reinterpret_cast<void*>(user);
}

}  // namespace

void* HeapAllocMemoryUnlocked(Heap* heap, uint64_t size, uint32_t alignment, const char* file, int line) {
    if (size == 0) size = 1;
    if (size > kMaxRequest) return nullptr;
    if (alignment <= kHeapAlignment) return AllocAligned(heap, size, kHeapAlignment, file, line);
    if (alignment & (alignment - 1)) return nullptr;
    return AllocAligned(heap, size, alignment, file, line);
}

void* HeapAllocMemory(Heap* heap, uint64_t size, uint32_t alignment, const char* file, int line) {
    HeapLockGuard guard(heap);
    return HeapAllocMemoryUnlocked(heap, size, alignment, file, line);
}

int HeapReleaseIfOwned(Heap* heap, void* pointer, uint64_t* releasedSize) {
    HeapMemInfo* info = BlockOf(heap, Address(pointer));
    if (!info) return 0;
    MemTag* tag = FindTagInBlock(info, Address(pointer));
    if (tag) PrefetchReleaseNeighbours(heap, tag);
    CheckReleasable(tag, pointer);
    if (releasedSize) *releasedSize = tag->size;
    ReleaseTag(heap, tag, info);
    return 1;
}

int FreeMemoryUnlocked(Heap* heap, void* pointer, uint64_t* releasedSize) {
    if (pointer && !HeapReleaseIfOwned(heap, pointer, releasedSize)) StopOnBadPointer();
    return 0;
}

int FreeMemory(Heap* heap, void* pointer) {
    if (!pointer) return 0;
    HeapLockGuard guard(heap);
    return FreeMemoryUnlocked(heap, pointer, nullptr);
}

void* ReallocMemoryUnlocked(Heap* heap, void* pointer, uint64_t size, const char* file, int line,
                            uint64_t* oldPieceSize, uint64_t* newPieceSize) {
    if (!pointer) {
        void* fresh = HeapAllocMemoryUnlocked(heap, size, 0, file, line);
        if (oldPieceSize) *oldPieceSize = 0;
        if (fresh && newPieceSize) *newPieceSize = HeapTagOfOwnPointer(fresh)->size;
        return fresh;
    }
    HeapMemInfo* info = nullptr;
    MemTag* tag = TagForRelease(heap, pointer, &info);
    if (oldPieceSize) *oldPieceSize = tag->size;
    if (size == 0) size = 1;
    if (size > kMaxRequest) return nullptr;
    uint64_t userOffset = tag->userOffset;
    uint64_t needed = PieceSizeFor(userOffset, size);

    // Grow in place into a free neighbour above when that is enough.
    if (needed > tag->size && NextIsFree(tag) && tag->size + tag->next->size >= needed) {
        RemoveFree(heap, tag->next);
        heap->totalUseSize += static_cast<int64_t>(tag->next->size);
        JoinNextTag(tag);
        MarkNextPrevFree(tag, false);
    }
    if (needed <= tag->size) {
        StampUsedTag(heap, tag, UserAreaOf(tag), size, file, line, static_cast<uint8_t>(tag->flags & MEMTAG_FLAGS_PLACE),
                     tag->alignShift);
        TrimUsedTag(heap, tag, needed);
        if (newPieceSize) *newPieceSize = tag->size;
        return pointer;
    }

    void* fresh = HeapAllocMemoryUnlocked(heap, size, 1u << tag->alignShift, file, line);
    if (!fresh) return nullptr;
    std::memcpy(fresh, pointer, tag->userSize < size ? tag->userSize : size);
    ReleaseTag(heap, tag, info);
    if (newPieceSize) *newPieceSize = HeapTagOfOwnPointer(fresh)->size;
    return fresh;
}

void* ReallocMemory(Heap* heap, void* pointer, uint64_t size, const char* file, int line) {
    HeapLockGuard guard(heap);
    return ReallocMemoryUnlocked(heap, pointer, size, file, line, nullptr, nullptr);
}

// ============================================================================================
// queries
// ============================================================================================
int HeapOwnsPointer(const Heap* heap, const void* pointer) {
    return heap->initialised && BlockOf(heap, Address(pointer)) ? 1 : 0;
}

MemTag* HeapTagOfPointer(const Heap* heap, const void* pointer) {
    if (heap->smallPool) {
        if (MemTag* view = SmallSlotTagOfPointer(heap->smallPool, pointer)) return view;
    }
    HeapMemInfo* info = nullptr;
    MemTag* tag = FindTag(heap, pointer, &info);
    if (!IsTagOf(tag, pointer)) return nullptr;
    return tag;
}

uint64_t GetAllocSize(const Heap* heap, const void* pointer) {
    MemTag* tag = HeapTagOfPointer(heap, pointer);
    return tag && (tag->flags & MEMTAG_FLAG_IN_USE) ? tag->size : 0;
}

void SetHeapTime(Heap* heap, uint16_t seconds) { __atomic_store_n(&heap->time, seconds, __ATOMIC_RELAXED); }

MemTag* HeapAllocPage(Heap* heap, uint64_t size, uint8_t kind) {
    uint32_t serial = heap->tagSerial;
    void* user = HeapAllocMemoryUnlocked(heap, size, 0, __FILE__, __LINE__);
    heap->tagSerial = serial;
    if (!user) return nullptr;
    MemTag* tag = HeapTagOfOwnPointer(user);
    StoreSerialWord(tag, 0, 0);
    tag->flags |= MEMTAG_FLAG_NO_PRINT;
    tag->kind = kind;
    return tag;
}

void HeapMapSize(uint64_t size, int* fli, int* sli) { MapSize(size, fli, sli); }

// ============================================================================================
// caller-given memory
// ============================================================================================
int AddHeapMemory(Heap* heap, void* address, uint64_t size) {
    HeapLockGuard guard(heap);
    return AttachBlock(heap, address, size, nullptr, 0);
}

int SubHeapMemory(Heap* heap, HeapMemInfo* info) {
    HeapLockGuard guard(heap);
    HeapMemInfo** link = &heap->blockList;
    while (*link && *link != info) link = &(*link)->next;
    if (!*link || info->useMemTagCount != 0) return -1;
    // An unused block is one free tag (free neighbours are always merged).
    RemoveFree(heap, info->firstTag);
    *link = info->next;
    heap->blockCount--;
    RebuildRanges(heap);
    if (info->obtainedByHeap) {
        HeapSystemBlock block = info->systemBlock;
        heap->system.release(&block);
    }
    return 0;
}

// ============================================================================================
// leak report lines
// ============================================================================================
void HeapPrintTag(const MemTag* tag) {
    static const char16_t kHex[] = u"0123456789abcdef";
    char16_t data[16 * 3 + 1];
    size_t used = 0;
    uint64_t count = tag->userSize < 16 ? tag->userSize : 16;
    for (uint64_t i = 0; i < count; ++i) {
        if (i) data[used++] = u' ';
        data[used++] = kHex[tag->userAddress[i] >> 4];
        data[used++] = kHex[tag->userAddress[i] & 15];
    }
    data[used] = 0;
    int line = (tag->flags & MEMTAG_FLAG_LINE_HIGH) << 16 | tag->line;
    int serial = tag->serialHigh << 16 | tag->serialLow;
    LogFormat(u"\tsize:%10d(%10.3fkb)  user size:%10d(%10.3fkb)  time:%05d  file:%-26S  line:%-6d  ID:%-5d  addr:%016llx  data:[%s]",
              static_cast<int>(tag->size), static_cast<double>(tag->size) / 1024.0, static_cast<int>(tag->userSize),
              static_cast<double>(tag->userSize) / 1024.0, static_cast<int>(tag->time), tag->name, line, serial,
              static_cast<unsigned long long>(Address(tag->userAddress)), data);
}

void HeapDumpUsedTags(Heap* heap) {
    for (HeapMemInfo* info = heap->blockList; info; info = info->next) {
        for (MemTag* tag = info->firstTag; tag; tag = (tag->flags & MEMTAG_FLAG_HAS_NEXT) ? tag->next : nullptr) {
            if (!(tag->flags & MEMTAG_FLAG_IN_USE)) continue;
            if (tag->kind == MEMTAG_KIND_SMALL_PAGE) SmallPagePrintBlocks(tag);
            else if (!(tag->flags & MEMTAG_FLAG_NO_PRINT)) HeapPrintTag(tag);
        }
    }
}

// ============================================================================================
// consistency check
// ============================================================================================
namespace {

struct CheckState {
    Heap* heap;
    int result;
};

void CheckFail(CheckState* check, const char16_t* message) {
    LogFormat(message);
    check->result = -1;
}
template <typename... Args>
void CheckFail(CheckState* check, const char16_t* format, Args... args) {
    LogFormat(format, args...);
    check->result = -1;
}

// A tag address that can be read: 16-aligned and wholly inside one of the heap's blocks.
bool TagReadable(const Heap* heap, const MemTag* tag) {
    uintptr_t address = Address(tag);
    if (address & (kHeapAlignment - 1)) return false;
    HeapMemInfo* info = BlockOf(heap, address);
    return info && address + HEAP_TAG_SIZE <= Address(info->alignedStart) + info->usableSize;
}

// A small-block page is one used piece to the heap; its slots are checked as tags of their own.
void CheckSmallPage(CheckState* check, const MemTag* pageTag) {
    int faults = SmallPageCheck(pageTag);
    if (faults & SMALL_FAULT_MAGIC) CheckFail(check, kCheckMagic);
    if (faults & SMALL_FAULT_USER_RANGE) CheckFail(check, CheckVariant(check->heap, kCheckUserRange, kCheckUserRangeSeparate));
    if (faults & SMALL_FAULT_GUARD) CheckFail(check, kCheckDebugArea);
}

// Walks one block's address chain; adds its tags to the running counts.
void CheckBlock(CheckState* check, HeapMemInfo* info, int64_t* tagsTotal, int* useNum, int64_t* useSize,
                int* freeNum, int64_t* freeSize) {
    Heap* heap = check->heap;
    uintptr_t start = Address(info->alignedStart);
    uintptr_t end = start + info->usableSize;
    MemTag* previous = nullptr;
    MemTag* tag = info->firstTag;
    while (tag) {
        uintptr_t address = Address(tag);
        if (address < start || address + HEAP_TAG_SIZE > end) {
            CheckFail(check, CheckVariant(heap, kCheckTagRange, kCheckTagRangeSeparate));
            return;
        }
        if (address & (heap->aligned - 1)) {
            CheckFail(check, CheckVariant(heap, kCheckTagAlign, kCheckTagAlignSeparate));
            return;
        }
        if (tag->magicId != HEAP_MAGIC_ID) {
            CheckFail(check, kCheckMagic);
            return;
        }
        // The first tag has no predecessor; every other one knows its predecessor and whether it is free.
        bool previousFree = previous && !(previous->flags & MEMTAG_FLAG_IN_USE);
        bool linkWrong = previous ? (!(tag->flags & MEMTAG_FLAG_NOT_FIRST) || tag->prev != previous ||
                                     Address(previous) + previous->size != address)
                                  : (tag->flags & MEMTAG_FLAG_NOT_FIRST) != 0;
        if (linkWrong || ((tag->flags & MEMTAG_FLAG_PREV_FREE) != 0) != previousFree) {
            uintptr_t previousEnd = previous ? Address(previous) + previous->size : start;
            CheckFail(check, kCheckPrevLink, static_cast<unsigned long long>(previousEnd),
                      static_cast<unsigned long long>(address));
        }
        bool inUse = (tag->flags & MEMTAG_FLAG_IN_USE) != 0;
        uintptr_t user = Address(tag->userAddress);
        bool userInside = user == address + tag->userOffset && user >= address + HEAP_TAG_SIZE && user <= end &&
                          tag->userSize <= end - user && PieceSizeFor(user - address, tag->userSize) <= tag->size;
        if (!userInside) {
            CheckFail(check, CheckVariant(heap, kCheckUserRange, kCheckUserRangeSeparate));
        } else {
            if (user & (heap->aligned - 1)) {
                CheckFail(check, kCheckUserAlign, static_cast<unsigned long long>(user), heap->aligned);
            }
            if (!AreTagGuardsIntact(tag)) CheckFail(check, kCheckDebugArea);
            if (inUse && tag->kind == MEMTAG_KIND_SMALL_PAGE) CheckSmallPage(check, tag);
        }
        if (!inUse && previous && !(previous->flags & MEMTAG_FLAG_IN_USE)) CheckFail(check, kCheckFreeBelow);

        *tagsTotal += static_cast<int64_t>(tag->size);
        if (inUse) {
            ++*useNum;
            *useSize += static_cast<int64_t>(tag->size);
        } else {
            ++*freeNum;
            *freeSize += static_cast<int64_t>(tag->size);
        }
        if (!(tag->flags & MEMTAG_FLAG_HAS_NEXT)) return;
        if (tag->size < HEAP_MIN_PIECE_SIZE - HEAP_GUARD_SIZE || tag->next != TagAt(address + tag->size)) {
            CheckFail(check, kCheckNextLink, static_cast<unsigned long long>(Address(tag->next)),
                      static_cast<unsigned long long>(address + tag->size));
            return;
        }
        if (!TagReadable(heap, tag->next)) {
            CheckFail(check, CheckVariant(heap, kCheckTagRange, kCheckTagRangeSeparate));
            return;
        }
        if (!inUse && !(tag->next->flags & MEMTAG_FLAG_IN_USE)) CheckFail(check, kCheckFreeAbove);
        previous = tag;
        tag = tag->next;
    }
}

}  // namespace

int HeapErrorCheckUnlocked(Heap* heap) {
    CheckState check{heap, 0};
    int64_t blocksTotal = 0, tagsTotal = 0, walkUseSize = 0, walkFreeSize = 0;
    int walkUseNum = 0, walkFreeNum = 0;
    int blocks = 0;
    for (HeapMemInfo* info = heap->blockList; info && blocks <= heap->blockCount; info = info->next, ++blocks) {
        blocksTotal += static_cast<int64_t>(info->usableSize);
        CheckBlock(&check, info, &tagsTotal, &walkUseNum, &walkUseSize, &walkFreeNum, &walkFreeSize);
    }
    if (blocksTotal != heap->totalUseSize + heap->totalFreeSize) {
        CheckFail(&check, kCheckTotalVsCounters, static_cast<long long>(blocksTotal),
                  static_cast<long long>(heap->totalUseSize + heap->totalFreeSize));
    }
    if (blocksTotal != tagsTotal) {
        CheckFail(&check, kCheckTotalVsTags, static_cast<long long>(blocksTotal), static_cast<long long>(tagsTotal));
    }
    // A damaged list could loop: no list may hold more tags than the blocks do.
    const int limit = walkUseNum + walkFreeNum + 1;

    // ---- the used list (a heap without one is checked by the walk of its blocks alone) ----
    int useNum = heap->keepsUseList ? 0 : walkUseNum;
    int64_t useSize = heap->keepsUseList ? 0 : walkUseSize;
    for (MemTag* tag = heap->keepsUseList ? heap->useList : nullptr; tag && useNum < limit; tag = tag->listNext) {
        if (!TagReadable(heap, tag)) {
            CheckFail(&check, CheckVariant(heap, kCheckTagRange, kCheckTagRangeSeparate));
            break;
        }
        if (tag->magicId != HEAP_MAGIC_ID) {
            CheckFail(&check, kCheckMagic);
            break;
        }
        if (!(tag->flags & MEMTAG_FLAG_IN_USE)) CheckFail(&check, kCheckFreeInUseList);
        ++useNum;
        useSize += static_cast<int64_t>(tag->size);
    }
    if (useNum != heap->useTagNum || walkUseNum != heap->useTagNum) {
        CheckFail(&check, kCheckUseCount, useNum != heap->useTagNum ? useNum : walkUseNum, heap->useTagNum);
    }
    if (useSize != heap->totalUseSize || walkUseSize != heap->totalUseSize) {
        CheckFail(&check, kCheckUseSize, static_cast<long long>(useSize != heap->totalUseSize ? useSize : walkUseSize),
                  static_cast<long long>(heap->totalUseSize));
    }

    // ---- the TLSF tables and free lists ----
    int freeNum = 0;
    int64_t freeSize = 0;
    for (int i = 0; i < HEAP_FIRST_LEVEL_COUNT; ++i) {
        for (int j = 0; j < HEAP_SECOND_LEVEL_COUNT; ++j) {
            MemTag* head = heap->freeLists[i][j];
            bool bit = (heap->secondLevelBitmap[i] >> j) & 1u;
            if ((head != nullptr) != bit) CheckFail(&check, kCheckTlsfSecondTable);
            for (MemTag* tag = head; tag && freeNum < limit; tag = tag->listNext) {
                if (!TagReadable(heap, tag)) {
                    CheckFail(&check, CheckVariant(heap, kCheckTagRange, kCheckTagRangeSeparate));
                    break;
                }
                if (tag->magicId != HEAP_MAGIC_ID) {
                    CheckFail(&check, kCheckMagic);
                    break;
                }
                if (tag->flags & MEMTAG_FLAG_IN_USE) CheckFail(&check, kCheckTlsfUsedInFree);
                int msb, sli;
                MapSize(tag->size ? tag->size : 1, &msb, &sli);
                if (msb != i || sli != j) CheckFail(&check, kCheckTlsfSize, msb, i, sli, j);
                if (tag->fli != msb || tag->sli != sli) {
                    CheckFail(&check, kCheckTlsfCategory, static_cast<int>(tag->fli), msb, static_cast<int>(tag->sli), sli);
                }
                ++freeNum;
                freeSize += static_cast<int64_t>(tag->size);
            }
        }
        bool firstBit = (heap->firstLevelBitmap >> i) & 1u;
        if ((heap->secondLevelBitmap[i] != 0) != firstBit) CheckFail(&check, kCheckTlsfFirstTable);
    }
    if (freeNum != heap->freeTagNum || walkFreeNum != heap->freeTagNum) {
        CheckFail(&check, kCheckFreeCount, freeNum != heap->freeTagNum ? freeNum : walkFreeNum, heap->freeTagNum);
    }
    if (freeSize != heap->totalFreeSize || walkFreeSize != heap->totalFreeSize) {
        CheckFail(&check, kCheckFreeSize, static_cast<long long>(freeSize != heap->totalFreeSize ? freeSize : walkFreeSize),
                  static_cast<long long>(heap->totalFreeSize));
    }
    return check.result;
}

int HeapErrorCheck(Heap* heap) {
    HeapLockGuard guard(heap);
    return HeapErrorCheckUnlocked(heap);
}
