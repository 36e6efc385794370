// Small blocks: requests of up to SMALL_BLOCK_LIMIT bytes live in fixed-size slots of 64 KiB pages
// carved from the small heap, one size class (a multiple of 16 bytes) per page. Every slot is laid
// out as a heap piece of its own: a full MemTag (owner's name and line, serial number, time, user
// size, guard areas), the user area and its 16-byte guard, so that a slot's tag is found, checked,
// printed and reported exactly like any other tag, and its size is the bytes it occupies.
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
constexpr uint64_t SMALL_BLOCK_LIMIT = 512;                 // larger requests go to the TLSF heap
constexpr int SMALL_CLASS_COUNT = static_cast<int>(SMALL_BLOCK_LIMIT / 16);
constexpr uint64_t SMALL_PAGE_PIECE_SIZE = 0x10000;          // a page's piece, tag and guard included
constexpr int SMALL_PAGE_MAP_SHIFT = 16;                    // the page map's granule: one piece size
constexpr uint32_t SMALL_PAGE_MAGIC = 0x50535651u;          // "QVSP" in memory order
// Free slots travel between the pool and the threads' caches in chains of at most this many.
constexpr int SMALL_CHAIN_LENGTH = 32;
static_assert(SMALL_PAGE_PIECE_SIZE == uint64_t{1} << SMALL_PAGE_MAP_SHIFT, "at most one page starts per granule");

// The header at the start of a page's user area; the slots follow it.
struct SmallPage {
    uint32_t magic;
    uint16_t classIndex;
    uint16_t slotCount;
    uint32_t slotSize;          // tag, user area and guard
    uint32_t slotReciprocal;    // 2^32 / slotSize rounded up: slot numbers without a division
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
    // Per class, a stack of chains of free slots: each chain's first slot links the next chain
    // through `prev` and keeps its chain's length in `fli`; the slots of a chain link through
    // `next`. (A slot has no neighbours to link in address order, and these fields share the
    // cache line that a release reads anyway.)
    MemTag* chains[SMALL_CLASS_COUNT];
};

// A run of free slots of one class linked through `next`.
struct SmallChain {
    MemTag* head;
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

// The class of a request of at most SMALL_BLOCK_LIMIT bytes (0 counts as 1).
inline int SmallClassOf(uint64_t size) { return size ? static_cast<int>((size - 1) >> 4) : 0; }
inline uint64_t SmallClassCapacity(int classIndex) { return static_cast<uint64_t>(classIndex + 1) * 16; }
inline uint32_t SmallSlotSize(int classIndex) {
    return static_cast<uint32_t>(HEAP_TAG_SIZE + SmallClassCapacity(classIndex) + HEAP_GUARD_SIZE);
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
    if (address < reinterpret_cast<uintptr_t>(page->firstSlot) + HEAP_TAG_SIZE ||
        address >= reinterpret_cast<uintptr_t>(page->slotsEnd)) {
        return nullptr;
    }
    return page;
}

// The slot tag of a pointer inside a page's slots, after the same checks a release of a heap
// block makes: a pointer that is not a slot's user area, a damaged guard and a second release
// stop the program. Reads the tag's second cache line (and the guards), not its first.
QV_HEAP_HOT MemTag* SmallSlotForRelease(void* pointer) {
    // The same proof a heap block gives: the distance in front of the user area leads to a tag
    // with the magic value (and this one is a slot's).
    auto* tag = reinterpret_cast<MemTag*>(static_cast<uint8_t*>(pointer) - HEAP_TAG_SIZE);
    if (tag->userOffset != HEAP_TAG_SIZE || tag->magicId != HEAP_MAGIC_ID || !(tag->flags & MEMTAG_FLAG_SMALL)) {
        heaptag::StopOnBadPointer();
    }
    if (!heaptag::AreTagGuardsIntact(tag)) heaptag::StopOnDamagedGuard(tag);
    if (!(tag->flags & MEMTAG_FLAG_IN_USE)) {
        QV_HEAP_UNPOISON(pointer, tag->userSize);  // the message shows the block's first bytes
        heaptag::StopOnSecondRelease(tag);
    }
    return tag;
}

// The owner's name of a slot about to be stamped when `file` is the path `names` saw last;
// false (nothing written) otherwise.
QV_HEAP_HOT bool SmallSlotNameFromCache(MemTag* tag, const char* file, const HeapNameCache* names, uint16_t* nameTail) {
    using namespace heaptag;
    if (!file || file != names->source) return false;
    TagNameBytes bytes = LoadTagName(file + names->offset);
    TagNameBytes cached = LoadTagName(names->bytes);
    if (bytes.low != cached.low || bytes.high != cached.high || bytes.tail != cached.tail) return false;
    *nameTail = StoreTagNameHead(tag->name, bytes);
    return true;
}

// Stamps a free slot whose name head is written for a block of `size` bytes (1 up to its
// class's capacity) and returns the user pointer.
QV_HEAP_HOT void* SmallSlotStampNamed(MemTag* tag, uint64_t size, int line, uint32_t serial, uint16_t time,
                                      uint16_t nameTail) {
    using namespace heaptag;
    uint8_t* user = reinterpret_cast<uint8_t*>(tag) + HEAP_TAG_SIZE;
    QV_HEAP_UNPOISON(user, tag->size - HEAP_TAG_SIZE);
    uint32_t lineBits = line < 0 ? 0u : static_cast<uint32_t>(line) & 0x3FFFFu;
    StoreSerialWord(tag, nameTail, serial);
    StoreMagicWord(tag, static_cast<uint8_t>(MEMTAG_FLAG_SMALL | MEMTAG_FLAG_IN_USE | (lineBits >> 16)), 4);
    StoreTimeWord(tag, time, static_cast<uint16_t>(lineBits), static_cast<uint32_t>(HEAP_TAG_SIZE));
    tag->userSize = size;
    FillUserGuard(user, size);
    return user;
}

// Stamps a free slot for a block of `size` bytes (at most its class's capacity; 0 counts as 1)
// and returns the user pointer.
inline void* SmallSlotStamp(MemTag* tag, uint64_t size, const char* file, int line, uint32_t serial, uint16_t time,
                            HeapNameCache* names) {
    uint16_t nameTail = heaptag::CopyTagName(names, tag, file);
    return SmallSlotStampNamed(tag, size ? size : 1, line, serial, time, nameTail);
}

// Marks a released slot free: not in use, its guards left as they were (which is all a second
// release looks at), its user bytes poisoned for the address sanitiser.
QV_HEAP_HOT void SmallSlotMarkFree(MemTag* tag) {
    tag->flags = MEMTAG_FLAG_SMALL;
    QV_HEAP_POISON(reinterpret_cast<uint8_t*>(tag) + HEAP_TAG_SIZE, tag->userSize);
}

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

// The tracked allocator's pool (for checks and tests).
SmallPool* GetTrackedSmallPool();
