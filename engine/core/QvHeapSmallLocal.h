// Small blocks: requests of up to SMALL_BLOCK_LIMIT bytes live in fixed-size slots of 64 KiB pages
// carved from the small heap, one size class per page: every multiple of 16 bytes up to 512, then
// eight classes per doubling up to 4 KiB (a block wastes at most an eighth of its size there). A slot is a
// SmallTag, the user area and its 16-byte guard. The SmallTag keeps everything a MemTag tracks
// (owner's name and line, serial number, time, user size, a debug area of 0xAA) and drops what
// only pieces of the TLSF heap need (address and list links, heap and block pointers, TLSF
// indices), so that a 64-byte block takes 144 bytes instead of 208. For the heap's reports and
// checks a slot is shown as the MemTag it would have had, of the size it would have been charged
// as a piece of its own (SmallSlotAsTag), so that the leak report reads as before.
//
// Free slots are chained through their tags, so no list holds the live ones: the leak report and
// the check walk the pages. A page map (address -> page) tells without a lock whether a pointer
// is a slot. The pool itself is not locked: its owner (the tracked allocator) serialises it.
// Private to engine/core's heap and tracked-memory files and their tests.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/core/QvHeap.h"
#include "engine/core/QvHeapLocal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QV_HEAP_POISON(address, size) ASAN_POISON_MEMORY_REGION((address), (size))
#define QV_HEAP_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION((address), (size))
#else
#define QV_HEAP_POISON(address, size) ((void)(address), (void)(size))
#define QV_HEAP_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// ============================================================================================
// layout
// ============================================================================================
constexpr uint64_t SMALL_BLOCK_LIMIT = 4096;                // larger requests go to the TLSF heap
constexpr uint64_t SMALL_FINE_LIMIT = 512;                  // classes every 16 bytes up to here
constexpr int SMALL_FINE_CLASS_COUNT = static_cast<int>(SMALL_FINE_LIMIT / 16);
constexpr int SMALL_CLASSES_PER_DOUBLING = 8;               // above SMALL_FINE_LIMIT
constexpr int SMALL_CLASS_COUNT = SMALL_FINE_CLASS_COUNT + 3 * SMALL_CLASSES_PER_DOUBLING;  // 512 -> 4096
constexpr uint64_t SMALL_PAGE_PIECE_SIZE = 0x10000;          // a page's piece, tag and guard included
constexpr int SMALL_PAGE_MAP_SHIFT = 16;                    // the page map's granule: one piece size
constexpr uint32_t SMALL_PAGE_MAGIC = 0x50535651u;          // "QVSP" in memory order
// Free slots travel between the pool and the threads' caches in chains of at most this many.
constexpr int SMALL_CHAIN_LENGTH = 32;
static_assert(SMALL_PAGE_PIECE_SIZE == uint64_t{1} << SMALL_PAGE_MAP_SHIFT, "at most one page starts per granule");

// The header in front of every slot's user area.
constexpr uint16_t SMALL_TAG_MAGIC = 0x5351u;               // "QS" in memory order
struct SmallTag {
    char name[HEAP_TAG_NAME_LENGTH + 1];    // as MemTag: last 17 characters of the caller's file
    uint16_t serialLow;         // 18: as MemTag, bits 0-15 of the serial number
    uint8_t serialHigh;         // 20: bits 16-23
    uint8_t flags;              // 21: MEMTAG_FLAG_IN_USE, MEMTAG_FLAG_SMALL, MEMTAG_FLAG_LINE_HIGH
    uint16_t line;              // 22: bits 0-15 of the line number
    uint16_t time;              // 24
    uint16_t userSize;          // 26: what the caller asked for (kept when the slot is released)
    uint16_t magic;             // 28: SMALL_TAG_MAGIC
    uint8_t classIndex;         // 30
    uint8_t chainLength;        // 31: a free slot heading a chain in the pool: the chain's length
    SmallTag* next;             // a free slot: the next slot of its chain or cache list
    SmallTag* nextChain;        // a free slot heading a chain in the pool: the next chain
    uint8_t debugArea[16];      // 0xAA, right before the user area
};
static_assert(sizeof(SmallTag) == 64, "the user area follows one 64-byte header");
static_assert(offsetof(SmallTag, serialLow) == offsetof(MemTag, serialLow) &&
              offsetof(SmallTag, serialHigh) == offsetof(MemTag, serialHigh), "the name and serial word as in MemTag");
