// Tracked memory: every engine allocation carries its source file and line, sits between guard
// bytes on the engine's own heap, and is listed in the leak report at shutdown.
#pragma once
#include <cstddef>
#include <cstdint>

// Returns a 16-byte aligned block of at least `size` bytes (0 counts as 1), or null after
// logging the leak report and checking the heaps. Safe from any thread, before the log is open.
void* TrackedAlloc(size_t size, const char* file, int line);
// As TrackedAlloc, zero-filled.
void* TrackedCalloc(size_t size, const char* file, int line);
// Resizes a block keeping its contents (null acts as TrackedAlloc); returns null on failure,
// leaving the old block untouched.
void* TrackedRealloc(void* pointer, size_t size, const char* file, int line);
// Releases a block; null is ignored. A pointer the heap did not hand out, a double release and
// a damaged guard stop the program with a message. Returns 0.
int TrackedFree(void* pointer);

// Writes the leak report of every live block to the log.
void DumpTrackedAllocations();
// Checks both heaps' structure and guards; returns 0, or -1 after logging what is wrong.
int CheckTrackedHeaps();
// Number of live blocks and their total size (each block's piece, tag and guards included).
int64_t GetTrackedAllocCount();
int64_t GetTrackedAllocTotal();
// Once per frame from the message pump: stamps new blocks with the time in seconds.
void TrackedMemoryTick();
// Releases both heaps (the last step of shutdown, after the leak report). Every block still
// live becomes invalid; a later allocation starts new heaps.
void TerminateTrackedMemory();

#define QV_ALLOC(size) TrackedAlloc((size), __FILE__, __LINE__)
#define QV_CALLOC(size) TrackedCalloc((size), __FILE__, __LINE__)
#define QV_REALLOC(pointer, size) TrackedRealloc((pointer), (size), __FILE__, __LINE__)
#define QV_FREE(pointer) TrackedFree(pointer)

// ============================================================================================
// memory-area list: blocks chained so that a loader can release them all at once
// ============================================================================================
// Each block starts with this 32-byte header; the caller's data follows it.
struct MemAreaListBlock {
    void* data;                     // this header + 32
    MemAreaListBlock* newer;        // null for the newest block
    MemAreaListBlock* older;
    int64_t totalSize;              // data bytes of this block and all older ones
};
static_assert(sizeof(MemAreaListBlock) == 32, "the data area follows a 32-byte header");
struct MemAreaList {
    MemAreaListBlock* newest;       // null for an empty list
};

// Adds a zero-filled data area of `size` bytes to the front of the list; returns it, or null
// (logged) when memory runs out.
void* MemAreaListAdd(size_t size, MemAreaList* list, const char* file, int line);
// The same without filling: for areas the caller overwrites whole.
void* MemAreaListAddUncleared(size_t size, MemAreaList* list, const char* file, int line);
// Releases every block of the list and leaves it empty.
void MemAreaListFreeAll(MemAreaList* list);
#define QV_MEMAREA_ADD(size, list) MemAreaListAdd((size), (list), __FILE__, __LINE__)
#define QV_MEMAREA_ADD_UNCLEARED(size, list) MemAreaListAddUncleared((size), (list), __FILE__, __LINE__)
