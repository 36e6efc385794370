// The tracked allocator: two engine heaps (small requests and large ones) behind one lock, with
// running totals and the leak report; small blocks in pages of the small heap, served from
// per-thread caches without the lock; and the memory-area list on top of it.
//
// Threads. The lock serialises everything that touches the heaps and the small-block pool. A
// thread's cache (free slots per class, a run of reserved serial numbers, its share of the
// counters) is touched only by that thread, inside a "busy" section that takes no atomic
// read-modify-write. Whoever must see every block as it is (the report, the check, termination)
// holds the lock and stops the fast paths: it marks `fastPathKey` stopped, flushes every
// processor's write queue and waits until no cache is busy; a thread that finds the key not
// matching its cache takes the lock instead, and so waits.
#include "engine/core/QvMemory.h"

#include <atomic>
#include <cstring>

#include "engine/core/QvClock.h"
#include "engine/core/QvHeap.h"
#include "engine/core/QvHeapSmallLocal.h"
#include "engine/core/QvLog.h"
#include "engine/core/QvThread.h"

namespace {

// ============================================================================================
// state
// ============================================================================================
constexpr size_t kSmallHeapLimit = 0x10000;         // larger requests go to the large heap
constexpr uint64_t kSmallHeapGrowthUnit = 0x400000;
constexpr uint64_t kLargeHeapGrowthUnit = 0x2000000;
constexpr int kThreadCacheCount = 64;               // threads beyond these use the lock for small blocks too
constexpr uint32_t kSerialRun = 64;                 // serial numbers a cache reserves at a time
constexpr int kNameCacheCount = 4;                  // source paths a cache remembers the tag names of
constexpr uint32_t kFastPathsStopped = 0x80000000u;  // never part of a generation

// The allocator's lock: recursive (a report may allocate through the log while it is held) and
// cheap when free. It remembers the last caller's file and line for diagnosis, like the engine's
// traced sections.
//
// While only one thread has ever used the allocator, that thread takes the lock without an atomic
// read-modify-write: such an instruction waits for every store still in flight, and a release or
// allocation leaves several of them missing the cache. The first other thread ends this for good:
// it marks the lock as being shared, flushes every processor's write queue, waits until the first
// thread is out of the lock, as the fast-path stop does with the caches, and then marks it shared.
// Until then no other thread takes the lock: the first one may still be about to enter it alone.
struct TrackedLock {
    std::atomic<uintptr_t> owner;   // the owning thread's marker, 0 when free
    int depth;                      // re-entries by the owner beyond the first
    const char* file;
    int line;
    std::atomic<uintptr_t> soleThread;  // the first thread's marker, 0 before any use
    std::atomic<int> shared;            // kLockSole, kLockSharing or kLockShared
    std::atomic<int> soleHeld;          // the first thread holds the lock without the exchange
};

// One class of a thread's cache: the slots it hands out and takes back, and one full chain in
// reserve, so that a thread whose use of a class swings around a chain's length does not trade
// chains with the pool at every swing.
//
// The thread's share of the block count needs no work on the fast paths: an allocation takes one
// slot off the list and adds one live block, a release the other way round, so live blocks plus
// cached slots (`balance`) change only when chains move between the cache and the pool, under
// the lock. The live blocks are balance - listLength - spareLength. In a class every 16 bytes
// each is charged the same; in the wider classes, whose blocks are charged by their own size,
// the thread adds up the charges in `chargedBytes`.
struct ClassCache {
    SmallTag* list;
    SmallTag* spare;
    std::atomic<int> listLength;    // written by the thread alone, read by the counters
    int spareLength;
    int64_t balance;
};
inline int ListLength(const ClassCache& cc) { return cc.listLength.load(std::memory_order_relaxed); }
inline void SetListLength(ClassCache& cc, int length) { cc.listLength.store(length, std::memory_order_relaxed); }

struct alignas(64) ThreadCache {
    std::atomic<int> busy;          // inside a fast path
    std::atomic<int> claimed;       // a thread owns the record
    uint32_t generation;            // the heaps' generation the slots belong to
    uint32_t serialNext;            // reserved serial numbers of the small heap
    uint32_t serialLeft;
    // The page of the last slot released here, by its slots' range: most releases go to a page
    // that was just used, and this spares them the page map's dependent loads.
    uintptr_t hintStart;        // the first user address of the page
    uintptr_t hintLength;       // up to the end of its slots
    SmallPage* hintPage;
    HeapNameCache names[kNameCacheCount];
    ClassCache classes[SMALL_CLASS_COUNT];
    std::atomic<int64_t> chargedBytes;  // of the wider classes; written by the thread alone
};

// Where a cache remembers the tag name of a source path: a few call sites in different files
// alternate often, so that one remembered path would be measured again and again.
inline HeapNameCache* NamesFor(ThreadCache* cache, const char* file) {
    return &cache->names[(reinterpret_cast<uintptr_t>(file) >> 4) & (kNameCacheCount - 1)];
}

struct TrackedMemoryState {
    Heap smallHeap;
    Heap largeHeap;
    SmallPool smallPool;
    int64_t totalSize;
    int32_t count;
    int heapsReady;
    int reporting;          // set while an out-of-memory report runs, so that it cannot recurse
    std::atomic<uint32_t> generation;       // advanced when the heaps are released
    // The generation while the fast paths may run; with kFastPathsStopped added while they must
    // take the lock. A cache whose generation matches it may be used: one load decides both.
    std::atomic<uint32_t> fastPathKey;
    TrackedLock lock;
    ThreadCache caches[kThreadCacheCount];
};
TrackedMemoryState g_TrackedMemoryState;

// A per-thread address that identifies the calling thread without a system call.
__attribute__((tls_model("initial-exec"))) thread_local char t_threadMarker;
// The calling thread's cache, null until it has one (and for a thread that gets none).
__attribute__((tls_model("initial-exec"))) thread_local ThreadCache* t_cache;
__attribute__((tls_model("initial-exec"))) thread_local bool t_cacheDecided;

// ============================================================================================
// lock
// ============================================================================================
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

constexpr int kLockSole = 0;      // only the first thread has used the allocator
constexpr int kLockSharing = 1;   // another thread is ending the single-thread mode
constexpr int kLockShared = 2;    // every thread takes the lock with the exchange

// Waits until the single-thread mode has ended (the first thread is out of the lock for good).
__attribute__((noinline)) void WaitForSharedTrackedLock(TrackedLock* lock) {
    while (lock->shared.load(std::memory_order_acquire) != kLockShared) __builtin_ia32_pause();
}

// A thread other than the first one ends the lock's single-thread mode (once per process); the
// first caller becomes that first thread.
__attribute__((noinline)) void ShareTrackedLock(TrackedLock* lock, uintptr_t self) {
    uintptr_t none = 0;
    if (lock->soleThread.compare_exchange_strong(none, self, std::memory_order_relaxed)) return;
    if (none == self) return;
    int state = kLockSole;
    if (!lock->shared.compare_exchange_strong(state, kLockSharing, std::memory_order_relaxed)) {
        WaitForSharedTrackedLock(lock);   // another thread is ending it, or has
        return;
    }
    FlushProcessWriteBuffers();
    while (lock->soleHeld.load(std::memory_order_acquire)) __builtin_ia32_pause();
    lock->shared.store(kLockShared, std::memory_order_release);
}

// Takes the lock as the only thread so far; false (and not taken) once another thread came.
QV_HEAP_HOT bool EnterTrackedLockAlone(TrackedLock* lock, uintptr_t self) {
    if (lock->soleThread.load(std::memory_order_relaxed) != self) return false;
    lock->soleHeld.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (__builtin_expect(!lock->shared.load(std::memory_order_relaxed), 1)) {
        lock->owner.store(self, std::memory_order_relaxed);
        return true;
    }
    lock->soleHeld.store(0, std::memory_order_release);
    return false;
}

void EnterTrackedLock(const char* file, int line) {
    TrackedLock* lock = &g_TrackedMemoryState.lock;
    uintptr_t self = reinterpret_cast<uintptr_t>(&t_threadMarker);
    if (lock->owner.load(std::memory_order_relaxed) == self) {
        lock->depth++;
        return;
    }
    int state = lock->shared.load(std::memory_order_relaxed);
    if (state == kLockSole) {
        if (EnterTrackedLockAlone(lock, self)) {
            lock->file = file;
            lock->line = line;
            return;
        }
        ShareTrackedLock(lock, self);
        if (lock->shared.load(std::memory_order_relaxed) == kLockSole && EnterTrackedLockAlone(lock, self)) {
            lock->file = file;
            lock->line = line;
            return;
        }
    } else if (state == kLockSharing && lock->soleThread.load(std::memory_order_relaxed) != self) {
        WaitForSharedTrackedLock(lock);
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
    if (lock->soleHeld.load(std::memory_order_relaxed)) {
        lock->owner.store(0, std::memory_order_release);
        lock->soleHeld.store(0, std::memory_order_release);
        return;
    }
    lock->owner.store(0, std::memory_order_release);
}

struct TrackedLockGuard {
    TrackedLockGuard(const char* file, int line) { EnterTrackedLock(file, line); }
    ~TrackedLockGuard() { LeaveTrackedLock(); }
};

// ============================================================================================
// stopping the fast paths (under the lock)
// ============================================================================================
// A fast path announces itself with a plain store and then reads the key; the stopper changes
// the key and then reads every `busy`. The processor barrier between the stopper's store and its
// reads orders the two sides, so that either the fast path sees the new key or the stopper sees
// it busy, without a barrier on the fast path.
struct FastPathStop {
    int stopped;
    FastPathStop() : stopped(0) {
        TrackedMemoryState& state = g_TrackedMemoryState;
        uint32_t key = state.fastPathKey.load(std::memory_order_relaxed);
        if (key & kFastPathsStopped) return;  // a report inside a report
        stopped = 1;
        state.fastPathKey.store(key | kFastPathsStopped, std::memory_order_relaxed);
        FlushProcessWriteBuffers();
        for (ThreadCache& cache : state.caches) {
            if (!cache.claimed.load(std::memory_order_relaxed)) continue;
            while (cache.busy.load(std::memory_order_acquire)) __builtin_ia32_pause();
        }
    }
    ~FastPathStop() {
        TrackedMemoryState& state = g_TrackedMemoryState;
        if (stopped) state.fastPathKey.store(state.generation.load(std::memory_order_relaxed), std::memory_order_release);
    }
};

// Enters the calling thread's fast path; false (and not entered) when it must take the lock.
QV_HEAP_HOT bool EnterFastPath(ThreadCache* cache) {
    cache->busy.store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (__builtin_expect(cache->generation == g_TrackedMemoryState.fastPathKey.load(std::memory_order_relaxed), 1)) {
        return true;
    }
    cache->busy.store(0, std::memory_order_release);
    return false;
}
QV_HEAP_HOT void LeaveFastPath(ThreadCache* cache) { cache->busy.store(0, std::memory_order_release); }


// ============================================================================================
// heaps
// ============================================================================================
uint16_t HeapTimeNow() {
    int milliseconds = GetMillisecondCount();
    return static_cast<uint16_t>(milliseconds < 0 ? 0 : milliseconds / 1000);
}

void EnsureHeaps() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    if (state.heapsReady) return;
    InitializeHeap(&state.smallHeap, kSmallHeapGrowthUnit);
    InitializeHeap(&state.largeHeap, kLargeHeapGrowthUnit);
    // The report and the check walk the blocks; a used list would only cost misses.
    state.smallHeap.keepsUseList = 0;
    state.largeHeap.keepsUseList = 0;
    SmallPoolInitialize(&state.smallPool, &state.smallHeap);
    uint16_t now = HeapTimeNow();
    SetHeapTime(&state.smallHeap, now);
    SetHeapTime(&state.largeHeap, now);
    state.heapsReady = 1;
}

// The heap a live pointer that is not a small block belongs to; a pointer of neither is left to
// the large heap, whose release check reports it.
Heap* HeapOfPointer(const void* pointer) {
    TrackedMemoryState& state = g_TrackedMemoryState;
    return HeapOwnsPointer(&state.smallHeap, pointer) ? &state.smallHeap : &state.largeHeap;
}

// ============================================================================================
// thread caches (under the lock)
// ============================================================================================
// Whether a cache's slots and counters belong to the heaps that exist now.
bool CacheIsCurrent(const ThreadCache& cache) {
    TrackedMemoryState& state = g_TrackedMemoryState;
    return cache.claimed.load(std::memory_order_relaxed) && state.heapsReady &&
           cache.generation == state.generation.load(std::memory_order_relaxed);
}

// The live blocks a cache's thread accounts for in one class.
int64_t LiveInClass(const ClassCache& cc) { return cc.balance - ListLength(cc) - cc.spareLength; }

// Adds to the bytes a cache's thread accounts for in the wider classes (the thread's own record:
// no exchange needed); a class every 16 bytes needs nothing.
QV_HEAP_HOT void AddChargedBytes(ThreadCache* cache, int classIndex, int64_t bytes) {
    if (classIndex < SMALL_FINE_CLASS_COUNT) return;
    cache->chargedBytes.store(cache->chargedBytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

// The bytes charged for the live blocks a cache's thread accounts for.
int64_t CacheChargedBytes(const ThreadCache& cache) {
    int64_t total = cache.chargedBytes.load(std::memory_order_relaxed);
    for (int c = 0; c < SMALL_FINE_CLASS_COUNT; ++c) {
        total += LiveInClass(cache.classes[c]) * SmallChargedSize(SmallClassCapacity(c));
    }
    return total;
}

// Gives a cache's slots back to the pool, keeps its counters and frees the record.
void RetireCache(ThreadCache* cache) {
    TrackedMemoryState& state = g_TrackedMemoryState;
    if (CacheIsCurrent(*cache)) {
        state.totalSize += CacheChargedBytes(*cache);
        for (int c = 0; c < SMALL_CLASS_COUNT; ++c) {
            ClassCache& cc = cache->classes[c];
            state.count += static_cast<int32_t>(LiveInClass(cc));
            SmallPoolGiveChain(&state.smallPool, c, {cc.list, ListLength(cc)});
            SmallPoolGiveChain(&state.smallPool, c, {cc.spare, cc.spareLength});
        }
    }
    cache->claimed.store(0, std::memory_order_release);
}

// Returns the thread's cache to the pool when the thread ends.
struct ThreadCacheOwner {
    ~ThreadCacheOwner() {
        if (!t_cache) return;
        TrackedLockGuard guard(__FILE__, __LINE__);
        RetireCache(t_cache);
        t_cache = nullptr;  // anything released later in this thread's exit takes the lock
    }
};
thread_local ThreadCacheOwner t_cacheOwner;

// Empties a cache whose slots belong to heaps that were released (their memory is gone).
void ResetCache(ThreadCache* cache) {
    for (ClassCache& cc : cache->classes) {
        cc.list = nullptr;
        cc.spare = nullptr;
        SetListLength(cc, 0);
        cc.spareLength = 0;
        cc.balance = 0;
    }
    cache->chargedBytes.store(0, std::memory_order_relaxed);
    cache->serialLeft = 0;
    cache->hintStart = 0;
    cache->hintLength = 0;
    cache->hintPage = nullptr;
    std::memset(cache->names, 0, sizeof(cache->names));
    cache->generation = g_TrackedMemoryState.generation.load(std::memory_order_relaxed);
}

// The calling thread's cache, claiming a record on its first small block; null when all are taken.
ThreadCache* CacheOfThisThread() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    ThreadCache* cache = t_cache;
    if (cache) {
        if (cache->generation != state.generation.load(std::memory_order_relaxed)) ResetCache(cache);
        return cache;
    }
    if (t_cacheDecided) return nullptr;
    t_cacheDecided = true;
    for (ThreadCache& candidate : state.caches) {
        if (candidate.claimed.load(std::memory_order_relaxed)) continue;
        candidate.claimed.store(1, std::memory_order_relaxed);
        ResetCache(&candidate);
        (void)&t_cacheOwner;  // registers the record's return at thread exit
        t_cache = &candidate;
        return &candidate;
    }
    return nullptr;
}

// The next serial number of the small heap for the calling thread: from its reserved run, so that
// the blocks of one thread are numbered in the order it asked for them, whichever path served them.
uint32_t TakeSerial(ThreadCache* cache) {
    Heap* heap = &g_TrackedMemoryState.smallHeap;
    if (!cache) {
        uint32_t serial = heap->tagSerial;
        heap->tagSerial = (serial + 1) & HEAP_SERIAL_MASK;
        return serial;
    }
    if (!cache->serialLeft) {
        cache->serialNext = heap->tagSerial;
        cache->serialLeft = kSerialRun;
        heap->tagSerial = (heap->tagSerial + kSerialRun) & HEAP_SERIAL_MASK;
    }
    uint32_t serial = cache->serialNext;
    cache->serialNext = (serial + 1) & HEAP_SERIAL_MASK;
    cache->serialLeft--;
    return serial;
}

// Runs a call that stamps tags of the small heap with the calling thread's reserved serial
// numbers (when it has some left) in place of the heap's own counter.
template <typename Call>
auto WithThreadSerials(Heap* heap, Call call) {
    ThreadCache* cache = t_cache;
    if (heap != &g_TrackedMemoryState.smallHeap || !cache || !cache->serialLeft) return call();
    uint32_t saved = heap->tagSerial;
    heap->tagSerial = cache->serialNext;
    auto result = call();
    uint32_t used = (heap->tagSerial - cache->serialNext) & HEAP_SERIAL_MASK;
    cache->serialNext = heap->tagSerial;
    cache->serialLeft -= used < cache->serialLeft ? used : cache->serialLeft;
    heap->tagSerial = saved;
    return result;
}

// ============================================================================================
// small blocks under the lock
// ============================================================================================
// A free slot of the class for the calling thread, from its cache or the pool; null when the
// heap has no memory left.
SmallTag* TakeSlotLocked(ThreadCache* cache, int classIndex) {
    SmallPool* pool = &g_TrackedMemoryState.smallPool;
    if (!cache) {
        SmallChain chain = SmallPoolTakeChain(pool, classIndex);
        if (!chain.head) return nullptr;
        SmallTag* tag = chain.head;
        SmallPoolGiveChain(pool, classIndex, {tag->next, chain.length - 1});
        return tag;
    }
    ClassCache& cc = cache->classes[classIndex];
    if (!cc.list) {
        if (cc.spare) {
            cc.list = cc.spare;
            SetListLength(cc, cc.spareLength);
            cc.spare = nullptr;
            cc.spareLength = 0;
        } else {
            SmallChain chain = SmallPoolTakeChain(pool, classIndex);
            if (!chain.head) return nullptr;
            cc.list = chain.head;
            SetListLength(cc, chain.length);
            cc.balance += chain.length;
        }
    }
    SmallTag* tag = cc.list;
    cc.list = tag->next;
    SetListLength(cc, ListLength(cc) - 1);
    return tag;
}

// Files a released slot with the calling thread's cache (trading a full chain with the pool
// when it has enough) or with the pool.
void PutSlotLocked(ThreadCache* cache, int classIndex, SmallTag* tag) {
    SmallPool* pool = &g_TrackedMemoryState.smallPool;
    if (!cache) {
        tag->next = nullptr;
        SmallPoolGiveChain(pool, classIndex, {tag, 1});
        return;
    }
    ClassCache& cc = cache->classes[classIndex];
    if (ListLength(cc) >= SMALL_CHAIN_LENGTH) {
        if (cc.spare) {
            SmallPoolGiveChain(pool, classIndex, {cc.spare, cc.spareLength});
            cc.balance -= cc.spareLength;
        }
        cc.spare = cc.list;
        cc.spareLength = ListLength(cc);
        cc.list = nullptr;
        SetListLength(cc, 0);
    }
    tag->next = cc.list;
    cc.list = tag;
    SetListLength(cc, ListLength(cc) + 1);
}

// Counts a small block served or taken back (with a cache, its lengths count the block).
void CountBlock(ThreadCache* cache, int classIndex, int64_t size, int blocks) {
    TrackedMemoryState& state = g_TrackedMemoryState;
    if (cache) {
        AddChargedBytes(cache, classIndex, size);
        return;
    }
    state.count += blocks;
    state.totalSize += size;
}

// A small block stamped for the caller, or null when the heap has no memory left.
void* AllocSmallLocked(size_t size, const char* file, int line) {
    TrackedMemoryState& state = g_TrackedMemoryState;
    ThreadCache* cache = CacheOfThisThread();
    int classIndex = SmallClassOf(size);
    SmallTag* tag = TakeSlotLocked(cache, classIndex);
    if (!tag) return nullptr;
    HeapNameCache* names = cache ? NamesFor(cache, file) : &state.smallHeap.names;
    void* user = SmallSlotStamp(tag, size, file, line, TakeSerial(cache), GetHeapTime(&state.smallHeap), names);
    CountBlock(cache, classIndex, SmallChargedSize(size), 1);
    return user;
}

void ReleaseSmallLocked(SmallTag* tag, int classIndex) {
    ThreadCache* cache = CacheOfThisThread();
    CountBlock(cache, classIndex, -static_cast<int64_t>(SmallChargedSize(tag->userSize)), -1);
    SmallSlotMarkFree(tag);
    PutSlotLocked(cache, classIndex, tag);
}

// ============================================================================================
// report and check
// ============================================================================================
int64_t CountUnlocked() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    int64_t count = state.count;
    for (ThreadCache& cache : state.caches) {
        if (!CacheIsCurrent(cache)) continue;
        for (const ClassCache& cc : cache.classes) count += LiveInClass(cc);
    }
    return count;
}

int64_t TotalUnlocked() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    int64_t total = state.totalSize;
    for (ThreadCache& cache : state.caches) {
        if (CacheIsCurrent(cache)) total += CacheChargedBytes(cache);
    }
    return total;
}

