// The engine heap: a two-level segregated-fit (TLSF) allocator over large system blocks, with a
// tag in front of every piece (owner file and line, serial number, time) and 0xAA guard bytes.
// Private to the tracked allocator (QvMemory.cpp) and its tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/core/QvThread.h"

struct Heap;
struct HeapMemInfo;
struct SmallPool;

// ============================================================================================
// layout constants
// ============================================================================================
constexpr uint32_t HEAP_MAGIC_ID = 0x54564D51u;       // "QMVT" in memory order
constexpr int HEAP_FIRST_LEVEL_COUNT = 64;
constexpr int HEAP_SECOND_LEVEL_BITS = 5;
constexpr int HEAP_SECOND_LEVEL_COUNT = 1 << HEAP_SECOND_LEVEL_BITS;
constexpr uint8_t HEAP_GUARD_BYTE = 0xAA;
constexpr size_t HEAP_GUARD_SIZE = 16;
constexpr size_t HEAP_TAG_NAME_LENGTH = 17;
constexpr uint32_t HEAP_SERIAL_MASK = 0xFFFFFFu;       // 24-bit serial numbers

enum HeapMode { HEAP_MODE_TLSF = 1 };

// MemTag flag bits.
constexpr uint8_t MEMTAG_FLAG_LINE_HIGH = 0x03;       // bits 16-17 of the line number
constexpr uint8_t MEMTAG_FLAG_IN_USE = 0x04;
constexpr uint8_t MEMTAG_FLAG_HAS_NEXT = 0x08;        // a tag follows in the same block
constexpr uint8_t MEMTAG_FLAG_NOT_FIRST = 0x10;       // not the first tag of its block
constexpr uint8_t MEMTAG_FLAG_NO_PRINT = 0x20;        // never listed in the leak report
constexpr uint8_t MEMTAG_FLAG_PREV_FREE = 0x40;       // the tag before it in the block is free
constexpr uint8_t MEMTAG_FLAG_SMALL = 0x80;           // a slot of a small-block page (QvHeapSmallLocal.h)
// The bits that describe a tag's place among its neighbours, kept when it changes state.
constexpr uint8_t MEMTAG_FLAGS_PLACE = MEMTAG_FLAG_HAS_NEXT | MEMTAG_FLAG_NOT_FIRST | MEMTAG_FLAG_PREV_FREE;

// ============================================================================================
// records
// ============================================================================================
// The header in front of every piece, used or free. The 32-bit distance from the tag to the
// user address sits in the four bytes just before the user address, which is how a user pointer
// finds its tag. The fields are packed so that everything a release reads shares the cache line
// right before the user area; the owner's name and the list links fill the line before it.
struct MemTag {
    // ---- first line: owner and list links ----
    char name[HEAP_TAG_NAME_LENGTH + 1];   // last 17 characters of the caller's file, "Free", "NoName"
    uint16_t serialLow;         // bits 0-15 of the serial number
    uint8_t serialHigh;         // bits 16-23 (with serialLow, the 24-bit number little-endian)
    uint8_t kind;               // MEMTAG_KIND_*
    uint16_t reserved2;
    uint8_t* userAddress;
    MemTag* listPrev;           // the free list the tag sits in, or the used list if the heap keeps one
    MemTag* listNext;
    Heap* heap;
    HeapMemInfo* memInfo;
    // ---- second line: what release and merging read ----
    uint32_t magicId;
    uint8_t flags;
    uint8_t alignShift;         // log2 of the alignment the user area was given
    uint8_t fli;
    uint8_t sli;
    uint64_t size;              // bytes from this tag to the next (header, user area, guards)
    uint64_t userSize;          // what the caller asked for (0 for free tags)
    MemTag* prev;               // address order within the block
    MemTag* next;
    uint8_t debugArea[16];
    uint16_t time;              // heap time in seconds at allocation
    uint16_t line;              // bits 0-15 of the line number
    uint32_t userOffset;        // distance from the tag to the user address (alignment 16)
};
static_assert(sizeof(MemTag) == 128, "the user area of a 16-aligned piece starts right after the tag");
static_assert(offsetof(MemTag, magicId) == 64 && offsetof(MemTag, userOffset) == 124, "one cache line for release");
constexpr size_t HEAP_TAG_SIZE = sizeof(MemTag);
// The smallest piece worth keeping as a free tag: a header, a 16-byte user area and its guard.
constexpr size_t HEAP_MIN_PIECE_SIZE = HEAP_TAG_SIZE + 16 + HEAP_GUARD_SIZE;
// What a used piece holds: an allocation of its own, or a page carved into small blocks.
constexpr uint8_t MEMTAG_KIND_BLOCK = 0;
constexpr uint8_t MEMTAG_KIND_SMALL_PAGE = 1;
// The smallest system block a heap accepts.
constexpr size_t HEAP_MIN_BLOCK_SIZE = 320;