constexpr size_t SMALL_TAG_SIZE = sizeof(SmallTag);

// The header at the start of a page's user area; the slots follow it.
struct SmallPage {
    uint32_t magic;
    uint16_t classIndex;
    uint16_t slotCount;
    uint32_t slotSize;          // tag, user area and guard
    uint32_t reserved;
    uint8_t* firstSlot;
    uint8_t* slotsEnd;
    MemTag* pieceTag;           // the heap piece the page is
    SmallPage* next;            // the pool's pages, newest first
    uint64_t reserved2[2];
};
static_assert(sizeof(SmallPage) == 64, "slots start one cache line into the page");

// One granule of the address space: the page whose piece starts in it, and the page whose piece
// covers its first byte.
struct SmallPageMapEntry {
    SmallPage* starting;
    SmallPage* covering;
};
constexpr int SMALL_MAP_LEAF_BITS = 32 - SMALL_PAGE_MAP_SHIFT;   // one leaf per 4 GiB
constexpr int SMALL_MAP_ROOT_BITS = 48 - 32;

struct SmallPool {
    Heap* heap;                                  // where pages come from
    SmallPageMapEntry** map;                     // root: 2^16 leaves, each 2^16 entries
    SmallPage* pages;
    int pageCount;
    // Per class, a stack of chains of free slots (linked through nextChain, each with its length).
    SmallTag* chains[SMALL_CLASS_COUNT];
};

// A run of free slots of one class linked through `next`.
struct SmallChain {
    SmallTag* head;
    int length;
};

// ============================================================================================
// pool
// ============================================================================================
// Sets up an empty pool whose pages come from `heap`.
void SmallPoolInitialize(SmallPool* pool, Heap* heap);
// Forgets every page (their memory goes back with the heap's termination) and releases the map.
void SmallPoolTerminate(SmallPool* pool);
// Takes a chain of up to SMALL_CHAIN_LENGTH free slots of `classIndex`, carving a new page when
// none is free; a chain of length 0 when the heap has no memory left.
SmallChain SmallPoolTakeChain(SmallPool* pool, int classIndex);
// Returns a chain of free slots (any length, all of `classIndex`) to the pool.
void SmallPoolGiveChain(SmallPool* pool, int classIndex, SmallChain chain);

// What a slot holds for a request of `size` bytes: 0 counts as 1.
inline uint64_t SmallRequest(uint64_t size) { return size + (size == 0); }

// The class of a request of at most SMALL_BLOCK_LIMIT bytes (0 counts as 1).
inline int SmallClassOf(uint64_t size) {
    if (__builtin_expect(size <= SMALL_FINE_LIMIT, 1)) return size ? static_cast<int>((size - 1) >> 4) : 0;
    // Above the fine classes: the doubling (512, 1024 or 2048 up), then its eighth.
    uint64_t last = size - 1;
    int doubling = 63 - __builtin_clzll(last) - 9;
    int eighth = static_cast<int>((last >> (doubling + 6)) & 7);
    return SMALL_FINE_CLASS_COUNT + doubling * SMALL_CLASSES_PER_DOUBLING + eighth;
}
// The largest request of the class.
inline uint64_t SmallClassCapacity(int classIndex) {
    if (classIndex < SMALL_FINE_CLASS_COUNT) return static_cast<uint64_t>(classIndex + 1) * 16;
    int doubling = (classIndex - SMALL_FINE_CLASS_COUNT) / SMALL_CLASSES_PER_DOUBLING;
    int eighth = (classIndex - SMALL_FINE_CLASS_COUNT) % SMALL_CLASSES_PER_DOUBLING;
    return (SMALL_FINE_LIMIT << doubling) + static_cast<uint64_t>(eighth + 1) * (64u << doubling);
}
inline uint32_t SmallSlotSize(int classIndex) {
    return static_cast<uint32_t>(SMALL_TAG_SIZE + SmallClassCapacity(classIndex) + HEAP_GUARD_SIZE);
}
// What a block of `userSize` bytes is charged (and reported as): the piece it would be in the
// heap, whatever its class (0 counts as 1).
inline uint32_t SmallChargedSize(uint64_t userSize) {
    uint64_t rounded = userSize ? (userSize + 15) & ~uint64_t{15} : 16;
    return static_cast<uint32_t>(HEAP_TAG_SIZE + rounded + HEAP_GUARD_SIZE);
}
inline SmallTag* SmallTagOf(void* pointer) {
    return reinterpret_cast<SmallTag*>(static_cast<uint8_t*>(pointer) - SMALL_TAG_SIZE);
}

