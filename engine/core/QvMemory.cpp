// The tracked allocator: two engine heaps (small requests and large ones) behind one lock, with
// running totals and the leak report; and the memory-area list on top of it.
#include "engine/core/QvMemory.h"

#include <atomic>
#include <cstring>

#include "engine/core/QvClock.h"
#include "engine/core/QvHeap.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvThread.h"

namespace {

// ============================================================================================
// state
// ============================================================================================
constexpr size_t kSmallHeapLimit = 0x10000;         // larger requests go to the large heap
constexpr uint64_t kSmallHeapGrowthUnit = 0x400000;
constexpr uint64_t kLargeHeapGrowthUnit = 0x2000000;

// The allocator's lock: recursive (a report may allocate through the log while it is held) and
// cheap when free, because it is taken twice for every allocation and release of the engine.
// It remembers the last caller's file and line for diagnosis, like the engine's traced sections.
struct TrackedLock {
    std::atomic<uintptr_t> owner;   // the owning thread's marker, 0 when free
    int depth;                      // re-entries by the owner beyond the first
    const char* file;
    int line;
};

struct TrackedMemoryState {
    Heap smallHeap;
    Heap largeHeap;
    int64_t totalSize;
    int32_t count;
    int heapsReady;
    int reporting;          // set while an out-of-memory report runs, so that it cannot recurse
    TrackedLock lock;
};
TrackedMemoryState g_TrackedMemoryState;

// A per-thread address that identifies the calling thread without a system call.
__attribute__((tls_model("initial-exec"))) thread_local char t_threadMarker;

__attribute__((noinline)) void EnterTrackedLockContended(TrackedLock* lock, uintptr_t self) {
    for (int spins = 0;; ++spins) {
        uintptr_t expected = 0;
        if (lock->owner.load(std::memory_order_relaxed) == 0 &&
            lock->owner.compare_exchange_weak(expected, self, std::memory_order_acquire)) {
            return;
        }
        if (spins < 100) {
            __builtin_ia32_pause();
        } else {
            SleepMilliseconds(0);
        }
    }
}

void EnterTrackedLock(const char* file, int line) {
    TrackedLock* lock = &g_TrackedMemoryState.lock;
    uintptr_t self = reinterpret_cast<uintptr_t>(&t_threadMarker);
    if (lock->owner.load(std::memory_order_relaxed) == self) {
        lock->depth++;
        return;
    }
    uintptr_t expected = 0;
    if (!lock->owner.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
        EnterTrackedLockContended(lock, self);
    }
    lock->file = file;
    lock->line = line;
}

void LeaveTrackedLock() {
    TrackedLock* lock = &g_TrackedMemoryState.lock;
    if (lock->depth) {
        lock->depth--;
        return;
    }
    lock->owner.store(0, std::memory_order_release);
}

struct TrackedLockGuard {
    TrackedLockGuard(const char* file, int line) { EnterTrackedLock(file, line); }
    ~TrackedLockGuard() { LeaveTrackedLock(); }
};

uint16_t HeapTimeNow() {
    int milliseconds = GetMillisecondCount();
    return static_cast<uint16_t>(milliseconds < 0 ? 0 : milliseconds / 1000);
}

void EnsureHeaps() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    if (state.heapsReady) return;
    InitializeHeap(&state.smallHeap, kSmallHeapGrowthUnit);
    InitializeHeap(&state.largeHeap, kLargeHeapGrowthUnit);
    uint16_t now = HeapTimeNow();
    SetHeapTime(&state.smallHeap, now);
    SetHeapTime(&state.largeHeap, now);
    state.heapsReady = 1;
}

// The heap a live pointer belongs to; a pointer of neither is left to the large heap, whose
// release check reports it.
Heap* HeapOfPointer(const void* pointer) {
    TrackedMemoryState& state = g_TrackedMemoryState;
    return HeapOwnsPointer(&state.smallHeap, pointer) ? &state.smallHeap : &state.largeHeap;
}

void DumpUnlocked() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    LogText(u"\n");
    LogText(u"Alloc memory dump\n");
    if (state.heapsReady) {
        HeapDumpUsedTags(&state.smallHeap);
        HeapDumpUsedTags(&state.largeHeap);
    }
    LogFormat(u"\tTotal size:%d(%.3fkb)  Alloc num:%d", static_cast<int>(state.totalSize),
              static_cast<double>(state.totalSize) / 1024.0, static_cast<int>(state.count));
    LogText(u"\n");
}

int CheckUnlocked() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    if (!state.heapsReady) return 0;
    int small = HeapErrorCheckUnlocked(&state.smallHeap);
    int large = HeapErrorCheckUnlocked(&state.largeHeap);
    return small == 0 && large == 0 ? 0 : -1;
}

// Out of memory: list what is holding it and make sure the heaps are sound. The log may itself
// allocate, so a report never starts inside another one.
void ReportAllocationFailure() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    if (state.reporting) return;
    state.reporting = 1;
    DumpUnlocked();
    CheckUnlocked();
    state.reporting = 0;
}

}  // namespace