// What the system-block callback hands back about a block it obtained (32 bytes).
struct HeapSystemBlock {
    void* address;
    uint64_t size;
    uint64_t reserved[2];
};

struct HeapSystemCallbacks {
    // Obtains a block of at least `size` bytes; 0, or -1 when the system has none.
    int (*obtain)(uint64_t size, HeapSystemBlock* block);
    int (*release)(HeapSystemBlock* block);
    void* (*address)(const HeapSystemBlock* block);
    uint64_t (*size)(const HeapSystemBlock* block);
};

// One per system block, at the start of the block itself.
struct HeapMemInfo {
    void* blockAddress;
    uint64_t blockSize;
    uint8_t* alignedStart;
    uint64_t usableSize;
    MemTag* firstTag;
    int useMemTagCount;
    int obtainedByHeap;
    HeapMemInfo* next;          // the heap's blocks in address order
    HeapSystemBlock systemBlock;
};

struct HeapBlockRange {
    uintptr_t start;
    uintptr_t end;
    HeapMemInfo* info;
};

// The tag name of the last source path seen (most allocations come from a few call sites), and
// where in that path it started; re-checked against the path on every use.
struct HeapNameCache {
    const char* source;
    uint64_t offset;
    char bytes[HEAP_TAG_NAME_LENGTH + 1];
};

struct Heap {
    int initialised;
    int mode;
    uint32_t aligned;
    int autoGrow;
    uint64_t growthUnit;
    int useSeparateInfo;
    HeapSystemCallbacks system;
    int useTagNum;
    int freeTagNum;
    int64_t totalUseSize;
    int64_t totalFreeSize;
    uint32_t tagSerial;
    uint16_t time;              // read without the heap's lock by small-block stamping: set atomically
    HeapNameCache names;
    SmallPool* smallPool;       // the small-block pages carved from this heap, if any
    uint64_t firstLevelBitmap;
    uint32_t secondLevelBitmap[HEAP_FIRST_LEVEL_COUNT];
    MemTag* freeLists[HEAP_FIRST_LEVEL_COUNT][HEAP_SECOND_LEVEL_COUNT];
    MemTag* useList;
    // Whether used tags are linked into `useList`. A heap whose owner walks its blocks instead (the
    // tracked allocator) turns it off: unlinking a released tag touches two tags of blocks
    // allocated around the same time, which in a large heap are no longer cached.
    int keepsUseList;
    HeapMemInfo* blockList;
    int blockCount;
    // Every block's range in address order, in system memory of its own, so that a pointer is
    // checked by a binary search without touching the blocks.
    HeapBlockRange* ranges;
    int rangeCount;
    int rangeCapacity;
    mutable int lastRange;      // where the last lookup succeeded (a hint, not state)
    HeapSystemBlock rangeStore;
    TracedCriticalSection lock;
};

// ============================================================================================
// heap functions
// ============================================================================================
// The locked entry points take the heap's own lock; the *Unlocked forms are for a caller that
// already serialises every call on the heap (the tracked allocator, under its own lock).

// Sets up an empty heap that grows by `growthUnit` bytes at a time from the system. Returns 0.
int InitializeHeap(Heap* heap, uint64_t growthUnit);
// Returns every block the heap obtained to the system and clears the heap; -1 if not set up.
int TerminateHeap(Heap* heap);