// ============================================================================================
// page lookup and slots (the fast paths)
// ============================================================================================
// The page whose slots hold the address, or null. Safe without the pool's owner lock while the
// pool lives: the map only ever gains entries until termination.
QV_HEAP_HOT SmallPage* SmallPageOf(const SmallPool* pool, const void* pointer) {
    uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    SmallPageMapEntry** root = __atomic_load_n(&pool->map, __ATOMIC_ACQUIRE);
    if (!root || (address >> 48)) return nullptr;
    SmallPageMapEntry* leaf = __atomic_load_n(&root[address >> 32], __ATOMIC_ACQUIRE);
    if (!leaf) return nullptr;
    SmallPageMapEntry* entry = &leaf[(address >> SMALL_PAGE_MAP_SHIFT) & ((1u << SMALL_MAP_LEAF_BITS) - 1)];
    SmallPage* page = __atomic_load_n(&entry->starting, __ATOMIC_ACQUIRE);
    if (!page || address < reinterpret_cast<uintptr_t>(page->firstSlot)) {
        page = __atomic_load_n(&entry->covering, __ATOMIC_ACQUIRE);
        if (!page) return nullptr;
    }
    if (address < reinterpret_cast<uintptr_t>(page->firstSlot) + SMALL_TAG_SIZE ||
        address >= reinterpret_cast<uintptr_t>(page->slotsEnd)) {
        return nullptr;
    }
    return page;
}

// The guards of a slot: its debug area, and 16 bytes from the end of the user size and from its
// end rounded up to 16, as for a heap block.
QV_HEAP_HOT bool SmallSlotGuardsIntact(const SmallTag* tag) {
    using namespace heaptag;
    const uint8_t* user = reinterpret_cast<const uint8_t*>(tag + 1);
    return IsGuard16(tag->debugArea) && IsUserGuardIntact(user, tag->userSize);
}

// Stops the program with the message for what is wrong with releasing `pointer`, a pointer into
// a page's slots: not a slot's user area, a damaged guard, or a second release (checked in that
// order, as for a heap block).
[[noreturn]] void SmallSlotReleaseFault(const SmallPage* page, void* pointer);

// The slot tag of a pointer inside a page's slots, after the same checks a release of a heap
// block makes (see SmallSlotReleaseFault).
QV_HEAP_HOT SmallTag* SmallSlotForRelease(const SmallPage* page, void* pointer) {
    SmallTag* tag = SmallTagOf(pointer);
    if (tag->magic != SMALL_TAG_MAGIC || tag->classIndex != page->classIndex || !(tag->flags & MEMTAG_FLAG_IN_USE) ||
        !SmallSlotGuardsIntact(tag)) {
        SmallSlotReleaseFault(page, pointer);
    }
    return tag;
}

// The owner's name of a slot about to be stamped when `file` is the path `names` saw last;
// false (nothing written) otherwise.
QV_HEAP_HOT bool SmallSlotNameFromCache(SmallTag* tag, const char* file, const HeapNameCache* names, uint16_t* nameTail) {
    using namespace heaptag;
    if (!file || file != names->source) return false;
    TagNameBytes bytes = LoadTagName(file + names->offset);
    TagNameBytes cached = LoadTagName(names->bytes);
    if (bytes.low != cached.low || bytes.high != cached.high || bytes.tail != cached.tail) return false;
    *nameTail = StoreTagNameHead(tag->name, bytes);
    return true;
}