void DumpUnlocked() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    FastPathStop stop;
    LogText(u"\n");
    LogText(u"Alloc memory dump\n");
    if (state.heapsReady) {
        HeapDumpUsedTags(&state.smallHeap);
        HeapDumpUsedTags(&state.largeHeap);
    }
    int64_t total = TotalUnlocked();
    LogFormat(u"\tTotal size:%d(%.3fkb)  Alloc num:%d", static_cast<int>(total), static_cast<double>(total) / 1024.0,
              static_cast<int>(CountUnlocked()));
    LogText(u"\n");
}

int CheckUnlocked() {
    TrackedMemoryState& state = g_TrackedMemoryState;
    if (!state.heapsReady) return 0;
    FastPathStop stop;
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

// ============================================================================================
// slow paths
// ============================================================================================
__attribute__((noinline)) void* TrackedAllocSmallSlow(size_t size, const char* file, int line) {
    TrackedLockGuard guard(file, line);
    EnsureHeaps();
    void* pointer = AllocSmallLocked(size, file, line);
    if (!pointer) ReportAllocationFailure();
    return pointer;
}

// Releases a block of one of the heaps (not a slot) under the lock.
__attribute__((noinline)) int TrackedFreeHeapBlock(void* pointer) {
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

// Releases a pointer that the calling thread's fast path could not take: a slot (without a
// cache, or with a full one), or a heap block.
__attribute__((noinline)) int TrackedFreeSlow(void* pointer) {
    TrackedMemoryState& state = g_TrackedMemoryState;
    {
        TrackedLockGuard guard(__FILE__, __LINE__);
        EnsureHeaps();
        if (SmallPage* page = SmallPageOf(&state.smallPool, pointer)) {
            ReleaseSmallLocked(SmallSlotForRelease(page, pointer), page->classIndex);
            return 0;
        }
    }
    return TrackedFreeHeapBlock(pointer);
}

// The rest of a fast allocation once the slot's name is written: stamp, count, leave.
// `request` is the size asked for, 0 counted as 1, and `classIndex` its class.
QV_HEAP_HOT void* FinishAlloc(ThreadCache* cache, SmallTag* tag, int classIndex, size_t request, int line, uint32_t serial,
                              uint16_t nameTail) {
    void* user = SmallSlotStampNamed(tag, classIndex, request, line, serial, GetHeapTime(&g_TrackedMemoryState.smallHeap),
                                     nameTail);
    AddChargedBytes(cache, classIndex, SmallChargedSize(request));
    LeaveFastPath(cache);
    return user;
}

// A fast allocation from a source path the cache has not seen last in its place.
__attribute__((noinline)) void* FinishAllocNamingSlow(ThreadCache* cache, SmallTag* tag, int classIndex, size_t request,
                                                      const char* file, int line, uint32_t serial) {
    uint16_t nameTail = SmallSlotNameSlow(tag, file, NamesFor(cache, file));
    return FinishAlloc(cache, tag, classIndex, request, line, serial, nameTail);
}

__attribute__((noinline)) void* TrackedAllocLarge(size_t size, const char* file, int line) {
    TrackedMemoryState& state = g_TrackedMemoryState;
    TrackedLockGuard guard(file, line);
    EnsureHeaps();
    Heap* heap = size <= kSmallHeapLimit ? &state.smallHeap : &state.largeHeap;
    void* pointer = WithThreadSerials(heap, [&] { return HeapAllocMemoryUnlocked(heap, size, 0, file, line); });
    if (!pointer) {
        ReportAllocationFailure();
        return nullptr;
    }
    state.totalSize += static_cast<int64_t>(HeapTagOfOwnPointer(pointer)->size);
    state.count++;
    return pointer;
}

}  // namespace

// ============================================================================================
// tracked calls
// ============================================================================================
void* TrackedAlloc(size_t size, const char* file, int line) {
    if (size > SMALL_BLOCK_LIMIT) return TrackedAllocLarge(size, file, line);
    ThreadCache* cache = t_cache;
    if (!cache || !EnterFastPath(cache)) return TrackedAllocSmallSlow(size, file, line);
    const size_t request = SmallRequest(size);
    const int classIndex = SmallClassOf(request);
    ClassCache& cc = cache->classes[classIndex];
    SmallTag* tag = cc.list;
    if (__builtin_expect(!tag || !cache->serialLeft, 0)) {
        LeaveFastPath(cache);
        return TrackedAllocSmallSlow(size, file, line);
    }
    cc.list = tag->next;
    SetListLength(cc, ListLength(cc) - 1);
    // The next slot of the class is handed out next: its tag's first bytes (the name) are
    // written first, and a slot released a while ago is usually no longer cached.
    __builtin_prefetch(tag->next, 1);
    uint32_t serial = cache->serialNext;
    cache->serialNext = (serial + 1) & HEAP_SERIAL_MASK;
    cache->serialLeft--;
    uint16_t nameTail;
    if (__builtin_expect(!SmallSlotNameFromCache(tag, file, NamesFor(cache, file), &nameTail), 0)) {
        return FinishAllocNamingSlow(cache, tag, classIndex, request, file, line, serial);
    }
    return FinishAlloc(cache, tag, classIndex, request, line, serial, nameTail);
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
    if (SmallPage* page = SmallPageOf(&state.smallPool, pointer)) {
        // A slot keeps a block of its own class; any other size moves, to a slot of its class or
        // to the small heap the slot belongs to.
        SmallTag* tag = SmallSlotForRelease(page, pointer);
        ThreadCache* cache = CacheOfThisThread();
        if (size <= SMALL_BLOCK_LIMIT && SmallClassOf(size) == page->classIndex) {
            // Restamping writes only the tag and the guard behind the new size.
            HeapNameCache* names = cache ? NamesFor(cache, file) : &state.smallHeap.names;
            int64_t oldCharge = SmallChargedSize(tag->userSize);
            void* same = SmallSlotStamp(tag, size, file, line, TakeSerial(cache), GetHeapTime(&state.smallHeap), names);
            CountBlock(cache, page->classIndex, static_cast<int64_t>(SmallChargedSize(size)) - oldCharge, 0);
            return same;
        }
        void* fresh = size <= SMALL_BLOCK_LIMIT
            ? AllocSmallLocked(size, file, line)
            : WithThreadSerials(&state.smallHeap, [&] { return HeapAllocMemoryUnlocked(&state.smallHeap, size, 0, file, line); });
        if (!fresh) {
            ReportAllocationFailure();
            return nullptr;
        }
        if (size > SMALL_BLOCK_LIMIT) {
            state.totalSize += static_cast<int64_t>(HeapTagOfOwnPointer(fresh)->size);
            state.count++;
        }
        std::memcpy(fresh, pointer, tag->userSize < size ? tag->userSize : size);
        ReleaseSmallLocked(tag, page->classIndex);
        return fresh;
    }
    Heap* heap = HeapOfPointer(pointer);
    uint64_t oldSize = 0, newSize = 0;
    void* fresh = WithThreadSerials(
        heap, [&] { return ReallocMemoryUnlocked(heap, pointer, size, file, line, &oldSize, &newSize); });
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
    ThreadCache* cache = t_cache;
    if (!cache || !EnterFastPath(cache)) return TrackedFreeSlow(pointer);
    SmallPage* page = cache->hintPage;
    if (reinterpret_cast<uintptr_t>(pointer) - cache->hintStart >= cache->hintLength) {
        page = SmallPageOf(&state.smallPool, pointer);
        if (page) {
            cache->hintStart = reinterpret_cast<uintptr_t>(page->firstSlot) + SMALL_TAG_SIZE;
            cache->hintLength = reinterpret_cast<uintptr_t>(page->slotsEnd) - cache->hintStart;
            cache->hintPage = page;
            // A block away from the last page released from is likely not cached. Where its
            // guards are depends on the user size in the tag; but in the classes every 16 bytes
            // a slot's user area is the size rounded up to 16, so they lie in the 32 bytes
            // around its end. Loading those now overlaps their miss with the tag's.
            if (page->classIndex < SMALL_FINE_CLASS_COUNT) {
                const uint8_t* capacityEnd = static_cast<const uint8_t*>(pointer) + SmallClassCapacity(page->classIndex);
                __builtin_prefetch(capacityEnd - HEAP_GUARD_SIZE);
                __builtin_prefetch(capacityEnd + HEAP_GUARD_SIZE - 1);
            }
        }
    }
    if (!page) {
        // Not a slot now, so never one while the caller holds it: pages only ever gain addresses.
        LeaveFastPath(cache);
        return TrackedFreeHeapBlock(pointer);
    }
    ClassCache* cc = &cache->classes[page->classIndex];
    if (__builtin_expect(ListLength(*cc) >= SMALL_CHAIN_LENGTH, 0)) {
        LeaveFastPath(cache);
        return TrackedFreeSlow(pointer);
    }
    SmallTag* tag = SmallSlotForRelease(page, pointer);
    AddChargedBytes(cache, page->classIndex, -static_cast<int64_t>(SmallChargedSize(tag->userSize)));
    SmallSlotMarkFree(tag);
    tag->next = cc->list;
    cc->list = tag;
    SetListLength(*cc, ListLength(*cc) + 1);
    LeaveFastPath(cache);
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
    return CountUnlocked();
}

int64_t GetTrackedAllocTotal() {
    TrackedLockGuard guard(__FILE__, __LINE__);
    return TotalUnlocked();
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
    FastPathStop stop;
    // Every cache's slots go with the heaps; each thread empties its cache when it next sees the
    // new generation.
    state.generation.store((state.generation.load(std::memory_order_relaxed) + 1) & ~kFastPathsStopped,
                           std::memory_order_relaxed);
    SmallPoolTerminate(&state.smallPool);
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
SmallPool* GetTrackedSmallPool() { return &g_TrackedMemoryState.smallPool; }
Heap* GetTrackedLargeHeap() { return &g_TrackedMemoryState.largeHeap; }
