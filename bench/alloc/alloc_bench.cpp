// Tracked allocation + release pairs against glibc malloc/free (and mimalloc when libmimalloc.so.2
// is installed; loaded at run time with its own symbols, so malloc stays glibc's) on one
// replayed workload.
//
// Mixed workload: splitmix64 from seed 0x00C0FFEE12345678; sizes 16 B - 4 KiB, one in ten
// 4 KiB - 256 KiB; 10,000 live blocks; 2,000,000 replacements (free a random slot, allocate a new
// size into it) per pass; 2 warm-up passes, then 7 timed passes. 64-byte pair: 10,000,000 x
// {alloc 64, touch, free}. Passes of the allocators alternate so that the machine's speed
// changes hit all of them. Lines: "<name>_<what>: <median> ns".
//
// Constant time: the 64-byte pair and a small-block replacement pair, measured over 1,000 and
// 1,000,000 live blocks of 16-256 bytes with every other block released (a fragmented heap).
//
// Memory: what a 64-byte block costs each allocator (usable size, bytes per block in a run).
//
// No argument runs everything; --mixed the mixed workload and the 64-byte pair; --pair only the
// 64-byte pair; --constant only the constant-time runs.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <malloc.h>

#include "engine/core/QvHeap.h"
#include "engine/core/QvMemory.h"

namespace {

constexpr uint64_t kSeed = 0x00C0FFEE12345678ull;
constexpr size_t kLive = 10000;
constexpr size_t kOps = 2000000;
constexpr int kWarm = 2;
constexpr int kReps = 7;
constexpr size_t kPair64 = 10000000;

struct Allocator {
    const char* name;
    void* (*alloc)(size_t);
    void (*release)(void*);
    size_t (*usable)(void*);
};
void* TrackedAllocate(size_t size) { return TrackedAlloc(size, __FILE__, __LINE__); }
void TrackedRelease(void* pointer) { TrackedFree(pointer); }
// The user area a tracked block may use: its size rounded up to the 16-byte unit, which the
// guard follows.
size_t TrackedUsable(void* pointer) {
    Heap* heap = HeapOwnsPointer(GetTrackedSmallHeap(), pointer) ? GetTrackedSmallHeap() : GetTrackedLargeHeap();
    MemTag* tag = HeapTagOfPointer(heap, pointer);
    return tag ? (tag->userSize + 15) / 16 * 16 : 0;
}
// Called through volatile pointers so that no allocator is inlined into the loops.
Allocator* volatile g_allocators[3];
int g_allocatorCount = 2;

uint64_t Next(uint64_t* state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
uint32_t MixedSize(uint64_t* state) {
    uint64_t roll = Next(state);
    if (roll % 100 < 10) return static_cast<uint32_t>(4097 + Next(state) % (262144 - 4097 + 1));
    return static_cast<uint32_t>(16 + Next(state) % (4096 - 16 + 1));
}

struct Op {
    uint32_t slot;
    uint32_t size;
};
struct Workload {
    std::vector<uint32_t> fill;
    std::vector<Op> ops;
};
Workload MakeMixedWorkload() {
    Workload w;
    uint64_t state = kSeed;
    for (size_t i = 0; i < kLive; ++i) w.fill.push_back(MixedSize(&state));
    w.ops.resize(kOps);
    for (Op& op : w.ops) {
        op.slot = static_cast<uint32_t>(Next(&state) % kLive);
        op.size = MixedSize(&state);
    }
    return w;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}
void Print(const char* name, const char* what, const std::vector<double>& values) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%s_%s: %.1f ns\n", name, what, Median(values));
    std::fprintf(stderr, "# %s_%s: min=%.1f median=%.1f max=%.1f ns (n=%zu)\n", name, what, sorted.front(),
                 Median(values), sorted.back(), values.size());
    std::fflush(stdout);
}

__attribute__((noinline)) uint64_t RunOps(const std::vector<Op>& ops, void** slots, const Allocator* a) {
    uint64_t sum = 0;
    for (const Op& op : ops) {
        void* p = slots[op.slot];
        sum += *static_cast<uint64_t*>(p);
        a->release(p);
        p = a->alloc(op.size);
        *static_cast<uint64_t*>(p) = op.size;
        slots[op.slot] = p;
    }
    return sum;
}

__attribute__((noinline)) uint64_t RunPair64(size_t count, const Allocator* a) {
    uint64_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        void* p = a->alloc(64);
        *static_cast<volatile uint64_t*>(p) = i;
        sum += *static_cast<volatile uint64_t*>(p);
        a->release(p);
    }
    return sum;
}

