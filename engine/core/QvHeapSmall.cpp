// Small-block pages: carving, the page map, the pool's chains of free slots, and the report and
// check of a page's slots.
#include "engine/core/QvHeapSmallLocal.h"

#include <cstring>

#include "platform/win32/QvKernel.h"

using namespace heaptag;

namespace {

// ============================================================================================
// page map
// ============================================================================================
constexpr size_t kMapRootBytes = sizeof(SmallPageMapEntry*) << SMALL_MAP_ROOT_BITS;
// A leaf has 2^16 entries of 65536 address bytes each, so it spans 4 GiB, and the root's 2^16 leaf
// pointers reach 48-bit addresses.
constexpr size_t kMapLeafBytes = sizeof(SmallPageMapEntry) << SMALL_MAP_LEAF_BITS;

// The map entry of the granule holding `address`, making its leaf (and the root) on first use;
// null when the system has no memory for them.
SmallPageMapEntry* MapEntryFor(SmallPool* pool, uintptr_t address) {
    if (!pool->map) {
        auto* root = static_cast<SmallPageMapEntry**>(VirtualAlloc(nullptr, kMapRootBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!root) return nullptr;
        // VirtualAlloc hands out zeroed memory, so an unused root slot reads as null. The release
        // store pairs with the acquire load in SmallPageOf, which may run without the pool's lock.
        __atomic_store_n(&pool->map, root, __ATOMIC_RELEASE);
    }
    // A reference, so that the store below fills the root slot itself. The address must be below
    // 2^48 to stay inside the root; SmallPageOf turns larger ones away.
    SmallPageMapEntry*& leaf = pool->map[address >> 32];
    if (!leaf) {
        auto* fresh = static_cast<SmallPageMapEntry*>(VirtualAlloc(nullptr, kMapLeafBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!fresh) return nullptr;
        __atomic_store_n(&leaf, fresh, __ATOMIC_RELEASE);
    }
    // Address 0x123456789 uses leaf 1 (address >> 32) and entry 0x2345, the low 16 bits of address
    // >> 16.
    return &leaf[(address >> SMALL_PAGE_MAP_SHIFT) & ((1u << SMALL_MAP_LEAF_BITS) - 1)];
}

// Enters a page into the map; 0, or -1 (nothing entered) when the map cannot grow.
int MapPage(SmallPool* pool, SmallPage* page) {
    uintptr_t start = reinterpret_cast<uintptr_t>(page->pieceTag);
    // The last byte, not one past the end, so a piece ending exactly on a granule boundary does
    // not claim the next granule. A 0x10000-byte piece at 0x12340 ends at 0x2233F and touches
    // granules 1 and 2.
    uintptr_t last = start + page->pieceTag->size - 1;
    // Make every leaf first, so that a failure leaves no half-entered page.
    for (uintptr_t granule = start >> SMALL_PAGE_MAP_SHIFT; granule <= last >> SMALL_PAGE_MAP_SHIFT; ++granule) {
        if (!MapEntryFor(pool, granule << SMALL_PAGE_MAP_SHIFT)) return -1;
    }
    // MapEntryFor cannot return null from here on, because the loop above made the leaves. The
    // release store also publishes the header fields CarvePage has already filled in, which a
    // lookup reads as soon as it sees the page.
    __atomic_store_n(&MapEntryFor(pool, start)->starting, page, __ATOMIC_RELEASE);
    // Later granules get the page as `covering`, leaving `starting` free for another page that
    // begins in the same granule behind this one's end.
    for (uintptr_t granule = (start >> SMALL_PAGE_MAP_SHIFT) + 1; granule <= last >> SMALL_PAGE_MAP_SHIFT; ++granule) {
        __atomic_store_n(&MapEntryFor(pool, granule << SMALL_PAGE_MAP_SHIFT)->covering, page, __ATOMIC_RELEASE);
    }
    return 0;
}

// ============================================================================================
// carving
// ============================================================================================
// A new page of `classIndex` with every slot free and chained in address order; null when the
// heap has no memory left.
SmallPage* CarvePage(SmallPool* pool, int classIndex) {
    // The user size that makes the whole piece, with its tag and guard, come to
    // SMALL_PAGE_PIECE_SIZE.
    constexpr uint64_t kUserSize = SMALL_PAGE_PIECE_SIZE - HEAP_TAG_SIZE - HEAP_GUARD_SIZE;
    MemTag* pieceTag = HeapAllocPage(pool->heap, kUserSize, MEMTAG_KIND_SMALL_PAGE);
    if (!pieceTag) return nullptr;
    auto* page = reinterpret_cast<SmallPage*>(pieceTag->userAddress);
    std::memset(page, 0, sizeof(*page));
    uint32_t slotSize = SmallSlotSize(classIndex);
    page->magic = SMALL_PAGE_MAGIC;
    page->classIndex = static_cast<uint16_t>(classIndex);
    page->slotSize = slotSize;
    // Rounds down; a remainder too small for a whole slot stays unused behind slotsEnd.
    page->slotCount = static_cast<uint16_t>((kUserSize - sizeof(SmallPage)) / slotSize);
    page->firstSlot = reinterpret_cast<uint8_t*>(page + 1);
    page->slotsEnd = page->firstSlot + static_cast<uint64_t>(page->slotCount) * slotSize;
    page->pieceTag = pieceTag;
    // Done before the page is linked into the pool or a slot is handed out, so on failure giving
    // the piece back undoes everything. MapPage needs pieceTag and the slot bounds set by now.
    if (MapPage(pool, page) != 0) {
        FreeMemoryUnlocked(pool->heap, pieceTag->userAddress, nullptr);
        return nullptr;
    }
    for (uint8_t* slot = page->firstSlot; slot < page->slotsEnd; slot += slotSize) {
        auto* tag = reinterpret_cast<SmallTag*>(slot);
        std::memset(tag, 0, sizeof(*tag));
        std::memcpy(tag->name, "Free", 5);
        tag->flags = MEMTAG_FLAG_SMALL;
        tag->magic = SMALL_TAG_MAGIC;
        tag->classIndex = static_cast<uint8_t>(classIndex);
        FillGuard16(tag->debugArea);
        FillGuard16(slot + SMALL_TAG_SIZE);  // the guard of an empty user area
        // Slots link in address order and the last ends the chain with null; SmallPoolTakeChain
        // depends on this when it cuts the page into chains.
        tag->next = slot + slotSize < page->slotsEnd ? reinterpret_cast<SmallTag*>(slot + slotSize) : nullptr;
        SmallSlotMarkFree(tag);
    }
    // Linked only once fully carved, so a walk over the pool's pages meets no half-built one.
    page->next = pool->pages;
    pool->pages = page;
    pool->pageCount++;
    return page;
}

// Pushes a chain onto its class's stack of chains.
void PushChain(SmallPool* pool, int classIndex, SmallChain chain) {
    // Only the head slot of a chain carries nextChain and chainLength. Keeping the length there
    // lets a whole chain be popped without walking it.
    chain.head->nextChain = pool->chains[classIndex];
    chain.head->chainLength = static_cast<uint8_t>(chain.length);
    pool->chains[classIndex] = chain.head;
}

// The inverse of page->pieceTag: the page header sits at the very start of the piece's user area.
const SmallPage* PageOfTag(const MemTag* pageTag) {
    return reinterpret_cast<const SmallPage*>(pageTag->userAddress);
}

}  // namespace

// ============================================================================================
// pool
// ============================================================================================
void SmallPoolInitialize(SmallPool* pool, Heap* heap) {
    // Zeroing leaves the map, page list and chain stacks empty; the map's root is allocated when
    // the first page is carved.
    std::memset(static_cast<void*>(pool), 0, sizeof(*pool));
    pool->heap = heap;
    if (heap) heap->smallPool = pool;
}

// Must run while the heap's memory is still there, since the walk reads page headers that live in
// it, and after the last lock-free lookup, since the map is released.
void SmallPoolTerminate(SmallPool* pool) {
    for (SmallPage* page = pool->pages; page; page = page->next) {
        // User bytes of free slots may still be poisoned, and the heap will treat this memory as
        // ordinary bytes again.
        QV_HEAP_UNPOISON(page->firstSlot, page->slotsEnd - page->firstSlot);
    }
    if (pool->heap) pool->heap->smallPool = nullptr;
    if (pool->map) {
        // Leaves go before the root, which holds the only pointers to them.
        for (size_t i = 0; i < (size_t{1} << SMALL_MAP_ROOT_BITS); ++i) {
            if (pool->map[i]) VirtualFree(pool->map[i], 0, MEM_RELEASE);
        }
        VirtualFree(pool->map, 0, MEM_RELEASE);
    }
    SmallPoolInitialize(pool, nullptr);
}

// Pops the top chain of the class. Carving happens only when the stack is empty, and the caller
// must accept a chain shorter than SMALL_CHAIN_LENGTH.
SmallChain SmallPoolTakeChain(SmallPool* pool, int classIndex) {
    SmallTag* head = pool->chains[classIndex];
    if (!head) {
        SmallPage* page = CarvePage(pool, classIndex);
        if (!page) return {nullptr, 0};
        // The new page's slots are one chain in address order: cut it into chains of the usual length.
        auto* chainHead = reinterpret_cast<SmallTag*>(page->firstSlot);
        // A page of 70 slots gives chains of 32, 32 and 6. The short one is pushed last, so it is
        // the first to be taken.
        int remaining = page->slotCount;
        while (remaining > 0) {
            int length = remaining < SMALL_CHAIN_LENGTH ? remaining : SMALL_CHAIN_LENGTH;
            // The slots of a fresh page are contiguous, so the chain's last slot is found by
            // arithmetic: for 32 slots, 31 slot sizes past the head.
            auto* last = reinterpret_cast<SmallTag*>(reinterpret_cast<uint8_t*>(chainHead) + uint64_t{page->slotSize} * (length - 1));
            // Read before the link is cut, or the rest of the page would be lost. For the final
            // chain it is null and the loop ends.
            SmallTag* nextHead = last->next;
            last->next = nullptr;
            PushChain(pool, classIndex, {chainHead, length});
            chainHead = nextHead;
            remaining -= length;
        }
        head = pool->chains[classIndex];
    }
    pool->chains[classIndex] = head->nextChain;
    // The head leaves as an ordinary slot; its stack link and length mean something only while the
    // chain is in the pool.
    head->nextChain = nullptr;
    int length = head->chainLength;
    head->chainLength = 0;
    return {head, length};
}

void SmallPoolGiveChain(SmallPool* pool, int classIndex, SmallChain chain) {
    if (!chain.head || chain.length <= 0) return;
    // A short chain is topped up from the one on top of the stack, so that single releases do
    // not leave a stack of one-slot chains behind.
    SmallTag* top = pool->chains[classIndex];
    // With 20 slots on top, a chain of 10 is merged into one of 30; with 25 on top the sum would
    // be 35, so the two stay separate.
    if (top && top->chainLength + chain.length <= SMALL_CHAIN_LENGTH) {
        // The given chain must end in null. The walk is short: the top chain holds at least one
        // slot, so at most 31 are passed here.
        SmallTag* tail = chain.head;
        while (tail->next) tail = tail->next;
        // The old top is popped first, because PushChain puts the merged chain back under its new
        // head.
        pool->chains[classIndex] = top->nextChain;
        tail->next = top;
        chain.length += top->chainLength;
        // The old top is now an inner slot, so it gives up the fields that only a head carries.
        top->nextChain = nullptr;
        top->chainLength = 0;
    }
    PushChain(pool, classIndex, chain);
}

// ============================================================================================
// slots as tags
// ============================================================================================
uint16_t SmallSlotNameSlow(SmallTag* tag, const char* file, HeapNameCache* names) {
    // The heap names a MemTag, whose name begins the record as here.
    return CopyTagNameSlow(names, reinterpret_cast<MemTag*>(tag), file);
}

// Builds a MemTag copy of a slot's compact tag, so that the heap's printing and fault code can
// handle it. Changes to the view do not reach the slot.
void SmallSlotAsTag(const SmallTag* tag, MemTag* view) {
    std::memset(static_cast<void*>(view), 0, sizeof(*view));
    std::memcpy(view->name, tag->name, sizeof(view->name));
    view->serialLow = tag->serialLow;
    view->serialHigh = tag->serialHigh;
    // The view gets the heap's magic whatever the slot's own magic holds, so a caller that doubts
    // the slot must test it beforehand.
    view->magicId = HEAP_MAGIC_ID;
    view->flags = tag->flags;
    // A shift of 4 stands for 16-byte alignment.
    view->alignShift = 4;
    view->size = SmallChargedSize(tag->userSize);
    view->userSize = tag->userSize;
    // Points at the real block, not behind the copy. Code given a view must use this address, as
    // UserAreaOf would count userOffset from the view itself.
    view->userAddress = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(tag + 1));
    std::memcpy(view->debugArea, tag->debugArea, sizeof(view->debugArea));
    view->time = tag->time;
    view->line = tag->line;
    view->userOffset = static_cast<uint32_t>(HEAP_TAG_SIZE);
}

MemTag* SmallSlotTagOfPointer(const SmallPool* pool, const void* pointer) {
    SmallPage* page = SmallPageOf(pool, pointer);
    if (!page) return nullptr;
    auto* user = static_cast<const uint8_t*>(pointer);
    // A user area starts a whole number of slots plus one tag past firstSlot. Distance slotSize +
    // SMALL_TAG_SIZE leaves remainder 0 and is slot 1; one byte further leaves 1 and is refused.
    if ((static_cast<uint64_t>(user - page->firstSlot) - SMALL_TAG_SIZE) % page->slotSize != 0) return nullptr;
    // One view per thread: the next call on the same thread overwrites the result, so copy it if
    // it must last. Free slots get a view too.
    thread_local MemTag view;
    SmallSlotAsTag(SmallTagOf(const_cast<void*>(pointer)), &view);
    return &view;
}

// Works out why a release was refused and stops the program. It does not look at the in-use flag,
// so it may be called only after a release has failed its checks.
void SmallSlotReleaseFault(const SmallPage* page, void* pointer) {
    auto* user = static_cast<uint8_t*>(pointer);
    uint64_t offset = static_cast<uint64_t>(user - page->firstSlot) - SMALL_TAG_SIZE;
    SmallTag* tag = SmallTagOf(pointer);
    // Tested first, because the tag's other fields mean nothing unless the pointer really is a
    // slot's user area of this page's class.
    if (offset % page->slotSize != 0 || tag->magic != SMALL_TAG_MAGIC || tag->classIndex != page->classIndex) {
        StopOnBadPointer();
    }
    MemTag view;
    // The size is tested before the guards, since the trailing guard is located through it and a
    // damaged size could lead outside the slot.
    if (tag->userSize > SmallClassCapacity(page->classIndex) || !SmallSlotGuardsIntact(tag)) {
        SmallSlotAsTag(tag, &view);
        StopOnDamagedGuard(&view);
    }
    QV_HEAP_UNPOISON(user, tag->userSize);  // the message shows the block's first bytes
    SmallSlotAsTag(tag, &view);
    // Reached by elimination: the pointer, tag, size and guards are all sound, which leaves a
    // block that was already released.
    StopOnSecondRelease(&view);
}

// ============================================================================================
// report and check
// ============================================================================================
void SmallPagePrintBlocks(const MemTag* pageTag) {
    const SmallPage* page = PageOfTag(pageTag);
    // Without the page magic the slot bounds cannot be relied on, so nothing is printed;
    // SmallPageCheck is what reports such a page.
    if (page->magic != SMALL_PAGE_MAGIC) return;
    for (const uint8_t* slot = page->firstSlot; slot < page->slotsEnd; slot += page->slotSize) {
        auto* tag = reinterpret_cast<const SmallTag*>(slot);
        if (!(tag->flags & MEMTAG_FLAG_IN_USE) || (tag->flags & MEMTAG_FLAG_NO_PRINT)) continue;
        MemTag view;
        SmallSlotAsTag(tag, &view);
        HeapPrintTag(&view);
    }
}

int SmallPageCheck(const MemTag* pageTag) {
    const SmallPage* page = PageOfTag(pageTag);
    uint64_t room = pageTag->userSize;
    // The order matters: classIndex is range-checked before SmallSlotSize uses it, and the
    // matching slotSize, which cannot be zero, keeps the slot loop moving forward.
    if (page->magic != SMALL_PAGE_MAGIC || page->pieceTag != pageTag || page->classIndex >= SMALL_CLASS_COUNT ||
        page->slotSize != SmallSlotSize(page->classIndex) || page->firstSlot != reinterpret_cast<const uint8_t*>(page + 1) ||
        sizeof(SmallPage) + uint64_t{page->slotCount} * page->slotSize > room ||
        page->slotsEnd != page->firstSlot + uint64_t{page->slotCount} * page->slotSize) {
        return SMALL_FAULT_MAGIC;  // the slots cannot be found without a sound header
    }
    int faults = 0;
    uint64_t capacity = SmallClassCapacity(page->classIndex);
    for (const uint8_t* slot = page->firstSlot; slot < page->slotsEnd; slot += page->slotSize) {
        auto* tag = reinterpret_cast<const SmallTag*>(slot);
        if (tag->magic != SMALL_TAG_MAGIC || !(tag->flags & MEMTAG_FLAG_SMALL) || tag->classIndex != page->classIndex) {
            faults |= SMALL_FAULT_MAGIC;
            // The rest of this tag is not worth reading, but the next slot is still found, because
            // the step comes from the page header.
            continue;
        }
        // Class 2 holds (2 + 1) * 16 = 48 bytes, so a size of 49 is a fault. Its guards are then
        // skipped, as their place depends on the size.
        if (tag->userSize > capacity) {
            faults |= SMALL_FAULT_USER_RANGE;
            continue;
        }
        // Faults add up over the page: one slot with a bad magic and another with a bad guard give
        // 1 | 2 = 3.
        if (!SmallSlotGuardsIntact(tag)) faults |= SMALL_FAULT_GUARD;
    }
    return faults;
}
