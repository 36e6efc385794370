// Temporary pass-through until the engine heap lands: counts blocks so the report is honest.
#include "engine/core/QvMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
struct PassThroughHeader { size_t size; size_t pad; };
std::atomic<int64_t> g_count{0};
std::atomic<int64_t> g_total{0};
}  // namespace

void* TrackedAlloc(size_t size, const char*, int) {
    if (size == 0) size = 1;
    auto* header = static_cast<PassThroughHeader*>(std::malloc(sizeof(PassThroughHeader) + size));
    if (!header) return nullptr;
    header->size = size;
    g_count++;
    g_total += static_cast<int64_t>(size);
    return header + 1;
}

void* TrackedCalloc(size_t size, const char* file, int line) {
    void* p = TrackedAlloc(size, file, line);
    if (p) std::memset(p, 0, size ? size : 1);
    return p;
}

void* TrackedRealloc(void* pointer, size_t size, const char* file, int line) {
    if (!pointer) return TrackedAlloc(size, file, line);
    auto* old = static_cast<PassThroughHeader*>(pointer) - 1;
    void* fresh = TrackedAlloc(size, file, line);
    if (!fresh) return nullptr;
    std::memcpy(fresh, pointer, old->size < size ? old->size : size);
    TrackedFree(pointer);
    return fresh;
}

int TrackedFree(void* pointer) {
    if (!pointer) return 0;
    auto* header = static_cast<PassThroughHeader*>(pointer) - 1;
    g_count--;
    g_total -= static_cast<int64_t>(header->size);
    std::free(header);
    return 0;
}

void DumpTrackedAllocations() {}
int CheckTrackedHeaps() { return 0; }
int64_t GetTrackedAllocCount() { return g_count; }
int64_t GetTrackedAllocTotal() { return g_total; }
void TrackedMemoryTick() {}
void TerminateTrackedMemory() {}