void Pair64() {
    std::vector<std::vector<double>> pairTimes(g_allocatorCount);
    for (int k = 0; k < g_allocatorCount; ++k) RunPair64(kPair64 / 10, g_allocators[k]);
    for (int rep = 0; rep < kReps; ++rep) {
        for (int k = 0; k < g_allocatorCount; ++k) {
            double start = Now();
            RunPair64(kPair64, g_allocators[k]);
            pairTimes[k].push_back((Now() - start) * 1e9 / static_cast<double>(kPair64));
        }
    }
    for (int k = 0; k < g_allocatorCount; ++k) Print(g_allocators[k]->name, "64B_pair", pairTimes[k]);
}

void MixedAndPair64() {
    Workload w = MakeMixedWorkload();
    std::vector<std::vector<void*>> slots(g_allocatorCount, std::vector<void*>(kLive));
    std::vector<std::vector<double>> times(g_allocatorCount);
    uint64_t sums[3] = {0, 0, 0};
    for (int k = 0; k < g_allocatorCount; ++k) {
        for (size_t i = 0; i < kLive; ++i) {
            slots[k][i] = g_allocators[k]->alloc(w.fill[i]);
            *static_cast<uint64_t*>(slots[k][i]) = i;
        }
    }
    for (int pass = 0; pass < kWarm + kReps; ++pass) {
        for (int k = 0; k < g_allocatorCount; ++k) {
            double start = Now();
            sums[k] += RunOps(w.ops, slots[k].data(), g_allocators[k]);
            double elapsed = (Now() - start) * 1e9 / static_cast<double>(kOps);
            if (pass >= kWarm) times[k].push_back(elapsed);
        }
    }
    for (int k = 1; k < g_allocatorCount; ++k) {
        if (sums[k] != sums[0]) std::fprintf(stderr, "CHECKSUM MISMATCH\n");
    }
    if (CheckTrackedHeaps() != 0) std::fprintf(stderr, "HEAP CHECK FAILED\n");
    for (int k = 0; k < g_allocatorCount; ++k) {
        for (void* p : slots[k]) g_allocators[k]->release(p);
        Print(g_allocators[k]->name, "mixed_pair", times[k]);
    }
    Pair64();
}

// The 64-byte pair and a replacement pair of 16-256 byte blocks over a fragmented live set; the
// allocators' runs alternate.
void ConstantTime(size_t liveCount) {
    constexpr size_t kPairs = 4000000;
    constexpr int kRuns = 5;
    struct Run {
        std::vector<void*> live;
        std::vector<Op> ops;
        std::vector<double> pair, replace;
    };
    std::vector<Run> runs(g_allocatorCount);
    for (int k = 0; k < g_allocatorCount; ++k) {
        const Allocator* a = g_allocators[k];
        Run& run = runs[k];
        uint64_t state = kSeed ^ liveCount;
        run.live.resize(liveCount);
        for (void*& p : run.live) p = a->alloc(16 + Next(&state) % 241);
        for (size_t i = 0; i < liveCount; i += 2) {
            a->release(run.live[i]);
            run.live[i] = nullptr;
        }
        run.ops.resize(kPairs);
        for (Op& op : run.ops) {
            op.slot = static_cast<uint32_t>(1 + 2 * (Next(&state) % (liveCount / 2)));
            op.size = static_cast<uint32_t>(16 + Next(&state) % 241);
        }
        for (size_t i = 1; i < liveCount; i += 2) *static_cast<uint64_t*>(run.live[i]) = 0;
        RunPair64(kPairs / 10, a);
    }
    for (int round = 0; round < kRuns; ++round) {
        for (int k = 0; k < g_allocatorCount; ++k) {
            const Allocator* a = g_allocators[k];
            Run& run = runs[k];
            double start = Now();
            RunPair64(kPairs, a);
            run.pair.push_back((Now() - start) * 1e9 / kPairs);
            start = Now();
            RunOps(run.ops, run.live.data(), a);
            run.replace.push_back((Now() - start) * 1e9 / kPairs);
        }
    }
    for (int k = 0; k < g_allocatorCount; ++k) {
        const Allocator* a = g_allocators[k];
        char what[64];
        std::snprintf(what, sizeof(what), "64B_pair_live%zu", liveCount);
        Print(a->name, what, runs[k].pair);
        std::snprintf(what, sizeof(what), "small_replace_live%zu", liveCount);
        Print(a->name, what, runs[k].replace);
        for (void* p : runs[k].live) {
            if (p) a->release(p);
        }
    }
}

