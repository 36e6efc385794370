// Tracked memory: every engine allocation carries its source file and line.
#pragma once
#include <cstddef>
#include <cstdint>

// Returns a 16-byte aligned block of at least `size` bytes (0 counts as 1), or null after
// logging the leak report and checking the heaps.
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
// Number of live blocks and their total size.
int64_t GetTrackedAllocCount();
int64_t GetTrackedAllocTotal();
// Once per frame from the message pump: stamps new blocks with the time in seconds.
void TrackedMemoryTick();
// Releases both heaps (the last step of shutdown, after the leak report).
void TerminateTrackedMemory();

#define QV_ALLOC(size) TrackedAlloc((size), __FILE__, __LINE__)
#define QV_CALLOC(size) TrackedCalloc((size), __FILE__, __LINE__)
#define QV_REALLOC(pointer, size) TrackedRealloc((pointer), (size), __FILE__, __LINE__)
#define QV_FREE(pointer) TrackedFree(pointer)