// A user pointer aligned to max(16, alignment) with room for `size` bytes (0 counts as 1), or
// null when the system has no more memory or the alignment is not a power of two.
void* HeapAllocMemory(Heap* heap, uint64_t size, uint32_t alignment, const char* file, int line);
void* HeapAllocMemoryUnlocked(Heap* heap, uint64_t size, uint32_t alignment, const char* file, int line);
// Releases a user pointer (null is ignored) and returns 0. A pointer the heap did not hand out,
// a damaged guard or a second release stops the program with a message. `releasedSize`, when
// given, receives the piece's size as counted in the totals.
int FreeMemory(Heap* heap, void* pointer);
int FreeMemoryUnlocked(Heap* heap, void* pointer, uint64_t* releasedSize);
// A block of `size` bytes holding the old contents (the same pointer when it fits in place), or
// null with the old block untouched; null acts as an allocation. Bad pointers stop the program
// as in FreeMemory. The piece sizes before and after go to the optional out-parameters.
// Releases the pointer as FreeMemoryUnlocked when it lies inside the heap's blocks and returns
// 1; returns 0 without touching anything otherwise.
int HeapReleaseIfOwned(Heap* heap, void* pointer, uint64_t* releasedSize);
void* ReallocMemory(Heap* heap, void* pointer, uint64_t size, const char* file, int line);
void* ReallocMemoryUnlocked(Heap* heap, void* pointer, uint64_t size, const char* file, int line,
                            uint64_t* oldPieceSize, uint64_t* newPieceSize);

// 1 when the address lies inside one of the heap's blocks, else 0.
int HeapOwnsPointer(const Heap* heap, const void* pointer);
// The tag of a user pointer of this heap (used or released), or null; reads nothing outside the
// heap's blocks. For a small block, a copy of the tag it is shown as (QvHeapSmallLocal.h), valid
// until the calling thread's next call.
MemTag* HeapTagOfPointer(const Heap* heap, const void* pointer);
// The piece's size as counted in the totals (tag and guards included); 0 for a pointer that is
// not a live block of this heap.
uint64_t GetAllocSize(const Heap* heap, const void* pointer);
// The tag of a pointer just returned by this heap (no checks).
inline MemTag* HeapTagOfOwnPointer(const void* pointer) {
    uint32_t offset;
    __builtin_memcpy(&offset, static_cast<const uint8_t*>(pointer) - sizeof(uint32_t), sizeof(offset));
    return reinterpret_cast<MemTag*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(pointer)) - offset);
}

// Adds caller-owned memory to the heap; 0, or -1 (logged) when it is too small.
int AddHeapMemory(Heap* heap, void* address, uint64_t size);
// Removes a block that holds no used tag, returning it to the system when the heap obtained it;
// 0, or -1 when the block is in use or not the heap's.
int SubHeapMemory(Heap* heap, HeapMemInfo* info);

// Sets the heap's time in seconds, stamped into new tags.
void SetHeapTime(Heap* heap, uint16_t seconds);
// Verifies every tag, list, counter and TLSF table, logging each fault; 0, or -1. Never follows a
// pointer outside the heap's blocks.
int HeapErrorCheck(Heap* heap);
int HeapErrorCheckUnlocked(Heap* heap);

// A used piece of `size` bytes for the heap's own use: never printed and taking no serial number
// (so that the numbers of the blocks around it are as if it did not exist); null when the system
// has no more memory.
MemTag* HeapAllocPage(Heap* heap, uint64_t size, uint8_t kind);
// The heap time new tags are stamped with (safe without the heap's lock).
inline uint16_t GetHeapTime(const Heap* heap) { return __atomic_load_n(&heap->time, __ATOMIC_RELAXED); }

// Writes one tag's leak-report line to the log.
void HeapPrintTag(const MemTag* tag);
// Writes the leak-report line of every used, printable tag, in address order.
void HeapDumpUsedTags(Heap* heap);

// The TLSF class (first and second level) of a piece size.
void HeapMapSize(uint64_t size, int* fli, int* sli);

// The tracked allocator's two heaps (for checks and tests; take no lock of their own).
Heap* GetTrackedSmallHeap();
Heap* GetTrackedLargeHeap();