// Names a slot after a path not seen last time; returns the name's last two bytes.
uint16_t SmallSlotNameSlow(SmallTag* tag, const char* file, HeapNameCache* names);

// Stamps a free slot of `classIndex` (the class of `size`) whose name head is written for a block
// of `size` bytes (at least 1) and returns the user pointer. The class comes from the caller, not
// from the tag: a slot taken from a cache may not be in the processor's cache yet, and nothing
// here then waits for it to be read.
QV_HEAP_HOT void* SmallSlotStampNamed(SmallTag* tag, int classIndex, uint64_t size, int line, uint32_t serial,
                                      uint16_t time, uint16_t nameTail) {
    using namespace heaptag;
    uint8_t* user = reinterpret_cast<uint8_t*>(tag + 1);
    QV_HEAP_UNPOISON(user, SmallClassCapacity(classIndex) + HEAP_GUARD_SIZE);
    uint32_t lineBits = line < 0 ? 0u : static_cast<uint32_t>(line) & 0x3FFFFu;
    uint8_t flags = static_cast<uint8_t>(MEMTAG_FLAG_SMALL | MEMTAG_FLAG_IN_USE | (lineBits >> 16));
    // Name tail, serial number, flags and line; then time, size, magic and class (the chain
    // length of a free slot becomes 0).
    StoreWord(tag->name + 16, nameTail | uint64_t{serial & HEAP_SERIAL_MASK} << 16 | uint64_t{flags} << 40 |
                                  uint64_t{lineBits & 0xFFFFu} << 48);
    StoreWord(&tag->time, time | size << 16 | uint64_t{SMALL_TAG_MAGIC} << 32 | uint64_t(classIndex) << 48);
    FillUserGuard(user, size);
    return user;
}

// Stamps a free slot for a block of `size` bytes (at most its class's capacity; 0 counts as 1)
// and returns the user pointer.
inline void* SmallSlotStamp(SmallTag* tag, uint64_t size, const char* file, int line, uint32_t serial, uint16_t time,
                            HeapNameCache* names) {
    uint16_t nameTail;
    if (!SmallSlotNameFromCache(tag, file, names, &nameTail)) nameTail = SmallSlotNameSlow(tag, file, names);
    uint64_t request = SmallRequest(size);
    return SmallSlotStampNamed(tag, SmallClassOf(request), request, line, serial, time, nameTail);
}

// Marks a released slot free: not in use, its guards left as they were (which is all a second
// release looks at besides the flag), its user bytes poisoned for the address sanitiser.
QV_HEAP_HOT void SmallSlotMarkFree(SmallTag* tag) {
    tag->flags = MEMTAG_FLAG_SMALL;
    QV_HEAP_POISON(reinterpret_cast<uint8_t*>(tag + 1), tag->userSize);
}

// The MemTag a slot would have as a piece of its own, for the report, the messages and the
// queries: name, line, serial number, time, flags, user address and size, charged size.
void SmallSlotAsTag(const SmallTag* tag, MemTag* view);

// ============================================================================================
// report and check (called by the heap for pieces of kind MEMTAG_KIND_SMALL_PAGE)
// ============================================================================================
// Writes the leak-report line of every block in use in the page, in address order.
void SmallPagePrintBlocks(const MemTag* pageTag);

// What SmallPageCheck found wrong, as bits.
constexpr int SMALL_FAULT_MAGIC = 1;        // page header or a slot's MagicID
constexpr int SMALL_FAULT_GUARD = 2;        // a slot's debug area or guard
constexpr int SMALL_FAULT_USER_RANGE = 4;   // a slot's user address or size does not fit the slot
// Verifies the page header and every slot of the page; 0 or SMALL_FAULT_* bits.
int SmallPageCheck(const MemTag* pageTag);
// For a slot's user pointer, a copy of the MemTag it is shown as (SmallSlotAsTag), valid until
// the calling thread's next call; null for any other pointer.
MemTag* SmallSlotTagOfPointer(const SmallPool* pool, const void* pointer);

// The tracked allocator's pool (for checks and tests).
SmallPool* GetTrackedSmallPool();
