// LookUpHandle runs on every drawing call: it must stay a few bit operations and one table read.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/core/QvHandle.h"

namespace {

struct Record {
    HandleInfo info;
    int payload;
};
constexpr int kType = HANDLETYPE_GRAPH;

class Handles {
public:
    explicit Handles(int count) {
        InitializeHandleType(kType, sizeof(Record), 262144, nullptr, nullptr, u"Graph");
        for (int i = 0; i < count; ++i) handles_.push_back(CreateHandle(kType, 0, -1));
    }
    ~Handles() { TerminateHandleType(kType); }
    const std::vector<int>& handles() const { return handles_; }

private:
    std::vector<int> handles_;
};

// One handle looked up over and over (the common case inside a draw loop).
void BM_LookUpHandleSame(benchmark::State& state) {
    Handles set(16);
    int handle = set.handles()[5];
    for (auto _ : state) {
        benchmark::DoNotOptimize(LookUpHandle(handle));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LookUpHandleSame);

// Many handles in turn: the table read is the only memory touched besides the record.
void BM_LookUpHandleSpread(benchmark::State& state) {
    Handles set(static_cast<int>(state.range(0)));
    const std::vector<int>& handles = set.handles();
    size_t i = 0;
    for (auto _ : state) {
        HandleInfo* record = LookUpHandle(handles[i]);
        benchmark::DoNotOptimize(record);
        if (++i == handles.size()) i = 0;
    }
}
BENCHMARK(BM_LookUpHandleSpread)->Arg(1000)->Arg(100000);

// A stale handle (same slot, old check value) is refused at the same cost.
void BM_LookUpHandleStale(benchmark::State& state) {
    Handles set(16);
    int stale = set.handles()[5] ^ (1 << 18);
    for (auto _ : state) {
        benchmark::DoNotOptimize(LookUpHandle(stale));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LookUpHandleStale);

// Creation and deletion (record allocation, lock, list) for comparison.
void BM_CreateDeleteHandle(benchmark::State& state) {
    Handles set(1000);
    for (auto _ : state) {
        int handle = CreateHandle(kType, 0, -1);
        DeleteHandle(handle);
    }
}
BENCHMARK(BM_CreateDeleteHandle);

}  // namespace

BENCHMARK_MAIN();