// What a 64-byte block costs in memory: the usable size each allocator reports, and the bytes
// per block over a run of 200,000 of them (the step between neighbouring addresses, page and
// chunk headers included; jumps between the allocator's system blocks left out).
void Overhead64() {
    constexpr size_t kBlocks = 200000;
    for (int k = 0; k < g_allocatorCount; ++k) {
        const Allocator* a = g_allocators[k];
        std::vector<uintptr_t> addresses(kBlocks);
        std::vector<void*> blocks(kBlocks);
        for (size_t i = 0; i < kBlocks; ++i) {
            blocks[i] = a->alloc(64);
            addresses[i] = reinterpret_cast<uintptr_t>(blocks[i]);
        }
        size_t usable = a->usable ? a->usable(blocks[0]) : 0;
        std::sort(addresses.begin(), addresses.end());
        uintptr_t spanned = 0;
        size_t steps = 0;
        for (size_t i = 1; i < kBlocks; ++i) {
            uintptr_t step = addresses[i] - addresses[i - 1];
            if (step >= 4096) continue;
            spanned += step;
            ++steps;
        }
        double perBlock = steps ? static_cast<double>(spanned) / static_cast<double>(steps) : 0.0;
        std::printf("%s_64B_block: usable %zu B, %.1f B per block, overhead %.1f B\n", a->name, usable, perBlock, perBlock - 64.0);
        std::fflush(stdout);
        for (void* p : blocks) a->release(p);
    }
}

}  // namespace

int main(int argc, char** argv) {
    static Allocator tracked{"tracked", TrackedAllocate, TrackedRelease, TrackedUsable};
    static Allocator glibc{"glibc", std::malloc, std::free, malloc_usable_size};  // called directly, as the peer harness does
    g_allocators[0] = &tracked;
    g_allocators[1] = &glibc;
    static Allocator mimalloc{"mimalloc", nullptr, nullptr, nullptr};
    if (void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
        mimalloc.alloc = reinterpret_cast<void* (*)(size_t)>(dlsym(library, "mi_malloc"));
        mimalloc.release = reinterpret_cast<void (*)(void*)>(dlsym(library, "mi_free"));
        mimalloc.usable = reinterpret_cast<size_t (*)(void*)>(dlsym(library, "mi_usable_size"));
        if (mimalloc.alloc && mimalloc.release) g_allocators[g_allocatorCount++] = &mimalloc;
    }
    bool constantOnly = argc > 1 && std::strcmp(argv[1], "--constant") == 0;
    bool mixedOnly = argc > 1 && std::strcmp(argv[1], "--mixed") == 0;
    if (argc > 1 && std::strcmp(argv[1], "--pair") == 0) {
        Pair64();
        return 0;
    }
    if (!constantOnly) MixedAndPair64();
    if (!mixedOnly) {
        ConstantTime(1000);
        ConstantTime(1000000);
    }
    Overhead64();
    return 0;
}