// ============================================================================================
// tracked calls
// ============================================================================================
void* TrackedAlloc(size_t size, const char* file, int line) {
    TrackedMemoryState& state = g_TrackedMemoryState;
    TrackedLockGuard guard(file, line);
    EnsureHeaps();
    Heap* heap = size <= kSmallHeapLimit ? &state.smallHeap : &state.largeHeap;
    void* pointer = HeapAllocMemoryUnlocked(heap, size, 0, file, line);
    if (!pointer) {
        ReportAllocationFailure();
        return nullptr;
    }
    state.totalSize += static_cast<int64_t>(HeapTagOfOwnPointer(pointer)->size);
    state.count++;
    return pointer;
}

void* TrackedCalloc(size_t size, const char* file, int line) {
    void* pointer = TrackedAlloc(size, file, line);
    if (pointer) std::memset(pointer, 0, size ? size : 1);
    return pointer;
}

void* TrackedRealloc(void* pointer, size_t size, const char* file, int line) {
    if (!pointer) return TrackedAlloc(size, file, line);
    TrackedMemoryState& state = g_TrackedMemoryState;
    TrackedLockGuard guard(file, line);
    EnsureHeaps();
    uint64_t oldSize = 0, newSize = 0;
    void* fresh = ReallocMemoryUnlocked(HeapOfPointer(pointer), pointer, size, file, line, &oldSize, &newSize);
    if (!fresh) {
        ReportAllocationFailure();
        return nullptr;
    }
    state.totalSize += static_cast<int64_t>(newSize) - static_cast<int64_t>(oldSize);
    return fresh;
}

int TrackedFree(void* pointer) {
    if (!pointer) return 0;
    TrackedMemoryState& state = g_TrackedMemoryState;
    // The tag usually sits in the 128 bytes before the block. Nothing after the lock's atomic
    // exchange starts loading before it completes, so those lines are requested first; a
    // prefetch of any address is harmless.
    const char* bytes = static_cast<const char*>(pointer);
    __builtin_prefetch(bytes - 128, 1);
    __builtin_prefetch(bytes - 64, 1);
    __builtin_prefetch(bytes - 1, 1);
    TrackedLockGuard guard(__FILE__, __LINE__);
    EnsureHeaps();
    uint64_t size = 0;
    if (!HeapReleaseIfOwned(&state.smallHeap, pointer, &size)) FreeMemoryUnlocked(&state.largeHeap, pointer, &size);
    state.totalSize -= static_cast<int64_t>(size);
    state.count--;
    return 0;
}

// ============================================================================================
// report, check, counters, time, termination
// ============================================================================================
void DumpTrackedAllocations() {
    TrackedLockGuard guard(__FILE__, __LINE__);
    DumpUnlocked();
}

int CheckTrackedHeaps() {
    TrackedLockGuard guard(__FILE__, __LINE__);
    return CheckUnlocked();
}

int64_t GetTrackedAllocCount() {
    TrackedLockGuard guard(__FILE__, __LINE__);
    return g_TrackedMemoryState.count;
}

int64_t GetTrackedAllocTotal() {
    TrackedLockGuard guard(__FILE__, __LINE__);
    return g_TrackedMemoryState.totalSize;
}

void TrackedMemoryTick() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    TrackedLockGuard guard(__FILE__, __LINE__);
    if (!state.heapsReady) return;
    uint16_t now = HeapTimeNow();
    SetHeapTime(&state.smallHeap, now);
    SetHeapTime(&state.largeHeap, now);
}

void TerminateTrackedMemory() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    TrackedLockGuard guard(__FILE__, __LINE__);
    if (!state.heapsReady) return;
    TerminateHeap(&state.smallHeap);
    TerminateHeap(&state.largeHeap);
    state.totalSize = 0;
    state.count = 0;
    state.heapsReady = 0;
}

// ============================================================================================
// memory-area list
// ============================================================================================
void* MemAreaListAdd(size_t size, MemAreaList* list, const char* file, int line) {
    void* data = MemAreaListAddUncleared(size, list, file, line);
    if (data) std::memset(data, 0, size);
    return data;
}

void* MemAreaListAddUncleared(size_t size, MemAreaList* list, const char* file, int line) {
    void* memory = size <= SIZE_MAX - sizeof(MemAreaListBlock) ? TrackedAlloc(size + sizeof(MemAreaListBlock), file, line)
                                                                : nullptr;
    if (!memory) {
        LogText(u"メモリアドレス保存データ＋実際のデータを保存するメモリ領域の確保に失敗しました\n");
        return nullptr;
    }
    auto* block = static_cast<MemAreaListBlock*>(memory);
    block->data = block + 1;
    block->newer = nullptr;
    block->older = list->newest;
    block->totalSize = static_cast<int64_t>(size) + (block->older ? block->older->totalSize : 0);
    if (block->older) block->older->newer = block;
    list->newest = block;
    return block->data;
}

void MemAreaListFreeAll(MemAreaList* list) {
    MemAreaListBlock* block = list->newest;
    while (block) {
        MemAreaListBlock* older = block->older;
        TrackedFree(block);
        block = older;
    }
    list->newest = nullptr;
}

// ============================================================================================
// heap access for checks
// ============================================================================================
Heap* GetTrackedSmallHeap() { return &g_TrackedMemoryState.smallHeap; }
Heap* GetTrackedLargeHeap() { return &g_TrackedMemoryState.largeHeap; }
